"""One program holding a server with calls that wait: many DXL calls on a few connections, one
DXL scan on each of thousands of connections, or thousands of waits for a service that failed.
Other clients are served all the same: a channel kept from before, a channel made for each call
and, where the gateway reaches the held server, curl through it. The holder's own calls may be
refused. The figures are printed (pytest -s)."""
import subprocess
import time

import grpc
import pytest

from flood_check import wait_until
from grpc_clients import ANSWERED_SHARE, WITHIN, raise_file_limit
from h2_floods import HeldCalls
from msp_world import lfield, vfield
from system_world import PORTS, world  # noqa: F401  (fixture)

CALLS = 20  # of each kind of client, one after another
SLOWER = 4  # times the calls' 90th percentile without the hold, where that is over WITHIN
MSP = "/vek.msp.MspService/"
DXL = "/vek.dxl.DxlService/"
OBSERVER = "/vek.observer.ObserverService/"

HOLDS = {  # name: (server, held call, its request, connections, calls on each)
    "21x100-dxl-scans": ("msp", DXL + "Scan", vfield(2, 252), 21, 100),
    "2100x1-dxl-scans": ("msp", DXL + "Scan", vfield(2, 252), 2100, 1),
    "2100x1-service-waits": ("observer", OBSERVER + "WaitForService", lfield(1, "vision"),
                             2100, 1),
}
VICTIM = {  # server: a call answered at once when the server is free
    "msp": (MSP + "GetAttitude", b""),
    "observer": (OBSERVER + "WaitForService", lfield(1, "config")),
}


def timed(call):
    """(seconds, "OK" or what went wrong)."""
    start = time.monotonic()
    try:
        call()
        outcome = "OK"
    except grpc.RpcError as error:
        outcome = f"{error.code().name} {error.details()}"
    except (subprocess.SubprocessError, AssertionError) as error:
        outcome = repr(error)
    return time.monotonic() - start, outcome


def own_channel(port):
    return grpc.insecure_channel(f"[::1]:{port}", options=[("grpc.use_local_subchannel_pool", 1)])


def fresh_call(port, path, request):
    with own_channel(port) as channel:
        channel.unary_unary(path)(request, timeout=10)


def curl_attitude():
    out = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
         f"http://[::1]:{PORTS['gateway']}/vek-api/gateway/msp/attitude"],
        capture_output=True, timeout=30).stdout
    assert out == b"200", out


@pytest.mark.parametrize("hold", sorted(HOLDS))
def test_other_clients_served_beside_held_calls(world, hold):
    raise_file_limit()
    server, path, request, connections, per_connection = HOLDS[hold]
    port = PORTS[server]
    world.system.start()
    victim_path, victim_request = VICTIM[server]
    kept = own_channel(port)
    kept_call = kept.unary_unary(victim_path)
    kept_call(victim_request, timeout=30)  # connected before the hold
    if server == "observer":
        with own_channel(port) as channel:
            channel.unary_unary(OBSERVER + "NotifyFailed")(lfield(1, "vision"), timeout=10)
    clients = {
        "kept channel": lambda: kept_call(victim_request, timeout=10),
        "fresh channel": lambda: fresh_call(port, victim_path, victim_request),
    }
    if server == "msp":
        clients["curl through the gateway"] = curl_attitude
    # What each client's calls take without the hold, in the same run: on a loaded machine a
    # call may take longer than WITHIN for reasons of the machine's own.
    baseline = {name: [timed(call) for _ in range(CALLS // 2)] for name, call in clients.items()}
    holder = HeldCalls(port, path, request, connections, per_connection)
    try:
        # Held: every call made, and the connections open (up to the server's bound).
        wait_until(lambda: holder.sent >= connections * per_connection
                   and holder.held() >= min(connections, 2000), "the server to be held")
        results = {name: [timed(call) for _ in range(CALLS)] for name, call in clients.items()}
        held = holder.held()
    finally:
        holder.close()
        kept.close()
    print(f"\n{hold}: {held} connections held, {holder.sent} calls made, {holder.ended} ended")
    assert held >= min(connections, 2000), "the hold was not kept up"
    for name, runs in results.items():
        before = sorted(seconds for seconds, _ in baseline[name])
        within = max(WITHIN, SLOWER * before[len(before) * 9 // 10])
        fast = sum(1 for seconds, outcome in runs if outcome == "OK" and seconds <= within)
        print(f"  {name}: {fast} of {len(runs)} OK within {within:.1f} s (slowest without the "
              f"hold {before[-1]:.2f} s), slowest {max(s for s, _ in runs):.2f} s; not OK: "
              f"{[o for _, o in runs if o != 'OK'][:3]}")
        assert all(outcome == "OK" for _, outcome in baseline[name]), (name, baseline[name])
        assert fast >= ANSWERED_SHARE * len(runs), (name, [r for r in runs if r[1] != "OK"])
