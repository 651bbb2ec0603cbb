"""A client that keeps its channel to the MSP service alive with pings while idle, as the
gateway does, is never sent away for pinging, however often."""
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

        # Every second, and every six seconds (the gateway pings every seven), while idle for
        # three of the slower pings and more: neither client is sent away. A gRPC server with
        # the default ping policy would have sent both away by now.
        channels = [watched_channel(every) for every in (1000, 6000)]
        calls = [channel.unary_unary(MSP + "GetAttitude") for channel, _ in channels]
        for call in calls:
            assert call(b"", timeout=10) is not None
        time.sleep(20)
        for (channel, states), call in zip(channels, calls):
            assert not left_ready(states), states
            assert call(b"", timeout=10) is not None
            assert not left_ready(states), states
            channel.close()
    finally:
        world.stop()
