"""The DXL bus shared between clients: one client's flood of DXL calls never holds another
client's DXL read for long. The bus serves one transaction at a time and clients take it in
turn, so another client waits for about one transaction per client ahead of it, never for the
flood's whole queue. A client is a gRPC connection, or an HTTP connection to the gateway."""
import http.client
import re
import subprocess
import tempfile
import threading
import time

import grpc
import pytest

from msp_world import vfield
from system_world import PORTS, world  # noqa: F401  (fixture)

BOUND = 2.0  # seconds: another client's read beside the flood
IN_FLIGHT = 3000
H2_CONNECTIONS, H2_STREAMS = 30, 100  # the gateway takes 100 streams on one connection
READ_TILT = "/vek.dxl.DxlService/ReadTiltSensor"
DEVICE = 1
READING_SECONDS = 8


def own_channel():
    """A gRPC channel with a connection of its own, not shared with the test's other channels
    (gRPC shares one connection between channels to one target by default)."""
    return grpc.insecure_channel(f"[::1]:{PORTS['msp']}",
                                 options=[("grpc.use_local_subchannel_pool", 1)])


class GrpcFlood:
    """One gRPC client, on one connection, keeping IN_FLIGHT DXL reads in flight: each call
    that ends is replaced at once, until closed."""

    clients = 1

    def __init__(self):
        self.channel = own_channel()
        self.read = self.channel.unary_unary(READ_TILT)
        self.lock = threading.Lock()
        self.closing = False
        self.answered = 0
        for _ in range(IN_FLIGHT):
            self._issue()

    def _issue(self):
        self.read.future(vfield(1, DEVICE), timeout=300).add_done_callback(self._ended)

    def _ended(self, future):
        with self.lock:
            if self.closing:
                return
            if future.exception() is None:
                self.answered += 1
        self._issue()

    def running(self):
        return True

    def close(self):
        """How many of its calls were answered."""
        with self.lock:
            self.closing = True
        self.channel.close()
        return self.answered


class H2Flood:
    """h2load keeping IN_FLIGHT DXL reads in flight through the gateway for a while, over
    H2_CONNECTIONS connections: for the gateway, that many clients."""

    clients = H2_CONNECTIONS

    def __init__(self, seconds=READING_SECONDS + 30):
        self.data = tempfile.NamedTemporaryFile(prefix="vek-dxl-flood-")
        self.data.write(b'{"id": %d}' % DEVICE)
        self.data.flush()
        self.process = subprocess.Popen(
            ["h2load", "-c", str(H2_CONNECTIONS), "-m", str(H2_STREAMS), "-t", "2",
             "-D", str(seconds), "-d", self.data.name, "-H", "content-type: application/json",
             f"http://[::1]:{PORTS['gateway']}/vek-api/gateway/dxl/read_tilt_sensor"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def running(self):
        return self.process.poll() is None

    def close(self):
        """How many of its calls were answered 2xx, once h2load has ended by itself (killed if
        it has not within a minute)."""
        try:
            out, _ = self.process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        self.data.close()
        served = re.search(r"status codes: (\d+) 2xx", out.decode(errors="replace"))
        return int(served.group(1)) if served else 0


def grpc_reader():
    """A gRPC client of its own connection reading the device; returns (timed read, close)."""
    channel = own_channel()
    read = channel.unary_unary(READ_TILT)

    def timed():
        start = time.monotonic()
        try:
            read(vfield(1, DEVICE), timeout=60)
            outcome = "OK"
        except grpc.RpcError as error:
            outcome = f"{error.code().name} {error.details()}"
        return time.monotonic() - start, outcome
    return timed, channel.close


def gateway_reader():
    """An HTTP client of its own connection reading the device through the gateway."""
    connection = http.client.HTTPConnection("::1", PORTS["gateway"], timeout=60)

    def timed():
        start = time.monotonic()
        try:
            connection.request("POST", "/vek-api/gateway/dxl/read_tilt_sensor",
                               body=b'{"id": %d}' % DEVICE,
                               headers={"content-type": "application/json"})
            answer = connection.getresponse()
            answer.read()
            outcome = "OK" if answer.status == 200 else f"HTTP {answer.status}"
        except OSError as error:
            outcome = repr(error)
        return time.monotonic() - start, outcome
    return timed, connection.close


def bus_transactions(sim):
    """DXL transactions the simulator has seen (each forward is one)."""
    return sum(1 for _, frame in sim.frames if frame.code == 0x3000)


def reads_beside(world, flood_kind, reader):
    """Starts the system and the flood, waits until the flood's first 100 transactions are
    done (by then the MSP process holds all the calls it takes on one connection, and the rest
    wait behind them), then reads one read after another for a while. Returns the reads'
    (seconds, outcome), the flood's answered calls and the bus's seconds per transaction."""
    world.system.start()
    timed_read, close_reader = reader()
    flood = flood_kind()
    try:
        seen = len(world.sim.frames)
        assert world.sim.wait_for(lambda s: len(s.frames) - seen >= 200 or not flood.running(),
                                  timeout=60), "the flood's calls never reached the bus"
        assert flood.running(), "the flood ended before the reads began"
        reads = []
        start, transactions = time.monotonic(), bus_transactions(world.sim)
        while time.monotonic() < start + READING_SECONDS and flood.running():
            reads.append(timed_read())
        per_transaction = (time.monotonic() - start) / max(
            1, bus_transactions(world.sim) - transactions)
        assert flood.running(), "the flood ended before the reads did"
    finally:
        answered = flood.close()
        close_reader()
    assert {outcome for _, outcome in reads} == {"OK"}, reads
    assert answered > 0, "the flood was not served beside the reads"
    return [took for took, _ in reads], answered, per_transaction


@pytest.mark.parametrize("flood_kind, reader", [
    (GrpcFlood, grpc_reader), (GrpcFlood, gateway_reader), (H2Flood, grpc_reader),
], ids=["grpc-flood-grpc-read", "grpc-flood-gateway-read", "gateway-flood-grpc-read"])
def test_another_clients_read_within_2s_beside_3000_dxl_calls_in_flight(world, flood_kind,
                                                                          reader):
    times, answered, per_transaction = reads_beside(world, flood_kind, reader)
    slow = [round(t, 2) for t in times if t > BOUND]
    assert not slow, (f"reads over {BOUND} s beside the flood: {slow} of {len(times)} "
                      f"({per_transaction * 1000:.0f} ms a transaction)")
    assert len(times) >= 3, times
    print(f"{len(times)} reads, slowest {max(times):.2f} s; flood answered {answered}")


def test_gateway_clients_take_the_bus_in_turn(world):
    """Through the gateway every HTTP connection is a client: beside the 30 connections of a
    flood, another HTTP client waits for about one transaction of each, never for the 3,000
    calls the flood keeps in flight (which the gateway's one connection to the MSP process
    would otherwise hold ahead of it)."""
    times, answered, per_transaction = reads_beside(world, H2Flood, gateway_reader)
    # One transaction of each client waiting and its own, with room for a loaded machine; at
    # least the bound asked of other clients.
    bound = max(BOUND, 2 * (H2Flood.clients + 2) * per_transaction)
    slow = [round(t, 2) for t in times if t > bound]
    assert not slow, (f"reads over {bound:.2f} s beside the flood: {slow} of {len(times)} "
                      f"({per_transaction * 1000:.0f} ms a transaction)")
    assert len(times) >= 3, times
    print(f"{len(times)} reads, slowest {max(times):.2f} s (bound {bound:.2f} s); flood "
          f"answered {answered}")
