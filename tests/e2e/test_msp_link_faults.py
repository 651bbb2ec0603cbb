"""The MSP service over a flight controller that damages its replies, stalls, or stops reading,
over TCP, one input behind TCP and a serial line: no call is answered with the reply to a
request the flight controller read before the call was issued, every SET answered OK reaches
the flight controller, in the order answered, and none answered with an error (or past its
caller's deadline) ever does."""
import contextlib
import struct
import threading
import time

import grpc
import pytest

from conftest import Output
from msp_world import MSP, World, config_toml, lfield, vfield
from sim.fc_sim import FcSim
from sim.recent import RecentWindow

DXL = "/vek.dxl.DxlService/"
TCP_LINKS = ["tcp", "one-input"]
LINKS = TCP_LINKS + ["serial"]
HEADING, NAME = 211, 11


@contextlib.contextmanager
def service_over(tmp_path, link, **sim_options):
    """The MSP service linked to a simulator in the link's mode: (simulator, gRPC peer)."""
    world = World(tmp_path)
    try:
        sim = world.sim = FcSim(one_input=link == "one-input", **sim_options)
        sim.frames = RecentWindow(1_000_000)  # every frame of a test's thousands of calls
        if link == "serial":
            toml = config_toml(transport="serial", serial_port=sim.start_pty())
        else:
            toml = config_toml(sim.start_tcp("127.0.0.1"))
        world.start_observer_stub()
        world.start_config(toml)
        world.start_msp()
        # Drained as it comes: thousands of calls log more than a pipe holds.
        log = Output(world.msp.proc.stderr)
        Output(world.msp.proc.stdout)
        world.wait_msp_ready()
        peer = world.peer()
        try:
            yield sim, peer
        except BaseException:
            print("the service's log, its end:\n" + log.text()[-4000:])
            raise
        finally:
            peer.close()
    finally:
        world.stop()


