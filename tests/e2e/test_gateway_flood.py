"""The gateway under floods of a hostile local client, beside normal clients: streams reset as
soon as they are opened, on connections opened again whenever the gateway closes them (rapid
reset); streams reset at a steady pace, each connection within its share; answers asked for and
never read; and a crowd of connections arriving at once. Every local client has the same
address, so the normal clients are both those connected before the flood and those that start
after it has begun. The gateway's resident memory stays bounded, normal reads are answered
meanwhile, a normal client's connection is never ended for another's doings, and after the
attack the memory goes back. Normal clients are judged against the same clients just before the
flood (flood_check.Served). The figures are printed (pytest -s)."""
import http.client
import os
import resource
import shutil
import subprocess
import sys
import threading
import time

import pytest

from conftest import SOURCE_DIR
from flood_check import BASELINE_CALLS, Served, machine_slowdown
from system_world import PORTS, world  # noqa: F401  (fixture)

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
from gateway_floods import (  # noqa: E402
    CancellingClient, ConnectionBurst, PacedResets, RapidReset, TrickledUploads, UnreadAnswers)
from vek_proc import PeakRss, status_mib  # noqa: E402

ROUTE = "/vek-api/gateway/msp/attitude"  # a route that starts a gRPC call
GROWTH_LIMIT_MIB = 300
BACK_SECONDS, BACK_WITHIN = 10, 1.2  # after the attack: memory this close to its size before
# After answers left unread by 500 connections about 6 MiB more stays resident: not live data
# (under 1 MiB more of the heap is in use) but the first page of each of some 1,500 free blocks
# that small records made during the flood and kept hold apart. A leak would show far beyond it.
UNREAD_BACK_WITHIN = 1.4
ATTACK_SECONDS = 10


class Reads:
    """Normal reads through the gateway, one after another from `threads` threads, each on a
    fresh HTTP/1.1 connection, as a program that knows nothing of the attack makes them:
    (start, seconds, status or error) each."""

    def __init__(self, threads=4):
        self.results = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def _run(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            try:
                conn = http.client.HTTPConnection("::1", PORTS["gateway"], timeout=30)
                conn.request("GET", ROUTE, headers={"host": "localhost"})
                response = conn.getresponse()
                response.read()
                conn.close()
                outcome = response.status
            except (OSError, http.client.HTTPException) as error:
                outcome = type(error).__name__
            with self.lock:
                self.results.append((start, time.monotonic() - start, outcome))

    def between(self, start, end):
        with self.lock:
            return [r for r in self.results if start <= r[0] < end]

    def close(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=60)


class Poller:
    """A keep-alive HTTP/1.1 client polling every 100 ms on one connection, as a dashboard does:
    (start, seconds, status or error) of each poll; a poll that fails opens a new connection."""

    def __init__(self, pause=0.1):
        self.results, self.pause = [], pause
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        conn = None
        while not self.stopping.is_set():
            start = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("::1", PORTS["gateway"], timeout=30)
                conn.request("GET", ROUTE, headers={"host": "localhost"})
                response = conn.getresponse()
                response.read()
                outcome = response.status
            except (OSError, http.client.HTTPException) as error:
                outcome = type(error).__name__
                conn.close()
                conn = None
            self.results.append((start, time.monotonic() - start, outcome))
            self.stopping.wait(self.pause)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=60)


class CurlReads:
    """One curl process per request, one after another: (start, seconds, status or error)."""

    def __init__(self):
        self.results = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        url = f"http://[::1]:{PORTS['gateway']}{ROUTE}"
        while not self.stopping.is_set():
            start = time.monotonic()
            done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "30",
                                   "-H", "host: localhost", url], capture_output=True, text=True)
            outcome = int(done.stdout) if done.stdout.isdigit() else f"curl {done.returncode}"
            self.results.append((start, time.monotonic() - start, outcome))

    def between(self, start, end):
        return [r for r in self.results if start <= r[0] < end]

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=60)


def median(results):
    times = sorted(took for _, took, _ in results)
    return times[len(times) // 2] if times else 0.0


def pairs(results):
    """(seconds, ok) of (start, seconds, status or error) results."""
    return [(took, outcome == 200) for _, took, outcome in results]


def slowest(results):
    return max((took for _, took, _ in results), default=0.0)


def back_within(pid, before, within=BACK_WITHIN):
    """Seconds until the resident memory was within `within` of `before`, or None."""
    began = time.monotonic()
    while time.monotonic() - began < BACK_SECONDS:
        if (status_mib(pid, "VmRSS") or 0) <= within * before:
            return time.monotonic() - began
        time.sleep(0.1)
    return None


def raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))


