"""The MSP service answers again as soon as the flight controller does: after stalls (with and
without a restart that loses what was unread, and from a flight controller that closes every
connection as it resumes), after one damaged reply, and it never answers a SET OK that the
flight controller did not take, nor writes one whose caller has gone.

Over TCP, one input behind TCP (replies on the newest connection), a serial line, and a TCP
peer that closes every connection when it resumes ("one-client"). The longer stalls and the
whole matrix run with VEK_LINK_STALLS=all (make fault-load plays them too)."""
import contextlib
import os
import struct
import threading
import time

import pytest

from msp_world import MSP, lfield, vfield
from sim.fc_sim import DXL_FORWARD
from test_msp_link_faults import (DXL, Calls, Readers, ok, service_over, settle, unconfirmed,
                                  yaw)

HEADING, NAME = 211, 11
READERS = ["GetAttitude", "GetApiVersion"]
CALL_BOUND = 5.0        # seconds: every call answered within it while the peer stalls
FIRST_READ_BOUND = 1.0  # seconds: the first read issued after the peer answers again
FIRST_SET_BOUND = 2.0   # seconds: the first SET issued after it
READ_SHARE = 0.99       # of the reads issued after that first one, answered OK
AFTER = 6.0             # seconds of load after the peer answers again

# link kind -> (the service's link, the simulator's options)
LINK_KINDS = {
    "tcp": ("tcp", {}),
    "one-input": ("one-input", {}),
    "serial": ("serial", {}),
    "one-client": ("tcp", {"close_on_resume": True}),
}


@contextlib.contextmanager
def link_of(tmp_path, kind, **options):
    link, own = LINK_KINDS[kind]
    with service_over(tmp_path, link, **own, **options) as pair:
        yield pair


def applied_since(sim, code, since=0.0):
    """The payloads of the frames of `code` the flight controller acted on, in order."""
    with sim._lock:
        return [p for t, c, p in sim.applied if c == code and t >= since]


def headings_applied(sim, since=0.0):
    return [struct.unpack("<h", p)[0] for p in applied_since(sim, HEADING, since)]


def heading_set(n):
    """A heading SET tagged n (1 to 32767): its method and request."""
    return "SetHeadCmd", vfield(1, n)


# A name SET of 600 bytes tagged n: a few fill a small window.
NAME_SIZE = 600


def name_set(n):
    return "SetNameCmd", lfield(1, f"{n:05d}".ljust(NAME_SIZE, "A"))


def names_applied(sim, since=0.0):
    return [int(p[:5]) for p in applied_since(sim, NAME, since)]