def fields(message):
    """A protobuf message's fields: number -> int (varint, signed as int32/64) or bytes."""
    out, i = {}, 0

    def varint():
        nonlocal i
        value = shift = 0
        while True:
            b = message[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value

    while i < len(message):
        key = varint()
        if key & 7 == 0:
            value = varint()
            out[key >> 3] = value - (1 << 64) if value >= 1 << 63 else value
        elif key & 7 == 2:
            size = varint()
            out[key >> 3] = message[i:i + size]
            i += size
        else:
            raise ValueError(f"wire type {key & 7}")
    return out


def tenths_read(method, answer):
    """When the simulator read the request an answer replies to (see move() in fc_sim.py), in
    tenths of a second since its epoch."""
    f = fields(answer)
    if method == "GetAttitude":
        return f.get(1, 0) + 1800  # roll; the tests end long before it wraps
    return f.get(2, 0) << 8 | f.get(3, 0)  # the version reads


# The one error a SET may be answered with and still be applied: written, never confirmed.
UNCONFIRMED = "Команда отправлена, подтверждения нет: может быть выполнена"


def unconfirmed(answer):
    return answer == (grpc.StatusCode.INTERNAL, UNCONFIRMED)


def yaw(answer):
    return fields(answer).get(3, 0)


def ok(answer):
    return isinstance(answer, bytes)


def applied(sim, code=HEADING):
    """The payloads of the SET frames of this code the flight controller acted on, in order."""
    with sim._lock:
        return [f.payload for _, f in sim.frames
                if f.code == code and f.direction == "<" and f.checksum_ok]


def headings_applied(sim):
    return [struct.unpack("<h", p)[0] for p in applied(sim)]


def held_heading(sim):
    with sim._lock:
        return sim.state.attitude[2]


def settle(sim, peer, link):
    """Once a read is answered, the flight controller has handled what the link wrote before
    it; over TCP, also what connections given up on still carried."""
    assert until(lambda: ok(peer.call(MSP + "GetAttitude", timeout=10)), 60), "no read answered"
    if link != "serial":
        assert sim.wait_read_all(timeout=60)


def until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
    return False


class Calls:
    """Calls made in turn by one thread, or issued without waiting: each one's issue time,
    answer time and answer ((code, details) on failure)."""

    def __init__(self, peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.done = []      # (tag, issued, answered, answer)
        self.pending = 0
        self.idle = threading.Condition(self.lock)

    def call(self, tag, method, request=b"", timeout=10.0):
        issued = time.monotonic()
        answer = self.peer.call(method, request, timeout=timeout)
        with self.lock:
            self.done.append((tag, issued, time.monotonic(), answer))
        return answer

    def issue(self, tag, method, request=b"", timeout=10.0):
        """Issues the call and returns at once."""
        with self.lock:
            self.pending += 1
        issued = time.monotonic()
        future = self.peer.method(method).future(request, timeout=timeout)

        def finished(f):
            try:
                answer = f.result()
            except grpc.RpcError as error:
                answer = (error.code(), error.details())
            with self.lock:
                self.done.append((tag, issued, time.monotonic(), answer))
                self.pending -= 1
                self.idle.notify_all()

        future.add_done_callback(finished)

    def wait_all(self, timeout=60.0):
        with self.lock:
            return self.idle.wait_for(lambda: self.pending == 0, timeout)

    def answers(self, tag=None):
        with self.lock:
            return [d for d in self.done if tag is None or d[0] == tag]


class Readers:
    """Threads that each call one read method over and over until stopped."""

    def __init__(self, calls, methods, timeout=10.0):
        self.calls, self.stop = calls, threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(m, timeout), daemon=True)
                        for m in methods]
        for t in self.threads:
            t.start()

    def _run(self, method, timeout):
        while not self.stop.is_set():
            self.calls.call(method, MSP + method, timeout=timeout)

    def ok_since(self, method, moment):
        return sum(1 for _, issued, _, a in self.calls.answers(method)
                   if issued >= moment and ok(a))

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)


@pytest.mark.parametrize("link", LINKS)
def test_a_damaged_reply_made_whole_later_never_answers_a_later_read(tmp_path, link):
    with service_over(tmp_path, link) as (sim, peer):
        assert yaw(peer.call(MSP + "GetAttitude", timeout=10)) == 90
        sim.inject(108, "redo", "0.4", count=1)
        peer.call(MSP + "GetAttitude", timeout=10)  # answered with the damaged copy's error
        with sim._lock:
            sim.state.attitude[2] = 222  # every read from now on answers 222
        changed = time.monotonic()
        later = []
        while len([a for a in later if ok(a)]) < 3 or time.monotonic() < changed + 2.0:
            later.append(peer.call(MSP + "GetAttitude", timeout=10))
            assert time.monotonic() < changed + 60, later
        assert [yaw(a) for a in later if ok(a)] == [222] * len([a for a in later if ok(a)]), later