class Late:
    """Normal clients started after the flood has begun: fresh HTTP/1.1 reads, each on a new
    connection, and an HTTP/2 client that cancels one request a second; judged against
    `baseline`, reads of the same route just before the flood."""

    def __init__(self, baseline, slowdown):
        self.baseline, self.slowdown = baseline, slowdown
        self.began = time.monotonic()
        self.reads = Reads(threads=2)
        self.h2 = CancellingClient(PORTS["gateway"], ROUTE)

    def close(self):
        self.reads.close()
        self.h2.close()
        self.ended = time.monotonic()

    def served(self):
        span = self.ended - self.began
        return (Served("late reads", self.baseline, pairs(self.reads.between(self.began, self.ended)),
                       self.slowdown, span),
                Served("late HTTP/2 requests", self.baseline,
                       pairs(self.h2.between(self.began, self.ended)), self.slowdown, span))

    def text(self):
        reads, h2 = self.served()
        return (f"clients started after the flood began: {reads.text()}; {h2.text()} with "
                f"{self.h2.cancelled} cancelled, {self.h2.goaways} GOAWAY, {self.h2.lost} lost")

    def check(self):
        for served in self.served():
            served.check()
        h2 = self.h2.between(self.began, self.ended)
        assert self.h2.goaways == 0 and self.h2.lost == 0, [r for r in h2 if r[2] != 200] + h2[-3:]


def wait_for_results(results, count):
    deadline = time.monotonic() + 60
    while len(results()) < count:
        assert time.monotonic() < deadline, f"{len(results())} of {count} results in 60 s"
        time.sleep(0.05)


def flood_beside_reads(world, start_flood, seconds):  # noqa: F811
    """Starts the system, warms the gateway with reads, then runs the flood beside Reads for
    `seconds`, with Late clients started a moment after it began. Returns (the flood, the
    gateway's PeakRss, how the reads were served during the flood, Reads still going, the
    gateway's pid, the Late clients)."""
    raise_open_file_limit()
    world.system.start()
    pid = world.child("gateway").pid
    reads = Reads()
    wait_for_results(lambda: reads.between(0, time.monotonic()), 4)  # connected and warmed
    warm = time.monotonic()
    wait_for_results(lambda: reads.between(warm, time.monotonic()), BASELINE_CALLS)
    slowdown = machine_slowdown()
    with PeakRss(pid) as rss:
        began = time.monotonic()
        baseline = pairs(reads.between(warm, began))
        flood = start_flood()
        time.sleep(1)
        late = Late(baseline, slowdown)
        time.sleep(seconds - 1)
        late.close()
        flood.close()
        ended = time.monotonic()
    during = Served("reads", baseline, pairs(reads.between(began, ended)), slowdown, ended - began)
    return flood, rss, during, reads, pid, late


def test_rapid_reset_from_reconnecting_workers(world):  # noqa: F811
    flood, rss, during, reads, pid, late = flood_beside_reads(
        world, lambda: RapidReset(PORTS["gateway"], ROUTE, workers=10), ATTACK_SECONDS)
    try:
        back = back_within(pid, rss.before)
    finally:
        reads.close()
    print(f"\nrapid reset, 10 workers for {ATTACK_SECONDS} s: {flood.streams} streams reset on "
          f"{flood.opened} connections ({flood.closed_by_gateway} closed by the gateway, "
          f"{flood.refused} refused); gateway RSS {rss.before:.1f} MiB before, peak "
          f"{rss.peak:.1f} MiB (+{rss.growth:.1f}); {during.text()}; memory within x{BACK_WITHIN} after "
          f"{'more than ' + str(BACK_SECONDS) if back is None else f'{back:.1f}'} s; "
          f"{late.text()}")
    assert flood.streams >= 1000 and flood.opened >= 20, "the attack never got going"
    assert world.child("gateway").alive()
    assert rss.growth < GROWTH_LIMIT_MIB
    assert len(during.during) >= 20
    during.check()
    late.check()
    assert back is not None, status_mib(pid, "VmRSS")


def test_answers_left_unread_by_many_connections(world):  # noqa: F811
    flood, rss, during, reads, pid, late = flood_beside_reads(
        world, lambda: UnreadAnswers(PORTS["gateway"], ROUTE, connections=500, streams=100),
        ATTACK_SECONDS)
    reads.close()
    back = back_within(pid, rss.before, UNREAD_BACK_WITHIN)
    time.sleep(max(0.0, BACK_SECONDS - (back or BACK_SECONDS)))
    after = status_mib(pid, "VmRSS") or 0
    print(f"\n500 connections x 100 answers unread for {ATTACK_SECONDS} s: {flood.opened} "
          f"opened, {flood.closed_by_gateway} closed by the gateway; gateway RSS "
          f"{rss.before:.1f} MiB before, peak {rss.peak:.1f} MiB (+{rss.growth:.1f}); "
          f"{during.text()}; "
          f"memory within x{UNREAD_BACK_WITHIN} after "
          f"{'more than ' + str(BACK_SECONDS) if back is None else f'{back:.1f}'} s, "
          f"x{after / max(rss.before, 1e-6):.2f} {BACK_SECONDS} s after; {late.text()}")
    assert flood.opened >= 500, "the flood never got going"
    assert world.child("gateway").alive()
    assert rss.growth < GROWTH_LIMIT_MIB
    assert len(during.during) >= 20
    during.check()
    late.check()
    assert back is not None, status_mib(pid, "VmRSS")


