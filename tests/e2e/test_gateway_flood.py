"""The gateway under HTTP/2 floods of a hostile local client, beside normal clients: streams
reset as soon as they are opened, on connections opened again whenever the gateway closes them
(rapid reset); and answers asked for and never read. The gateway's resident memory stays
bounded, normal reads are answered meanwhile, and after the attack the memory goes back. The
figures are printed (pytest -s)."""
import http.client
import os
import sys
import threading
import time

from conftest import SOURCE_DIR
from system_world import PORTS, world  # noqa: F401  (fixture)

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
from gateway_floods import RapidReset, UnreadAnswers  # noqa: E402
from vek_proc import PeakRss, status_mib  # noqa: E402

ROUTE = "/vek-api/gateway/msp/attitude"  # a route that starts a gRPC call
GROWTH_LIMIT_MIB = 300
WITHIN, SHARE = 2.0, 0.95  # normal reads: this share answered within this many seconds
BACK_SECONDS, BACK_WITHIN = 10, 1.2  # after the attack: memory this close to its size before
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


def answered_share(results):
    good = sum(1 for _, took, outcome in results if outcome == 200 and took <= WITHIN)
    return good / max(len(results), 1)


def slowest(results):
    return max((took for _, took, _ in results), default=0.0)


def back_within(pid, before):
    """Seconds until the resident memory was within BACK_WITHIN of `before`, or None."""
    began = time.monotonic()
    while time.monotonic() - began < BACK_SECONDS:
        if (status_mib(pid, "VmRSS") or 0) <= BACK_WITHIN * before:
            return time.monotonic() - began
        time.sleep(0.1)
    return None


def flood_beside_reads(world, start_flood, seconds):  # noqa: F811
    """Starts the system, warms the gateway with reads, then runs the flood beside Reads for
    `seconds`. Returns (the flood, the gateway's PeakRss, the reads during the flood, Reads
    still going, the gateway's pid)."""
    world.system.start()
    pid = world.child("gateway").pid
    reads = Reads()
    deadline = time.monotonic() + 60
    while len(reads.between(0, time.monotonic())) < 40 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert answered_share(reads.between(0, time.monotonic())) == 1.0, reads.results[-5:]
    with PeakRss(pid) as rss:
        began = time.monotonic()
        flood = start_flood()
        time.sleep(seconds)
        flood.close()
        ended = time.monotonic()
    return flood, rss, reads.between(began, ended), reads, pid


def test_rapid_reset_from_reconnecting_workers(world):  # noqa: F811
    flood, rss, during, reads, pid = flood_beside_reads(
        world, lambda: RapidReset(PORTS["gateway"], ROUTE, workers=10), ATTACK_SECONDS)
    try:
        back = back_within(pid, rss.before)
    finally:
        reads.close()
    share = answered_share(during)
    print(f"\nrapid reset, 10 workers for {ATTACK_SECONDS} s: {flood.streams} streams reset on "
          f"{flood.opened} connections ({flood.closed_by_gateway} closed by the gateway, "
          f"{flood.refused} refused); gateway RSS {rss.before:.1f} MiB before, peak "
          f"{rss.peak:.1f} MiB (+{rss.growth:.1f}); reads within {WITHIN} s: {share:.1%} of "
          f"{len(during)} (slowest {slowest(during):.2f} s); memory within x{BACK_WITHIN} after "
          f"{'more than ' + str(BACK_SECONDS) if back is None else f'{back:.1f}'} s")
    assert flood.streams >= 1000 and flood.opened >= 20, "the attack never got going"
    assert world.child("gateway").alive()
    assert rss.growth < GROWTH_LIMIT_MIB
    assert len(during) >= 20 and share >= SHARE, during
    assert back is not None, status_mib(pid, "VmRSS")


def test_answers_left_unread_by_many_connections(world):  # noqa: F811
    flood, rss, during, reads, pid = flood_beside_reads(
        world, lambda: UnreadAnswers(PORTS["gateway"], ROUTE, connections=500, streams=100),
        ATTACK_SECONDS)
    reads.close()
    share = answered_share(during)
    print(f"\n500 connections x 100 answers unread for {ATTACK_SECONDS} s: {flood.opened} "
          f"opened, {flood.closed_by_gateway} closed by the gateway; gateway RSS "
          f"{rss.before:.1f} MiB before, peak {rss.peak:.1f} MiB (+{rss.growth:.1f}); reads "
          f"within {WITHIN} s: {share:.1%} of {len(during)} (slowest {slowest(during):.2f} s)")
    assert flood.opened >= 500, "the flood never got going"
    assert world.child("gateway").alive()
    assert rss.growth < GROWTH_LIMIT_MIB
    assert len(during) >= 20 and share >= SHARE, during