@pytest.mark.parametrize("link", LINKS)
def test_a_stalls_backlog_never_answers_a_call_issued_after_it_was_read(tmp_path, link):
    """A stall of 8 s with readers of the attitude and of the version reads (the ids the link
    puts itself back in step with) running; then the flight controller answers its backlog
    in order, 20 ms a reply, while they go on."""
    methods = ["GetAttitude", "GetApiVersion", "GetFCVersion"]
    with service_over(tmp_path, link) as (sim, peer):
        sim.set_moving(versions=True)
        epoch = sim.moving_since
        calls = Calls(peer)
        readers = Readers(calls, methods)
        try:
            start = time.monotonic()
            assert until(lambda: all(readers.ok_since(m, start) for m in methods), 60)
            sim.stall(8, 0.02)
            resumed = time.monotonic() + 8
            # Reads succeed again soon after the stall: this bound is many times what it takes,
            # and far below the minute a connection given up on is kept.
            assert until(lambda: time.monotonic() > resumed + 3 and all(
                readers.ok_since(m, resumed) >= 5 for m in methods), 38), calls.answers()[-20:]
        finally:
            readers.end()
        back = {m: min(issued for method, issued, _, a in calls.answers()
                       if method == m and issued >= resumed and ok(a)) - resumed
                for m in methods}
        stale = []
        for method, issued, answered, answer in calls.answers():
            if ok(answer) and tenths_read(method, answer) < int((issued - epoch) * 10):
                stale.append((method, round(issued - epoch, 2), round(answered - epoch, 2),
                              tenths_read(method, answer) / 10))
        assert time.monotonic() - epoch < 300  # the moving values have not wrapped
        print(f"{link}: {sum(ok(a) for *_, a in calls.answers())} OK answers of "
              f"{len(calls.answers())}, {len(stale)} read before their call; first OK read "
              f"issued after the stall: " + ", ".join(f"{m} {t:.2f} s" for m, t in back.items()))
        assert stale == []


def _stalled_peer_case(sim, peer, calls):
    """A peer that stops reading (nothing read, nothing accepted) while SETs of 30 KB follow
    one another until one is refused, then five more."""
    sim.stall(600)
    refused_at = None
    for i in range(300):
        answer = calls.call(i, MSP + "SetNameCmd", lfield(1, f"{i:04d}" + "A" * 30000))
        if not ok(answer) and refused_at is None:
            refused_at = i
        if refused_at is not None and i >= refused_at + 5:
            break
    assert refused_at is not None


