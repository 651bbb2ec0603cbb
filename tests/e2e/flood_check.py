"""What the flood tests of the gRPC services share: the process's resident memory sampled
through a flood, normal calls and paced reads beside it, and the checks made of them."""
import resource
import threading
import time

import grpc
import pytest

from msp_world import MSP, MSP_PORT, World

GROWTH_LIMIT_MIB = 300
ANSWERED_SHARE = 0.95
ANSWERED_WITHIN = 2.0  # seconds, for the paced reads
READ_EVERY = 0.05  # seconds between the paced reads
BACK_WITHIN = 2.0  # times the size before the flood, once it has ended
PATIENCE = 60  # seconds, for each condition waited for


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


class PacedReads:
    """A GetAttitude read issued every READ_EVERY seconds on a channel of its own, each not
    waiting for the last, as a client reading 20 times a second does: (start, seconds or None
    while unanswered, code) each."""

    def __init__(self):
        self.channel = grpc.insecure_channel(f"[::1]:{MSP_PORT}")
        self.method = self.channel.unary_unary(MSP + "GetAttitude")
        self.method(b"", timeout=30)  # connected before anything else
        self.results = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        next_at = time.monotonic()
        while not self._stop.is_set():
            start = time.monotonic()
            entry = [start, None, None]
            with self._lock:
                self.results.append(entry)
            future = self.method.future(b"", timeout=30)

            def ended(f, entry=entry):
                entry[2] = f.code()
                entry[1] = time.monotonic() - entry[0]

            future.add_done_callback(ended)
            next_at += READ_EVERY
            self._stop.wait(max(0.0, next_at - time.monotonic()))

    def between(self, start, end):
        with self._lock:
            return [tuple(r) for r in self.results if start <= r[0] < end]

    def close(self):
        self._stop.set()
        self._thread.join()
        self.channel.close()


def flood(world, start_flood, flood_done, end_flood, name, back_within=BACK_WITHIN):
    """Runs one flood beside the normal calls and checks the process through it and after: its
    size is back within `back_within` times the size before it within 30 s of its end."""
    pid = world.msp.proc.pid
    normal = NormalCalls()
    paced = PacedReads()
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
            if rss_mib(pid) <= back_within * before:
                back_at = time.monotonic() - ended
                break
            time.sleep(0.1)
        after = rss_mib(pid)
        wait_until(lambda: all(r[1] is not None for r in paced.between(began, ended)),
                   "the paced reads of the flood's time to end")
        reads = paced.between(began, ended)
        read_fast = sum(1 for r in reads if r[2] == grpc.StatusCode.OK and r[1] <= ANSWERED_WITHIN)
        ok = sum(1 for r in during if r[2] == grpc.StatusCode.OK)
        fast = sum(1 for r in during if r[2] == grpc.StatusCode.OK and r[1] <= 2.0)
        print(f"\n{name}: RSS {before:.0f} MiB before, peak {sampler.peak:.0f} MiB "
              f"(+{sampler.peak - before:.0f}), {after:.0f} MiB after (x{after / before:.2f}, "
              f"within x{back_within} after {back_at if back_at is None else round(back_at, 1)} s); "
              f"normal calls during: {ok} of {len(during)} answered, {fast} within 2 s "
              f"({fast / len(during):.1%}); reads every {READ_EVERY * 1000:.0f} ms: {read_fast} "
              f"of {len(reads)} within {ANSWERED_WITHIN:.0f} s ({read_fast / len(reads):.1%}), "
              f"slowest {max(r[1] for r in reads):.2f} s")
        assert world.msp.proc.poll() is None, "the MSP process died"
        assert ok >= ANSWERED_SHARE * len(during), [r for r in during if r[2] != grpc.StatusCode.OK][:5]
        assert all(r[2] == grpc.StatusCode.OK for r in normal.since(ended + 5))
        assert read_fast >= ANSWERED_SHARE * len(reads), sorted(reads, key=lambda r: -r[1])[:5]
        assert back_at is not None, f"still {after:.0f} MiB, {before:.0f} MiB before"
        assert sampler.peak - before < GROWTH_LIMIT_MIB
    finally:
        paced.close()
        normal.close()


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
