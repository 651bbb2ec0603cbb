"""The gRPC services and the gateway under frame floods that a hostile local program can send:
header blocks that never end or expand without bound, resets, frames whose answers are never
read. Each service stays within its memory bound and gives it back, and normal clients, new ones
included, are served beside the flood as they were just before it (flood_check.Served). The
figures are printed (pytest -s)."""
import http.client
import time

import grpc
import pytest

from flood_check import (BASELINE_CALLS, Callers, Served, flood, machine_slowdown,  # noqa: F401
                         msp, rss_mib, wait_until)
from gateway_stack import http1
from grpc_clients import (CONFIG_PORT, OBSERVER_PORT, SERVICES,  # noqa: F401
                          new_client_calls, services)
from msp_world import MSP_PORT
from h2_floods import FLOODS, FrameFlood
from system_world import PORTS, world  # noqa: F401  (fixture)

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


def pairs(results):
    return [(seconds, code == grpc.StatusCode.OK) for seconds, code in results]


@pytest.mark.parametrize("port", [CONFIG_PORT, OBSERVER_PORT])
def test_frame_floods_on_other_ports(services, port):
    """Every kind of flood at once, one connection each, against the configuration service and
    the observer: each stays within its bound and a new client is served as one was before."""
    proc = (services.config if port == CONFIG_PORT else services.observer).proc
    path, request = SERVICES[port]
    new_client_calls(port, path, request)  # the service warmed, as the gateway leaves it
    baseline = new_client_calls(port, path, request) + new_client_calls(port, path, request)
    slowdown = machine_slowdown()
    before = rss_mib(proc.pid)
    floods = [FrameFlood(port, kind, 1, path=path) for kind in FLOODS]
    peak = before
    try:
        until = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < until:
            peak = max(peak, rss_mib(proc.pid))
            time.sleep(0.05)
        results = new_client_calls(port, path, request)
        peak = max(peak, rss_mib(proc.pid))
    finally:
        for f in floods:
            f.close()
    served = Served("a new client's calls", pairs(baseline), pairs(results), slowdown,
                    FLOOD_SECONDS)
    print(f"\nall floods on {port}: RSS {before:.0f} MiB before, peak {peak:.0f} MiB; "
          f"{served.text()}")
    assert proc.poll() is None
    assert peak - before < GROWTH_LIMIT_MIB
    served.check()


# Where a bomb is thrown, the path its calls name, and the normal clients beside it: calls one
# after another on a kept channel (as the gateway makes them) and on a channel made for each;
# through the gateway, reads each on a fresh HTTP/1.1 connection and on a kept one.
GATEWAY_ROUTE = "/vek-api/gateway/msp/attitude"


def grpc_clients(port):
    path, request = SERVICES[port]
    kept = grpc.insecure_channel(f"[::1]:{port}")
    kept_method = kept.unary_unary(path)

    def kept_call():
        kept_method(request, timeout=30)
        return True

    def fresh_call():
        with grpc.insecure_channel(f"[::1]:{port}",
                                   options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            channel.unary_unary(path)(request, timeout=30)
        return True

    return {"calls on a kept channel": Callers(kept_call, pause=0.05),
            "calls on a fresh channel each": Callers(fresh_call, pause=0.05)}, kept.close


def gateway_clients():
    state = {}

    def kept_read():
        if "conn" not in state:
            state["conn"] = http.client.HTTPConnection("::1", PORTS["gateway"], timeout=30)
        try:
            return http1("GET", "/msp/attitude", connection=state["conn"]).status == 200
        except Exception:
            state.pop("conn").close()
            raise

    def fresh_read():
        return http1("GET", "/msp/attitude").status == 200

    def close():
        if "conn" in state:
            state["conn"].close()

    return {"reads on a kept connection": Callers(kept_read, pause=0.05),
            "reads on a fresh connection each": Callers(fresh_read, pause=0.05)}, close


def bomb_beside(port, path, clients, close_clients, connections):
    """The HPACK bomb on `connections` connections to `port` beside the normal clients, each
    judged against itself just before the bomb, its median included."""
    try:
        # The first call of each, connecting, is no baseline.
        wait_until(lambda: all(c.count() >= 1 for c in clients.values()), "the clients to start")
        warm = time.monotonic()
        wait_until(lambda: all(len(c.between(warm, time.monotonic())) >= BASELINE_CALLS
                               for c in clients.values()), "the clients' calls before the bomb")
        slowdown = machine_slowdown()
        began = time.monotonic()
        bomb = FrameFlood(port, "hpack_bomb", connections, path=path)
        try:
            time.sleep(FLOOD_SECONDS)
        finally:
            ended = time.monotonic()
            bomb.close()
        for c in clients.values():
            c.close()
        served = [Served(name, c.between(warm, began), c.between(began, ended), slowdown,
                         ended - began, median=True)
                  for name, c in clients.items()]
    finally:
        for c in clients.values():
            c.close()
        close_clients()
    print(f"\nHPACK bomb x {connections} connections on {port}: {bomb.sent} bytes sent on "
          f"{bomb.reconnects} connections ended; " + "; ".join(s.text() for s in served))
    assert bomb.sent >= 16000 * connections, "the bomb never got going"
    for s in served:
        s.check()


@pytest.mark.parametrize("connections", [1, 4, 16])
@pytest.mark.parametrize("port", sorted(SERVICES))
def test_hpack_bomb_beside_normal_clients(services, port, connections):
    """A header block naming one 4,000-byte table entry over and over, on 1, 4 and 16
    connections to each gRPC port: other clients are served about as they were before it."""
    clients, close = grpc_clients(port)
    bomb_beside(port, SERVICES[port][0], clients, close, connections)


@pytest.mark.parametrize("connections", [1, 4, 16])
def test_hpack_bomb_on_the_gateway(world, connections):  # noqa: F811
    world.system.start()
    clients, close = gateway_clients()
    bomb_beside(PORTS["gateway"], GATEWAY_ROUTE, clients, close, connections)
