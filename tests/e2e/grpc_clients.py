"""Clients of every gRPC service for the flood tests: the services started together, and a
new client's calls, each timed."""
import os
import resource
import sys
import time

import grpc
import pytest

from conftest import SOURCE_DIR, wait_for_port
from msp_world import CONFIG_PORT, MSP, MSP_PORT, OBSERVER_PORT, World, lfield

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))

ANSWERED_SHARE, WITHIN = 0.95, 2.0
NEW_CLIENT_CALLS = 20
CONFIG = "/vek.config.ConfigService/"
OBSERVER = "/vek.observer.ObserverService/"


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))


def new_client_calls(port, path, request):
    """NEW_CLIENT_CALLS calls, one after another, on a channel made now: (seconds, code) each."""
    results = []
    with grpc.insecure_channel(f"[::1]:{port}",
                               options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
        method = channel.unary_unary(path)
        for _ in range(NEW_CLIENT_CALLS):
            start = time.monotonic()
            try:
                method(request, timeout=10)
                code = grpc.StatusCode.OK
            except grpc.RpcError as error:
                code = error.code()
            results.append((time.monotonic() - start, code))
    return results


def answered_in_time(results):
    return sum(1 for seconds, code in results if code == grpc.StatusCode.OK and seconds <= WITHIN)


SERVICES = {  # port: a cheap call of its service
    MSP_PORT: (MSP + "GetAttitude", b""),
    CONFIG_PORT: (CONFIG + "GetLoggerConfig", b""),
    OBSERVER_PORT: (OBSERVER + "WaitForService", lfield(1, "config")),
}


@pytest.fixture
def services(tmp_path):
    """The observer, the configuration service and the MSP service against the simulator."""
    raise_file_limit()
    world = World(tmp_path)
    try:
        port = world.start_sim().start_tcp("127.0.0.1")
        world.start_observer()
        world.start_config(f'[logger]\nlog_level = "info"\n'
                           f'[msp]\ntransport = "tcp"\nip = "127.0.0.1"\nport = {port}\n')
        world.start_msp()
        wait_for_port(MSP_PORT, timeout=60)
        yield world
    finally:
        world.stop()
