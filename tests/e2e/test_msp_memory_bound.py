"""The MSP process under floods of gRPC calls: its resident memory stays bounded whatever the
number of connections, normal calls beside the flood are answered, and once the flood ends the
process gives its memory back while normal calls go on. The figures are printed (pytest -s)."""
import array
import fcntl
import resource
import socket
import struct
import threading
import time

import grpc
import pytest
import termios

from msp_world import MSP, MSP_PORT, World

GROWTH_LIMIT_MIB = 300
ANSWERED_SHARE = 0.95
BACK_WITHIN = 2.0  # times the size before the flood, once it has ended
PATIENCE = 60  # seconds, for each condition waited for

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(type_, flags, stream, payload):
    return (struct.pack(">I", len(payload))[1:] + bytes([type_, flags])
            + struct.pack(">I", stream) + payload)


def unread_calls(count):
    """The bytes of `count` GetAttitude calls on one HTTP/2 connection, each a HEADERS frame
    and a DATA frame with the empty request that ends the stream."""
    def literal(index, value):  # a literal field without indexing, its name from the static table
        name = bytes([index]) if index < 15 else bytes([0x0F, index - 15])
        return name + bytes([len(value)]) + value

    block = (b"\x83\x86" + literal(4, (MSP + "GetAttitude").encode())
             + literal(1, f"[::1]:{MSP_PORT}".encode())
             + literal(31, b"application/grpc") + b"\x00\x02te\x08trailers")
    return b"".join(h2_frame(1, 0x04, stream, block) + h2_frame(0, 0x01, stream, b"\x00" * 5)
                    for stream in range(1, 2 * count, 2))


def largest_motor_request():
    """A SetMotor request of 4,194,304 bytes: one-byte motor values, 16 MB once decoded."""
    n = 4194304 - 5
    return (b"\x0a" + bytes([0x80 | (n & 0x7F), 0x80 | ((n >> 7) & 0x7F),
                             0x80 | ((n >> 14) & 0x7F), n >> 21]) + b"\x01" * n)


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def wait_until(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.05)


class Sampler:
    """The peak resident memory of `pid` while it runs."""

    def __init__(self, pid):
        self.pid, self.peak = pid, rss_mib(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            self.peak = max(self.peak, rss_mib(self.pid))

    def close(self):
        self._stop.set()
        self._thread.join()


class NormalCalls:
    """GetAttitude calls one after another from four threads on one long-lived channel, as the
    gateway makes them: (start, seconds, code) each."""

    def __init__(self):
        self.channel = grpc.insecure_channel(f"[::1]:{MSP_PORT}")
        self.method = self.channel.unary_unary(MSP + "GetAttitude")
        self.results = []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(4)]
        for t in self._threads:
            t.start()

    def _run(self):
        while not self._stop.is_set():
            start = time.monotonic()
            try:
                self.method(b"", timeout=30)
                code = grpc.StatusCode.OK
            except grpc.RpcError as error:
                code = error.code()
            self.results.append((start, time.monotonic() - start, code))
            time.sleep(0.01)

    def since(self, start):
        return [r for r in self.results if r[0] >= start]

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        self.channel.close()