def wait_until(condition, timeout):
    """Polls the condition until it holds; whether it did within the time."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def sleep_until(moment):
    left = moment - time.monotonic()
    if left > 0:
        time.sleep(left)


class SetLoop:
    """A command loop: a SET every 200 ms (a heading SET unless `make` says otherwise), each
    issued without waiting for the last; tagged from 1 up."""

    def __init__(self, calls, timeout=10.0, make=heading_set):
        self.calls, self.timeout, self.heading, self.make = calls, timeout, 0, make
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        moment = time.monotonic()
        while not self.stop.is_set():
            self.heading += 1
            method, request = self.make(self.heading)
            self.calls.issue(self.heading, MSP + method, request, timeout=self.timeout)
            moment += 0.2
            sleep_until(moment)

    def end(self):
        self.stop.set()
        self.thread.join(timeout=10)


def check_sets(sim, calls, applied=headings_applied):
    """The promises on the SETs of a run, each SET tagged by the number it carries (a caller's
    in one thousand): every one answered OK was applied, once, in its caller's order; none
    answered with an error other than the unconfirmed text was applied. Returns the
    problems."""
    sets = [c for c in calls.answers() if isinstance(c[0], int)]
    sent_ok = [tag for tag, _, _, answer in sorted(sets, key=lambda c: c[2]) if ok(answer)]
    refused = {tag for tag, _, _, answer in sets if not ok(answer) and not unconfirmed(answer)}
    order = applied(sim)
    problems = []
    if set(order) & refused:
        problems.append(f"refused, yet applied: {sorted(set(order) & refused)}")
    if set(sent_ok) - set(order):
        problems.append(f"answered OK, never applied: {sorted(set(sent_ok) - set(order))}")
    # A caller's SETs are issued one after another (their tags count up), so applied in that
    # order, each once; SETs confirmed together may be answered in either order.
    for caller in {tag // 1000 for tag in sent_ok}:
        taken = [h for h in order if h in set(sent_ok) and h // 1000 == caller]
        if taken != sorted(set(taken)):
            problems.append(f"answered OK, applied out of order or twice: {taken}")
    return problems


def recovery(calls, stall_start, resumed, kinds):
    """The figures of one stall: the first call of `kinds` (tags) issued once the peer answers
    again, the share of OK ones issued after it, and the longest call overlapping the stall."""
    chosen = sorted((c for c in calls.answers() if kinds(c[0])), key=lambda c: c[1])
    first = next((c for c in chosen if c[1] >= resumed), None)
    later = [c for c in chosen if first is not None and c[1] > first[1]]
    share = sum(ok(c[3]) for c in later) / len(later) if later else 0.0
    overlapping = [c for c in calls.answers() if c[1] <= resumed and c[2] >= stall_start]
    longest = max((c[2] - c[1] for c in overlapping), default=0.0)
    return first, share, longest


def is_read(tag):
    return tag in READERS


def is_set(tag):
    return isinstance(tag, int)


def describe(call):
    if call is None:
        return "none issued"
    tag, issued, answered, answer = call
    return f"{tag}: {'OK' if ok(answer) else answer} in {answered - issued:.2f} s"


# (link kind, stall seconds, restart): the share make test runs; the rest with
# VEK_LINK_STALLS=all, and in make fault-load.
STALLS_QUICK = [("tcp", 2, False), ("tcp", 8, True), ("one-input", 8, False),
                ("serial", 8, True), ("serial", 2, False), ("one-client", 8, False)]
STALLS_ALL = [(k, s, r) for k in LINK_KINDS for s in (2, 8, 20) for r in (False, True)]
STALLS = STALLS_ALL if os.environ.get("VEK_LINK_STALLS") == "all" else STALLS_QUICK


@pytest.mark.parametrize("kind, seconds, restart", STALLS,
                         ids=[f"{k}-{s}s{'-restart' if r else ''}" for k, s, r in STALLS])
def test_after_a_stall_reads_and_sets_answer_again_at_once_and_every_call_within_the_bound(
        tmp_path, kind, seconds, restart):
    """Two readers and a SET loop of 5 a second; the peer stalls (nothing read, written or
    accepted), then answers what piled up, or restarts and loses it, or closes every
    connection: the first read issued after it answers again is answered OK within 1 s, the
    first SET within 2 s, then at least 99 % of the reads; every call overlapping the stall
    within 5 s; the SETs keep their promises."""
    with link_of(tmp_path, kind) as (sim, peer):
        sim.set_moving(versions=True)
        calls = Calls(peer)
        readers = Readers(calls, READERS)
        loop = SetLoop(calls)
        try:
            start = time.monotonic()
            assert wait_until(lambda: all(readers.ok_since(m, start) for m in READERS), 60)
            sim.stall(seconds, restart=restart)
            with sim._lock:
                resumed = sim._stall_end
            stall_start = resumed - seconds
            sleep_until(resumed + AFTER)
        finally:
            loop.end()
            readers.end()
        assert calls.wait_all(60)
        settle(sim, peer, LINK_KINDS[kind][0])

        read, read_share, longest = recovery(calls, stall_start, resumed, is_read)
        command, _, _ = recovery(calls, stall_start, resumed, is_set)
        problems = check_sets(sim, calls)
        print(f"{kind} stall {seconds} s{' + restart' if restart else ''}: first read after "
              f"it {describe(read)}, first SET {describe(command)}, reads OK after "
              f"{read_share:.1%}, longest call overlapping the stall {longest:.2f} s; "
              f"{len(calls.answers())} calls; {problems}")
        slowest = sorted(calls.answers(), key=lambda c: c[1] - c[2])[:3]
        print("slowest:", [(c[0], round(c[1] - stall_start, 2), round(c[2] - c[1], 2), c[3])
                           for c in slowest])
        assert read is not None and ok(read[3]) and read[2] - read[1] <= FIRST_READ_BOUND
        assert command is not None and ok(command[3])
        assert command[2] - command[1] <= FIRST_SET_BOUND
        assert read_share >= READ_SHARE
        assert longest <= CALL_BOUND
        assert problems == []


@pytest.mark.parametrize("kind", ["tcp", "one-input"])
def test_sets_alone_to_a_small_window_peer_answer_again_after_a_pause(tmp_path, kind):
    """A SET loop of 5 a second, nothing else, SETs of 600 bytes, to a peer with a 4 KiB window
    that stops reading for 3 s (the window fills): the first SET issued after it reads again is
    answered OK within 2 s, at least 99 % of those after it OK."""
    with link_of(tmp_path, kind, rcvbuf=2048) as (sim, peer):
        calls = Calls(peer)
        loop = SetLoop(calls, make=name_set)
        try:
            start = time.monotonic()
            assert wait_until(
                lambda: any(ok(c[3]) and c[1] >= start for c in calls.answers()), 60)
            sim.stall(3)
            with sim._lock:
                resumed = sim._stall_end
            sleep_until(resumed + AFTER)
        finally:
            loop.end()
        assert calls.wait_all(60)
        settle(sim, peer, LINK_KINDS[kind][0])
        first, share, longest = recovery(calls, resumed - 3, resumed, is_set)
        problems = check_sets(sim, calls, names_applied)
        print(f"{kind}: first SET after the pause {describe(first)}, OK after it {share:.1%}, "
              f"longest {longest:.2f} s; {problems}")
        assert first is not None and ok(first[3]) and first[2] - first[1] <= FIRST_SET_BOUND
        assert share >= READ_SHARE
        assert problems == []


# A reply spoilt once: its kind and value (see the simulator's faults).
DAMAGES = [("bad_crc", None), ("truncate", "5"), ("split", "2/0.01"), ("garbage", "00243e13"),
           ("wrong_id", "101")]
DAMAGED = {"read": 108, "DXL fetch": 0x3001}


@pytest.mark.parametrize("link", ["tcp", "one-input", "serial"])
@pytest.mark.parametrize("target", DAMAGED)
def test_a_damaged_reply_leaves_the_next_read_and_dxl_read_answered(tmp_path, link, target):
    """For each damage in turn: the reply to one read (or one DXL fetch) is spoilt; the values
    change; 50 ms later a read and a DXL read are answered OK with the new values, and no read
    after it answers the spoilt reply's."""
    with service_over(tmp_path, link) as (sim, peer):
        attitude = lambda: peer.call(MSP + "GetAttitude", timeout=10)  # noqa: E731
        tilt = lambda: peer.call(DXL + "ReadTiltSensor", vfield(1, 7), timeout=10)  # noqa: E731
        assert wait_until(lambda: ok(attitude()) and ok(tilt()), 60)
        failures = []
        for n, (kind, value) in enumerate(DAMAGES):
            old, new = 100 + 2 * n, 101 + 2 * n
            with sim._lock:
                sim.state.attitude[2] = old
                sim.dxl_device(7).set_registers(26, bytes([old, old]))
            sim.inject(DAMAGED[target], kind, value, count=1)
            spoilt = (attitude if target == "read" else tilt)()
            with sim._lock:
                sim.state.attitude[2] = new
                sim.dxl_device(7).set_registers(26, bytes([new, new]))
            time.sleep(0.05)  # the next calls come 50 ms later, as a caller's next turn
            later = [("read", attitude()), ("DXL", tilt())]
            until_time = time.monotonic() + 0.5
            while time.monotonic() < until_time:
                later += [("read", attitude()), ("DXL", tilt())]
            sim.clear_faults()
            next_two = later[:2]
            if not all(shows(which, answer, new) for which, answer in next_two):
                failures.append((kind, "the next read and DXL read", spoilt, next_two))
            stale = [(which, answer) for which, answer in later if shows(which, answer, old)]
            if stale:
                failures.append((kind, "answered the spoilt reply's value", stale[:3]))
        assert failures == []


