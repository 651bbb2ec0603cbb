"""A client that keeps its channel to the MSP service alive with pings while idle, as the
gateway does, is never sent away for pinging too often."""
import threading
import time

import grpc

from msp_world import MSP, World, config_toml


def watched_channel(ping_every_ms):
    """A channel pinging while idle, and the connectivity states it passes through."""
    channel = grpc.insecure_channel("[::1]:50051", options=[
        ("grpc.keepalive_time_ms", ping_every_ms),
        ("grpc.keepalive_timeout_ms", 5000),
        ("grpc.keepalive_permit_without_calls", 1),
        ("grpc.http2.max_pings_without_data", 0),
        ("grpc.http2.min_time_between_pings_ms", ping_every_ms),
    ])
    states = []
    lock = threading.Lock()

    def seen(state):
        with lock:
            states.append(state)

    channel.subscribe(seen, try_to_connect=True)
    return channel, states


def left_ready(states):
    """Whether the channel fell from READY (a GOAWAY sends it back to IDLE)."""
    ready = False
    for state in list(states):
        if state == grpc.ChannelConnectivity.READY:
            ready = True
        elif ready:
            return True
    return False


def test_idle_pings_are_accepted(tmp_path):
    world = World(tmp_path)
    try:
        sim = world.start_sim()
        world.start_observer_stub()
        world.start_config(config_toml(sim.start_tcp("127.0.0.1")))
        world.start_msp()
        world.wait_msp_ready()

        # Pinging every second is more than the server permits: this client is sent away,
        # which shows the watch below sees a GOAWAY when there is one.
        eager, eager_states = watched_channel(1000)
        assert eager.unary_unary(MSP + "GetAttitude")(b"", timeout=10) is not None
        deadline = time.monotonic() + 20
        while not left_ready(eager_states) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert left_ready(eager_states), eager_states
        eager.close()

        # Every six seconds (the gateway pings every seven) while idle for three pings and
        # more: a server with the default ping policy would have sent it away by now.
        patient, patient_states = watched_channel(6000)
        call = patient.unary_unary(MSP + "GetAttitude")
        assert call(b"", timeout=10) is not None
        time.sleep(20)
        assert not left_ready(patient_states), patient_states
        assert call(b"", timeout=10) is not None
        assert not left_ready(patient_states), patient_states
        patient.close()
    finally:
        world.stop()