@pytest.fixture
def msp(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    world = World(tmp_path)
    try:
        sim = world.start_sim()
        world.start_observer_stub()
        port = sim.start_tcp("127.0.0.1")
        world.start_config(f'[logger]\nlog_level = "info"\n'
                           f'[msp]\ntransport = "tcp"\nip = "127.0.0.1"\nport = {port}\n')
        world.start_msp()
        world.wait_msp_ready()
        yield world
    finally:
        world.stop()


def flood(world, start_flood, flood_done, end_flood, name):
    """Runs one flood beside the normal calls and checks the process through it and after."""
    pid = world.msp.proc.pid
    normal = NormalCalls()
    try:
        wait_until(lambda: len(normal.results) >= 20, "normal calls before the flood")
        before = rss_mib(pid)
        sampler = Sampler(pid)
        began = time.monotonic()
        state = start_flood()
        wait_until(lambda: flood_done(state) and len(normal.since(began)) >= 50,
                   "the flood to take its course")
        sampler.close()
        during = normal.since(began)
        ended = time.monotonic()
        end_flood(state)
        wait_until(lambda: len(normal.since(ended)) >= 20, "normal calls after the flood")
        back_at = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if rss_mib(pid) <= BACK_WITHIN * before:
                back_at = time.monotonic() - ended
                break
            time.sleep(0.1)
        after = rss_mib(pid)
        ok = sum(1 for r in during if r[2] == grpc.StatusCode.OK)
        fast = sum(1 for r in during if r[2] == grpc.StatusCode.OK and r[1] <= 2.0)
        print(f"\n{name}: RSS {before:.0f} MiB before, peak {sampler.peak:.0f} MiB "
              f"(+{sampler.peak - before:.0f}), {after:.0f} MiB after (x{after / before:.2f}, "
              f"within x{BACK_WITHIN} after {back_at if back_at is None else round(back_at, 1)} s); "
              f"normal calls during: {ok} of {len(during)} answered, {fast} within 2 s "
              f"({fast / len(during):.1%})")
        assert world.msp.proc.poll() is None, "the MSP process died"
        assert sampler.peak - before < GROWTH_LIMIT_MIB
        assert ok >= ANSWERED_SHARE * len(during), [r for r in during if r[2] != grpc.StatusCode.OK][:5]
        assert all(r[2] == grpc.StatusCode.OK for r in normal.since(ended + 5))
        assert back_at is not None, f"still {after:.0f} MiB, {before:.0f} MiB before"
    finally:
        normal.close()


def test_connections_full_of_unread_calls(msp):
    """1,000 connections, each with 99 GetAttitude calls whose replies it never reads."""
    calls = unread_calls(99)

    def start():
        socks = []
        for _ in range(1000):
            s = socket.create_connection(("::1", MSP_PORT), timeout=10)
            s.sendall(H2_PREFACE + h2_frame(4, 0, 0, b""))
            socks.append(s)
        for s in socks:  # then the calls, connection after connection
            s.sendall(h2_frame(4, 0x01, 0, b"") + calls)
        return socks

    def end(socks):
        for s in socks:
            s.close()

    settled = {"bytes": -1, "since": 0.0}

    def answered(socks):
        """Whether what the service wrote back, left unread, has stopped growing for a second."""
        queued = 0
        for s in socks:
            count = array.array("i", [0])
            fcntl.ioctl(s.fileno(), termios.FIONREAD, count)
            queued += count[0]
        if queued != settled["bytes"]:
            settled.update(bytes=queued, since=time.monotonic())
        return queued > 0 and time.monotonic() - settled["since"] >= 1.0

    flood(msp, start, answered, end, "1,000 connections x 99 unread calls")


def test_large_requests_never_ended(msp):
    """Two channels, each with 60 SetMotorCmd calls of the largest request that never end
    their side of the stream."""
    message = largest_motor_request()
    hold = threading.Event()

    def start():
        channels, calls = [], []
        for i in range(2):
            channel = grpc.insecure_channel(f"[::1]:{MSP_PORT}",
                                            options=[("grpc.use_local_subchannel_pool", 1),
                                                     ("vek.flood", i)])
            channels.append(channel)
            method = channel.stream_unary(MSP + "SetMotorCmd")

            def requests():
                yield message
                hold.wait()
            calls += [method.future(requests(), timeout=120) for _ in range(60)]
        return channels, calls

    def done(state):
        return all(call.done() for call in state[1])

    def end(state):
        hold.set()
        for channel in state[0]:
            channel.close()

    flood(msp, start, done, end, "2 channels x 60 never-ended 4 MB SetMotorCmd")
