"""The gRPC services under frame floods that a hostile local program can send: header blocks
that never end or expand without bound, resets, frames whose answers are never read. Each
service stays within its memory bound and gives it back, and normal clients, new ones included,
are answered in time. The figures are printed (pytest -s)."""
import time

import pytest

from flood_check import flood, msp, rss_mib  # noqa: F401  (fixture)
from grpc_clients import (ANSWERED_SHARE, CONFIG_PORT, OBSERVER_PORT, SERVICES, WITHIN,
                          answered_in_time, new_client_calls, services)  # noqa: F401
from msp_world import MSP_PORT
from h2_floods import FLOODS, FrameFlood

FLOOD_SECONDS = 8
BACK_WITHIN = 1.2  # times the size before a frame flood, once it has ended
GROWTH_LIMIT_MIB = 300


class Timed:
    """A flood that has run its course once `seconds` have passed."""

    def __init__(self, flood_, seconds=FLOOD_SECONDS):
        self.flood, self.until = flood_, time.monotonic() + seconds

    def done(self):
        return time.monotonic() >= self.until

    def close(self):
        self.flood.close()


@pytest.mark.parametrize("kind", sorted(FLOODS))
def test_frame_flood_on_msp_port(msp, kind):
    """Four connections sending one kind of flood to the MSP service."""
    flood(msp, lambda: Timed(FrameFlood(MSP_PORT, kind, 4)), Timed.done, Timed.close,
          f"{kind} x 4 connections", back_within=BACK_WITHIN)


@pytest.mark.parametrize("port", [CONFIG_PORT, OBSERVER_PORT])
def test_frame_floods_on_other_ports(services, port):
    """Every kind of flood at once, one connection each, against the configuration service and
    the observer: each stays within its bound and a new client is answered in time."""
    proc = (services.config if port == CONFIG_PORT else services.observer).proc
    before = rss_mib(proc.pid)
    path = SERVICES[port][0]
    floods = [FrameFlood(port, kind, 1, path=path) for kind in FLOODS]
    peak = before
    try:
        until = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < until:
            peak = max(peak, rss_mib(proc.pid))
            time.sleep(0.05)
        results = new_client_calls(port, *SERVICES[port])
        peak = max(peak, rss_mib(proc.pid))
    finally:
        for f in floods:
            f.close()
    fast = answered_in_time(results)
    print(f"\nall floods on {port}: RSS {before:.0f} MiB before, peak {peak:.0f} MiB; a new "
          f"client's calls {fast} of {len(results)} within {WITHIN:.0f} s")
    assert proc.poll() is None
    assert peak - before < GROWTH_LIMIT_MIB
    assert fast >= ANSWERED_SHARE * len(results), results