def _small_window_case(sim, peer, calls):
    """Eight callers of 400 SETs of 64 bytes each to a peer with a 4 KiB window, while a read
    times out (the peer reads nothing meanwhile)."""
    sim.inject(108, "delay", "4", count=1)

    def caller(first):
        for i in range(first, first + 400):
            calls.call(i, MSP + "SetNameCmd", lfield(1, f"{i:05d}" + "A" * 59))
            if i == 20:
                calls.call("read", MSP + "GetAttitude")

    threads = [threading.Thread(target=caller, args=(k * 1000,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)


def _deaf_listener_case(sim, peer, calls):
    """A listener that accepts and never reads, given SETs of 1 KB by four callers for 4 s."""
    sim.stall(600)
    until_time = time.monotonic() + 4

    def caller(first):
        i = first
        while time.monotonic() < until_time:
            calls.call(i, MSP + "SetNameCmd", lfield(1, f"{i:05d}" + "A" * 1000), timeout=5)
            i += 1

    threads = [threading.Thread(target=caller, args=(k * 10000,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)


# (case, link): the simulator's options, the calls. A 30 KB frame cut short by a reset leaves
# the one input behind TCP in the middle of a frame, and it swallows 30 KB of what follows on
# any connection: the large SETs go over plain TCP only.
DELIVERY_CASES = {
    ("stalled_peer_30KB", "tcp"): ({}, _stalled_peer_case),
    ("window_4KiB", "tcp"): ({"rcvbuf": 2048}, _small_window_case),
    ("window_4KiB", "one-input"): ({"rcvbuf": 2048}, _small_window_case),
    ("listener_never_reads", "tcp"): ({}, _deaf_listener_case),
    ("listener_never_reads", "one-input"): ({}, _deaf_listener_case),
}


@pytest.mark.parametrize("case, link", DELIVERY_CASES, ids=[f"{c}-{k}" for c, k in DELIVERY_CASES])
def test_every_set_answered_ok_reaches_the_peer_and_no_refused_one_does(tmp_path, case, link):
    options, run = DELIVERY_CASES[(case, link)]
    with service_over(tmp_path, link, **options) as (sim, peer):
        calls = Calls(peer)
        run(sim, peer, calls)
        sim.stall(0)  # the peer reads what it was given
        sets = [(tag, answer) for tag, _, _, answer in calls.answers() if tag != "read"]
        sent_ok = {tag for tag, answer in sets if ok(answer)}
        refused = {tag for tag, answer in sets if not ok(answer) and not unconfirmed(answer)}
        names = lambda: {int(p[:5].rstrip(b"A")) for p in applied(sim, NAME)}  # noqa: E731
        until(lambda: sent_ok <= names(), 60)
        settle(sim, peer, link)
        arrived = names()
        print(f"{case} {link}: {len(sent_ok)} answered OK, {len(refused)} refused; "
              f"{len(sent_ok - arrived)} answered OK never arrived, "
              f"{len(refused & arrived)} refused arrived")
        assert sent_ok - arrived == set()
        assert refused & arrived == set()


@pytest.mark.parametrize("link", LINKS)
def test_a_whole_peer_stall_answers_every_call_within_the_bound_and_keeps_set_order(
        tmp_path, link):
    """A stall of 8 s (nothing read, written or accepted) with two readers and a heading SET
    issued every 200 ms, each without waiting for the last; every other SET's caller gives it
    only a second."""
    with service_over(tmp_path, link) as (sim, peer):
        calls = Calls(peer)
        readers = Readers(calls, ["GetAttitude", "GetApiVersion"])
        stall_start = stall_end = None
        try:
            heading = 0
            issue_until = None
            while issue_until is None or time.monotonic() < issue_until:
                heading += 1
                calls.issue(heading, MSP + "SetHeadCmd", vfield(1, heading),
                            timeout=1.0 if heading % 2 else 10.0)
                if heading == 5:
                    sim.stall(8)
                    stall_start = time.monotonic()
                    stall_end = stall_start + 8
                    issue_until = stall_end + 4
                time.sleep(0.2)  # the pace of a command loop
            assert calls.wait_all(60)
        finally:
            readers.end()
        settle(sim, peer, link)

        sets = [(tag, issued, answered, answer) for tag, issued, answered, answer
                in calls.answers() if isinstance(tag, int)]
        longest = max(answered - issued for _, issued, answered, _ in calls.answers())
        during = [c for c in calls.answers() if stall_start <= c[1] <= stall_end]
        longest_during = max(c[2] - c[1] for c in during)
        sent_ok = [tag for tag, _, _, answer in sorted(sets, key=lambda c: c[2]) if ok(answer)]
        failed = {tag for tag, _, _, answer in sets if not ok(answer) and not unconfirmed(answer)}
        order = headings_applied(sim)
        print(f"{link}: {len(calls.answers())} calls, longest {longest:.2f} s, longest issued "
              f"during the stall {longest_during:.2f} s; SETs {len(sent_ok)} OK, "
              f"{len(failed)} failed, applied {order}")
        slowest = [(tag, round(issued - stall_start, 2), round(answered - issued, 2), answer)
                   for tag, issued, answered, answer
                   in sorted(calls.answers(), key=lambda c: c[1] - c[2])[:3]]
        print("slowest (call, issued after the stall began, s taken, answer):", slowest)
        # The 5 s aim is a figure (printed above and by make fault-load), not asserted here.
        assert set(order) & failed == set()
        assert order == sorted(set(order))  # in the order answered, each once
        assert set(sent_ok) <= set(order)
        assert sent_ok and held_heading(sim) == sent_ok[-1]


@pytest.mark.parametrize("link", TCP_LINKS)
def test_a_connection_left_unread_delivers_only_an_unconfirmed_set_late(tmp_path, link):
    """The peer stops reading its connection while new ones are served (as a flight controller
    with an input per connection may, or a bridge that leaves a connection unread): SET A is
    answered (OK, or written but unconfirmed), a read times out, SET B is tried until answered
    OK; then the old connection is read. Once that connection is done the order is not proven
    there: A may act after B, as the README says. Only an unconfirmed SET does, though; A acts
    at most once, and B, answered OK, acts."""
    with service_over(tmp_path, link) as (sim, peer):
        assert ok(peer.call(MSP + "GetAttitude", timeout=10))
        sim.deafen()
        # A: read by the flight controller, or written and never confirmed (the peer is deaf).
        a = peer.call(MSP + "SetHeadCmd", vfield(1, 111), timeout=10)
        assert ok(a) or unconfirmed(a)
        assert not ok(peer.call(MSP + "GetAttitude", timeout=10))
        b_answered = False
        tried_until = time.monotonic() + 15
        while not b_answered and time.monotonic() < tried_until:
            b_answered = ok(peer.call(MSP + "SetHeadCmd", vfield(1, 222), timeout=10))  # B
            time.sleep(0.2)  # a caller trying again
        sim.hear()
        settle(sim, peer, link)
        order = headings_applied(sim)
        print(f"{link}: B answered OK: {b_answered}; applied {order}")
        assert order.count(111) <= 1, order
        assert not b_answered or 222 in order, order
        if 111 in order and 222 in order and order.index(111) > order.index(222):
            assert unconfirmed(a)


@pytest.mark.parametrize("pause", [12, 18])
def test_commands_answer_ok_again_within_2_s_of_an_old_connection_read_again(tmp_path, pause):
    """The flight controller stops reading its connection while a SET on it is unconfirmed,
    serves the new one the link makes once it has been silent long enough, and after the pause
    reads the old one's backlog and closes it. The first OK SET and the first OK DXL read come
    within 2 s of that at the latest: the SET's hold ends when its connection is done."""
    with service_over(tmp_path, "tcp") as (sim, peer):
        assert ok(peer.call(MSP + "GetAttitude", timeout=10))
        sim.deafen()
        deafened = time.monotonic()
        heard = []
        hearing = threading.Timer(pause, lambda: (sim.hear(), heard.append(time.monotonic())))
        hearing.start()
        try:
            # Written to a flight controller that answered just now, never confirmed.
            assert unconfirmed(peer.call(MSP + "SetHeadCmd", vfield(1, 111), timeout=3))
            first, last = {}, {}
            calls = {"set": lambda: peer.call(MSP + "SetHeadCmd", vfield(1, 222), timeout=3),
                     "dxl": lambda: peer.call(DXL + "ReadTiltSensor", vfield(1, 7), timeout=3)}
            while len(first) < len(calls) and time.monotonic() < deafened + pause + 30:
                for name, call in calls.items():
                    if name not in first:
                        last[name] = call()
                        if ok(last[name]):
                            first[name] = time.monotonic()
                time.sleep(0.05)  # a caller trying again
        finally:
            hearing.join()
        assert heard and first.keys() == calls.keys(), last
        since = {name: round(at - heard[0], 2) for name, at in first.items()}
        print(f"first OK, s after the old connection was read again: {since}")
        assert all(s <= 2.0 for s in since.values()), since


@pytest.mark.parametrize("link", TCP_LINKS)
def test_a_dxl_forward_lost_with_its_connection_fails_the_read(tmp_path, link):
    """The device's registers change between two reads; the second read's forward is lost with
    its connection, so the flight controller still holds the first read's status packet."""
    with service_over(tmp_path, link) as (sim, peer):
        tilt = lambda: peer.call(DXL + "ReadTiltSensor", vfield(1, 7), timeout=10)  # noqa: E731
        with sim._lock:
            sim.dxl_device(7).set_registers(26, b"\x0b\x16")
        assert tilt() == vfield(1, 11) + vfield(2, 22)
        with sim._lock:
            sim.dxl_device(7).set_registers(26, b"\x21\x2c")
        sim.inject(0x3000, "lost", count=1)
        assert tilt() == (grpc.StatusCode.INTERNAL, "DXL read failed")
        assert tilt() == vfield(1, 33) + vfield(2, 44)
