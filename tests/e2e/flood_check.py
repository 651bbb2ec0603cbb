"""What the flood tests share: the rule that judges how other clients are served beside a
flood, the process's resident memory sampled through a flood, normal calls and paced reads
beside it, and the checks made of them."""
import math
import resource
import subprocess
import sys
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
# A loaded machine answers every client late, flood or not: the bound a flood test states is
# stretched to this many times the 95th percentile of the same clients measured just before the
# flood in the same run, and a median judged against the median measured then. A flood's work
# is bought with CPU, so the bound also grows with the machine's slowdown measured then (its
# runnable threads per core); never past STRETCH_MOST times the bound stated, nor past half the
# flood, where a client held until the flood ends would pass.
BASELINE_TIMES = 4
STRETCH_MOST = 4
MEDIAN_TIMES = 4
# Below this a median says more of the test than of the server: the flood's own threads share
# the interpreter with the clients judged, and one waits up to its switch interval (5 ms) for
# another each time.
MEDIAN_FLOOR = 0.02  # seconds
BASELINE_CALLS = 30  # the fewest answers a baseline is taken from
# The fewest calls judged during a flood. A client that calls one after another makes fewer the
# slower the machine, and each is judged by the bound: one held through the flood fails it.
FEWEST_DURING = 5


SLOWDOWN_PROBE = """
import time
cpu, wall = time.process_time(), time.monotonic()
while time.process_time() - cpu < 0.3:
    pass
print((time.monotonic() - wall) / (time.process_time() - cpu))
"""


def machine_slowdown():
    """How many times longer CPU-bound work takes now than the CPU it is given: about 1 on a quiet
    machine, the runnable threads per core on a loaded one. Measured in a process of its own,
    away from the test's threads."""
    done = subprocess.run([sys.executable, "-c", SLOWDOWN_PROBE], capture_output=True, text=True,
                          timeout=120, check=True)
    return max(1.0, float(done.stdout))


def quantile(values, q):
    """The `q` quantile of `values` (the smallest value with at least that share at or below)."""
    values = sorted(values)
    return values[max(0, math.ceil(q * len(values)) - 1)] if values else 0.0


class Served:
    """How a group of clients was served beside a flood, judged against the same clients just
    before it: at least `share` of the calls during the flood answered OK, and as many within
    max(`within` times `slowdown`, BASELINE_TIMES times the baseline's 95th percentile), but at
    most STRETCH_MOST times `within` and half the flood's `span` of seconds when given (never
    below `within`); with `median`, their median at most max(MEDIAN_TIMES times the baseline's,
    MEDIAN_FLOOR), times `slowdown` (at most STRETCH_MOST). `baseline` and `during` are (seconds, ok) pairs, seconds None for a call
    still unanswered (which counts as late); `slowdown` is machine_slowdown() measured just
    before the flood."""

    def __init__(self, name, baseline, during, slowdown=1.0, span=None, within=ANSWERED_WITHIN,
                 share=ANSWERED_SHARE, median=False):
        self.name, self.share, self.median, self.slowdown = name, share, median, slowdown
        self.baseline, self.during = list(baseline), list(during)
        answered = [s for s, ok in self.baseline if ok and s is not None]
        self.base_p50, self.base_p95 = quantile(answered, 0.5), quantile(answered, 0.95)
        self.bound = max(within * slowdown, BASELINE_TIMES * self.base_p95)
        most = STRETCH_MOST * within if span is None else min(STRETCH_MOST * within, span / 2)
        self.bound = min(self.bound, max(within, most))
        times = [math.inf if s is None else s for s, _ in self.during]
        self.p50, self.p95 = quantile(times, 0.5), quantile(times, 0.95)
        self.slowest = max(times, default=0.0)
        self.ok = sum(1 for s, ok in self.during if ok)
        self.in_bound = sum(1 for s, ok in self.during if ok and s is not None and s <= self.bound)
        # The flood's own work is bought with CPU too: on a slow machine it takes longer from
        # every client, as the bound above; never past STRETCH_MOST times.
        self.median_bound = (max(MEDIAN_TIMES * self.base_p50, MEDIAN_FLOOR)
                             * min(max(slowdown, 1.0), STRETCH_MOST))

    def text(self):
        n = max(len(self.during), 1)
        return (f"{self.name}: {self.ok} of {len(self.during)} OK, {self.in_bound / n:.1%} within "
                f"{self.bound:.2f} s, p50 {self.p50 * 1000:.0f} ms, p95 {self.p95 * 1000:.0f} ms, "
                f"slowest {self.slowest:.2f} s; before the flood p50 "
                f"{self.base_p50 * 1000:.0f} ms, p95 {self.base_p95 * 1000:.0f} ms of "
                f"{len(self.baseline)}, machine slowdown x{self.slowdown:.1f}")

    def faults(self):
        """What fails the rule, empty when it holds."""
        n = len(self.during)
        out = []
        base_ok = sum(1 for _, ok in self.baseline if ok)
        if base_ok < 10 or base_ok < self.share * len(self.baseline):
            out.append(f"{base_ok} of {len(self.baseline)} answered OK before the flood")
        if n < FEWEST_DURING:
            out.append(f"{n} calls during the flood, too few to judge")
        if self.ok < self.share * n:
            out.append(f"only {self.ok} of {n} answered OK")
        if self.in_bound < self.share * n:
            out.append(f"only {self.in_bound} of {n} answered within {self.bound:.2f} s")
        if self.median and self.p50 > self.median_bound:
            out.append(f"median {self.p50:.3f} s over {self.median_bound:.3f} s")
        return out

    def check(self):
        faults = self.faults()
        assert not faults, f"{self.text()}: {'; '.join(faults)}"


