"""The MSP service answers again as soon as the flight controller does: after stalls (with and
without a restart that loses what was unread, and from a flight controller that closes every
connection as it resumes), every call within 5 s meanwhile, and SETs alone after a pause of a
small-window peer.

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
from test_msp_link_faults import Calls, Readers, ok, service_over, settle, unconfirmed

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
                ("serial", 8, True), ("one-client", 8, False)]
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


# A board handles one frame per 10 ms pass; its stalls of a minute or two belong to make
# fault-load, a test affords 20 s.
LONG_STALL = 20.0
NEW_CONNECTIONS = 3  # at most, made while the flight controller is silent that long
# The link's marker ids that no call here reads: those of them handled in the first second after
# the stall are the markers it left. Fresh markers go a second apart for the first 10 s of a
# silence, then 2 s, then 4 s apart (15 in 20 s), and one proves each new connection.
MARKER_ONLY = {2, 3, 4, 5, 160, 10, 12, 46, 48, 58, 101, 102, 104, 105, 109, 110, 121, 127, 130,
               150, 151, 222, 223}
MARKERS_ON_RESUME = 20  # at most
LONG_STALL_KINDS = ["tcp", "one-input"] if os.environ.get("VEK_LINK_STALLS") == "all" else ["tcp"]


@pytest.mark.parametrize("kind", LONG_STALL_KINDS)
def test_a_long_stall_leaves_a_board_little_to_answer_and_its_connections_open(tmp_path, kind):
    """Two readers and a SET loop against a flight controller that handles one frame per 10 ms
    pass; it stalls 20 s: at most a few new connections are made meanwhile, none is closed
    while it may still write on it (no write of it fails), the first read issued after it
    answers again is answered OK within 1 s, the first SET within 2 s, and the SETs keep their
    promises; it is left only a few markers to answer when it resumes. Prints how many frames it
    handled in the first second after it resumed (its backlog, and what came meanwhile)."""
    with link_of(tmp_path, kind, pass_interval=0.01) as (sim, peer):
        events = []  # (time.monotonic(), line)
        sim.on_event = lambda line: events.append((time.monotonic(), line))
        calls = Calls(peer)
        readers = Readers(calls, READERS)
        loop = SetLoop(calls)
        try:
            start = time.monotonic()
            assert wait_until(lambda: all(readers.ok_since(m, start) for m in READERS), 60)
            accepted_before = sim.accepted
            sim.stall(LONG_STALL)
            with sim._lock:
                resumed = sim._stall_end
            stall_start = resumed - LONG_STALL
            sleep_until(resumed + AFTER)
        finally:
            loop.end()
            readers.end()
        assert calls.wait_all(60)
        settle(sim, peer, LINK_KINDS[kind][0])
        new_connections = sim.accepted - accepted_before
        first_second = [e.split() for t, e in list(events)
                        if e.startswith("frame ") and resumed <= t < resumed + 1.0]
        markers = sum(1 for e in first_second if int(e[5]) in MARKER_ONLY)
        read, read_share, longest = recovery(calls, stall_start, resumed, is_read)
        command, _, _ = recovery(calls, stall_start, resumed, is_set)
        problems = check_sets(sim, calls)
        failed_writes = [e for _, e in list(events) if e.startswith("write-failed")]
        print(f"{kind} stall {LONG_STALL:.0f} s at one frame per 10 ms: {new_connections} new "
              f"connections, first read after it {describe(read)}, first SET {describe(command)}, "
              f"{len(first_second)} frames handled in its first second, {markers} of them "
              f"markers; {failed_writes}; {problems}")
        assert new_connections <= NEW_CONNECTIONS
        assert markers <= MARKERS_ON_RESUME
        assert failed_writes == []
        assert read is not None and ok(read[3]) and read[2] - read[1] <= FIRST_READ_BOUND
        assert command is not None and ok(command[3])
        assert command[2] - command[1] <= FIRST_SET_BOUND
        assert longest <= CALL_BOUND
        assert problems == []