@pytest.mark.parametrize("per_second", [60, 100])
def test_one_clients_cancels_cost_other_clients_nothing(world, per_second):  # noqa: F811
    """Streams reset at a steady pace over ten connections, each within its own share: a normal
    HTTP/2 client that cancels one request a second gets no GOAWAY and loses nothing, and a
    curl per request is answered about as fast as alone."""
    assert shutil.which("curl"), "curl is needed"
    world.system.start()
    curl = CurlReads()
    wait_for_results(lambda: curl.results, 2)
    warm = time.monotonic()
    wait_for_results(lambda: curl.between(warm, time.monotonic()), BASELINE_CALLS)
    reads = Reads(threads=2)  # the late clients' baseline
    wait_for_results(lambda: reads.between(warm, time.monotonic()), BASELINE_CALLS)
    reads.close()
    slowdown = machine_slowdown()
    began = time.monotonic()
    alone = curl.between(warm, began)
    flood = PacedResets(PORTS["gateway"], ROUTE, per_second=per_second, connections=10)
    time.sleep(1)
    late = Late(pairs(reads.between(warm, began)), slowdown)
    time.sleep(ATTACK_SECONDS - 1)
    late.close()
    ended = time.monotonic()
    flood.close()
    curl.close()
    during = curl.between(began, ended)
    served = Served("curl", pairs(alone), pairs(during), slowdown, ended - began)
    print(f"\n{per_second} resets a second over 10 connections for {ATTACK_SECONDS} s: "
          f"{flood.streams} streams reset, {flood.closed_by_gateway} connections closed by the "
          f"gateway; curl median {median(alone) * 1000:.0f} ms alone, {median(during) * 1000:.0f} "
          f"ms beside it (x{median(during) / max(median(alone), 1e-6):.2f}); {served.text()}; "
          f"{late.text()}")
    assert flood.streams >= per_second * (ATTACK_SECONDS - 2), "the flood never got going"
    assert flood.closed_by_gateway == 0
    served.check()
    late.check()


def test_keep_alive_clients_lose_nothing_when_a_crowd_arrives(world):  # noqa: F811
    """600, then 1,000 connections arriving at once, past the gateway's bound, beside a keep-alive
    HTTP/1.1 client polling every 100 ms and an HTTP/2 client on one connection: neither loses a
    request or its connection, and clients that start after the crowd came are served."""
    raise_open_file_limit()
    world.system.start()
    poller = Poller()
    h2 = CancellingClient(PORTS["gateway"], ROUTE)
    wait_for_results(lambda: poller.results, 2)
    warm = time.monotonic()
    wait_for_results(lambda: [r for r in poller.results if r[0] >= warm], BASELINE_CALLS)
    slowdown = machine_slowdown()
    began = time.monotonic()
    baseline = pairs([r for r in poller.results if warm <= r[0] < began])
    crowds = []
    for count in (600, 1000):
        crowds.append(ConnectionBurst(PORTS["gateway"], count))
        time.sleep(0.5)
        late = Late(baseline, slowdown)
        time.sleep(3)
        late.close()
        late.check()
    for crowd in crowds:
        crowd.close()
    time.sleep(1)
    poller.close()
    h2.close()
    polls = [r for r in poller.results if r[0] >= began]
    print(f"\n600 and 1,000 connections at once: polls {sum(ok for _, ok in pairs(polls))} of "
          f"{len(polls)} OK (slowest {slowest(polls):.2f} s); HTTP/2 client: {h2.goaways} GOAWAY, "
          f"{h2.lost} lost of {len(h2.results)}; {late.text()}")
    assert world.child("gateway").alive()
    assert len(polls) >= 20 and all(outcome == 200 for _, _, outcome in polls), polls
    assert h2.goaways == 0 and h2.lost == 0


def test_trickled_uploads_starve_no_new_client(world):  # noqa: F811
    """60 connections each sending a command whose body comes a byte every 150 ms: clients that
    start after them are served in time."""
    flood, rss, during, reads, pid, late = flood_beside_reads(
        world, lambda: TrickledUploads(PORTS["gateway"], "/vek-api/gateway/msp/cmd/name", count=60),
        ATTACK_SECONDS)
    reads.close()
    print(f"\n60 trickled uploads for {ATTACK_SECONDS} s: {flood.opened} opened, "
          f"{flood.closed_by_gateway} closed by the gateway; {during.text()}; {late.text()}")
    assert flood.opened >= 60, "the flood never got going"
    assert len(during.during) >= 20
    during.check()
    late.check()
