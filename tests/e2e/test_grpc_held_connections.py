"""Connections that hold a place on a gRPC port and do nothing useful (silent, the HTTP/2
preface alone, a preface trickled a byte at a time): a client that comes after them is served as
one was before them (flood_check.Served), and the services start beside them. The figures are
printed (pytest -s)."""
import time

import grpc
import pytest

from flood_check import Served, machine_slowdown, wait_until
from grpc_clients import (OBSERVER, SERVICES, new_client_calls, raise_file_limit,  # noqa: F401
                          services)
from h2_floods import HeldConnections
from msp_world import CONFIG_PORT, OBSERVER_PORT, World, lfield


def pairs(results):
    return [(seconds, code == grpc.StatusCode.OK) for seconds, code in results]


@pytest.mark.parametrize("mode", ["silent", "preface", "trickle"])
@pytest.mark.parametrize("count", [64, 1000])
def test_held_connections_lock_no_new_client_out(services, mode, count):
    """`count` connections held to every gRPC port: a client that comes after them gets its
    calls answered on each as one before them did."""
    baselines = {}
    for port, (path, request) in SERVICES.items():
        new_client_calls(port, path, request)  # the service warmed
        baselines[port] = new_client_calls(port, path, request) + new_client_calls(port, path, request)
    slowdown = machine_slowdown()
    holds = [HeldConnections(port, count, mode) for port in SERVICES]
    try:
        wait_until(lambda: all(h.opened >= count for h in holds), "the connections to be held")
        for port, (path, request) in SERVICES.items():
            served = Served("a new client's calls", pairs(baselines[port]),
                            pairs(new_client_calls(port, path, request)), slowdown)
            print(f"\n{count} {mode} connections on {port}: {served.text()}")
            assert not served.faults(), (port, served.text(), served.faults())
    finally:
        for h in holds:
            h.close()


def test_start_up_beside_held_connections(tmp_path):
    """Connections held to each port as soon as it listens: the services start all the same and
    the MSP service is reported ready."""
    raise_file_limit()
    world = World(tmp_path)
    holds = []
    try:
        port = world.start_sim().start_tcp("127.0.0.1")
        began = time.monotonic()
        world.start_observer()
        holds.append(HeldConnections(OBSERVER_PORT, 200, "preface"))
        world.start_config(f'[logger]\nlog_level = "info"\n'
                           f'[msp]\ntransport = "tcp"\nip = "127.0.0.1"\nport = {port}\n')
        holds.append(HeldConnections(CONFIG_PORT, 200, "silent"))
        world.start_msp()
        with grpc.insecure_channel(f"[::1]:{OBSERVER_PORT}") as channel:
            ready = channel.unary_unary(OBSERVER + "WaitForService")(lfield(1, "msp"), timeout=60)
        print(f"\nready {time.monotonic() - began:.2f} s after the start, beside "
              f"{sum(h.held() for h in holds)} held connections")
        assert ready == b"\x08\x01"
        assert world.msp.proc.poll() is None and world.config.proc.poll() is None
    finally:
        for h in holds:
            h.close()
        world.stop()