def shows(which, answer, value):
    """Whether a read ("read": the attitude, else the DXL tilt read) answered OK with value."""
    if not ok(answer):
        return False
    if which == "read":
        return yaw(answer) == value
    return answer == vfield(1, value) + vfield(2, value)


def _never_reads(sim):
    sim.deafen_all()
    return sim.hear


def _frozen(sim):
    sim.stall(600)
    return lambda: sim.stall(0)


SILENT_PEERS = {"listener that never reads": _never_reads, "frozen peer": _frozen}
SILENT_CASES = [("listener that never reads", "tcp"), ("listener that never reads", "one-input"),
                ("frozen peer", "tcp"), ("frozen peer", "one-input"), ("frozen peer", "serial")]


@pytest.mark.parametrize("peer_kind, link", SILENT_CASES,
                         ids=[f"{p.split()[0]}-{k}" for p, k in SILENT_CASES])
def test_a_peer_that_takes_nothing_gets_no_set_answered_ok(tmp_path, peer_kind, link):
    """Four callers send heading SETs for 4 s to a peer that reads none of them: none is
    answered OK; once it reads again, none answered with another error than the unconfirmed
    text is applied."""
    with service_over(tmp_path, link) as (sim, peer):
        assert wait_until(lambda: ok(peer.call(MSP + "GetAttitude", timeout=10)), 60)
        release = SILENT_PEERS[peer_kind](sim)
        calls = Calls(peer)
        until_time = time.monotonic() + 4

        def caller(first):
            heading = first
            while time.monotonic() < until_time:
                heading += 1
                calls.call(heading, MSP + "SetHeadCmd", vfield(1, heading), timeout=10)

        threads = [threading.Thread(target=caller, args=(k * 1000,)) for k in range(1, 5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        release()
        settle(sim, peer, link)
        answered_ok = [c[0] for c in calls.answers() if ok(c[3])]
        problems = check_sets(sim, calls)
        kinds = sorted({str(c[3]) for c in calls.answers() if not ok(c[3])})
        print(f"{peer_kind} {link}: {len(calls.answers())} SETs, {len(answered_ok)} answered "
              f"OK; errors {kinds}; applied {len(headings_applied(sim))}; {problems}")
        assert answered_ok == []
        assert problems == []


@pytest.mark.parametrize("link", ["tcp", "one-input", "serial"])
def test_a_set_whose_caller_is_gone_before_a_slow_marker_is_answered_is_never_applied(
        tmp_path, link):
    """The peer has not answered for over a second (a stall of 1.6 s, 1.1 s in): a heading SET
    and a DXL write, each with a 0.3 s deadline, are never applied, then or after the stall."""
    with service_over(tmp_path, link) as (sim, peer):
        assert wait_until(lambda: ok(peer.call(MSP + "GetAttitude", timeout=10)), 60)
        began = time.monotonic()
        answers = []
        for n in range(1, 6):
            sim.stall(1.6)
            with sim._lock:
                stall_start = sim._stall_end - 1.6
            sleep_until(stall_start + 1.1)
            # Both at once, so that both callers are gone before the peer answers again.
            pending = [peer.method(MSP + "SetHeadCmd").future(vfield(1, 500 + n), timeout=0.3),
                       peer.method(DXL + "WriteBuzzer").future(
                           vfield(1, 7) + vfield(2, 400 + n) + vfield(3, 50), timeout=0.3)]
            answers += [f.code() for f in pending]
            settle(sim, peer, link)
        writes = [p for p in applied_since(sim, DXL_FORWARD, began) if len(p) > 4 and p[4] == 3]
        print(f"{link}: answers {answers}; headings applied {headings_applied(sim, began)}; "
              f"DXL writes applied {len(writes)}")
        assert headings_applied(sim, began) == []
        assert writes == []
