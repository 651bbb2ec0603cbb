"""Calls that hold a place and never send their request: connections each holding one such
call, replaced as soon as the MSP service ends it, beside a gRPC client reading 20 times a
second on one channel and HTTP clients reading through the gateway. Each normal client gets
its answers as it did just before the flood (flood_check.Served). The figures are printed
(pytest -s)."""
import os
import resource
import sys
import time

import grpc
import pytest

from conftest import SOURCE_DIR
from flood_check import BASELINE_CALLS, Callers, Served, machine_slowdown
from system_world import PORTS, http1, wait_until, world  # noqa: F401  (fixture)

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
from msp_floods import MSP, IdleCalls  # noqa: E402

FLOOD_SECONDS = 15
HTTP_CLIENTS = 4


@pytest.mark.parametrize("connections", [40, 1100])
def test_idle_calls_lock_no_one_out(world, connections):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    world.system.start()
    channel = grpc.insecure_channel(f"[::1]:{PORTS['msp']}")
    attitude = channel.unary_unary(MSP + "GetAttitude")

    def grpc_read():
        attitude(b"", timeout=10)
        return True

    def http_read():
        return http1("GET", "/msp/attitude").status == 200

    readers = {"gRPC, one channel": Callers(grpc_read, 1, 0.05),
               "HTTP through the gateway": Callers(http_read, HTTP_CLIENTS, 0.05)}
    flood = None
    try:
        assert wait_until(lambda: all(r.count() >= 2 for r in readers.values()))
        warm = time.monotonic()  # the first reads, connecting, are no baseline
        assert wait_until(lambda: all(len(r.between(warm, time.monotonic())) >= BASELINE_CALLS
                                      for r in readers.values()), timeout=60)
        slowdown = machine_slowdown()
        began = time.monotonic()
        flood = IdleCalls(PORTS["msp"], connections)
        # Long enough for the service to end every connection's idle call once at least.
        while time.monotonic() - began < FLOOD_SECONDS or flood.ended < connections:
            assert time.monotonic() - began < 60, \
                f"the service ended {flood.ended} idle calls of {connections} connections in 60 s"
            time.sleep(0.2)
        assert flood.held() >= connections * 0.9
        ended = flood.ended
        stopped = time.monotonic()
    finally:
        if flood:
            flood.close()
        for r in readers.values():
            r.close()
        channel.close()
    print(f"\n{connections} connections with an idle call: {ended} idle calls ended by the "
          f"service in {time.monotonic() - began:.0f} s")
    served = [Served(name, r.between(warm, began), r.between(began, stopped), slowdown,
                     stopped - began)
              for name, r in readers.items()]
    for s in served:
        print(f"  {s.text()}")
    for s in served:
        assert len(s.during) >= FLOOD_SECONDS, s.name
        s.check()
    for name in ("msp", "gateway"):
        assert world.child(name).alive(), name