class Callers:
    """`call` made one after another from each of `threads` threads, `pause` seconds apart:
    (start, seconds, ok) each; a call that raises has failed."""

    def __init__(self, call, threads=1, pause=0.0):
        self.call, self.pause = call, pause
        self.results = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        for t in self._threads:
            t.start()

    def _run(self):
        while not self._stop.is_set():
            start = time.monotonic()
            try:
                ok = bool(self.call())
            except Exception:  # noqa: BLE001  (any failure of the call is a failed call)
                ok = False
            with self._lock:
                self.results.append((start, time.monotonic() - start, ok))
            self._stop.wait(max(0.0, self.pause - (time.monotonic() - start)))

    def count(self):
        with self._lock:
            return len(self.results)

    def between(self, start, end):
        """(seconds, ok) of the calls started in [start, end)."""
        with self._lock:
            return [(s, ok) for t, s, ok in self.results if start <= t < end]

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=60)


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

    def between(self, start, end):
        return [r for r in self.results if start <= r[0] < end]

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
    """Runs one flood beside the normal calls and checks the process through it and after: the
    normal calls and paced reads are served as the same clients were just before it (Served),
    and its size is back within `back_within` times the size before it within 30 s of its
    end."""
    pid = world.msp.proc.pid
    normal = NormalCalls()
    paced = PacedReads()
    try:
        warm = time.monotonic()  # the first calls of each, connecting, are left out of the baseline
        wait_until(lambda: len(normal.since(warm)) >= BASELINE_CALLS
                   and len(paced.between(warm, time.monotonic())) >= BASELINE_CALLS,
                   "normal calls before the flood")
        slowdown = machine_slowdown()
        began = time.monotonic()
        wait_until(lambda: all(r[1] is not None for r in paced.between(warm, began)),
                   "the paced reads before the flood to end")
        before = rss_mib(pid)
        sampler = Sampler(pid)
        state = start_flood()
        wait_until(lambda: flood_done(state) and len(normal.since(began)) >= 50,
                   "the flood to take its course")
        sampler.close()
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

        def pairs(results):
            return [(r[1], r[2] == grpc.StatusCode.OK) for r in results]

        span = ended - began
        normal_served = Served("normal calls", pairs(normal.between(warm, began)),
                               pairs(normal.between(began, ended)), slowdown, span)
        paced_served = Served(f"reads every {READ_EVERY * 1000:.0f} ms",
                              pairs(paced.between(warm, began)), pairs(paced.between(began, ended)),
                              slowdown, span)
        print(f"\n{name}: RSS {before:.0f} MiB before, peak {sampler.peak:.0f} MiB "
              f"(+{sampler.peak - before:.0f}), {after:.0f} MiB after (x{after / before:.2f}, "
              f"within x{back_within} after {back_at if back_at is None else round(back_at, 1)} s); "
              f"{normal_served.text()}; {paced_served.text()}")
        assert world.msp.proc.poll() is None, "the MSP process died"
        normal_served.check()
        assert all(r[2] == grpc.StatusCode.OK for r in normal.since(ended + 5))
        paced_served.check()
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
