"""Connections opened and dropped in rounds against a gRPC port, as fast as a local program can:
the service never holds more descriptors than its connection bound and a few, gives back its
descriptors and its memory soon after the rounds, and a normal call is answered. The figures
are printed (pytest -s)."""
import os
import select
import socket
import threading
import time

import grpc
import pytest

from flood_check import rss_mib
from grpc_clients import SERVICES, services  # noqa: F401  (fixture)
from h2_floods import H2_PREFACE, SETTINGS, frame
from msp_world import CONFIG_PORT, MSP_PORT, OBSERVER_PORT

ROUNDS, PER_ROUND = 20, 2000
BOUND = 2048  # the connection bound of every gRPC server
FEW = 40  # descriptors beyond the bound: 32 connections told to make room, still closing
MEMORY_BACK = 1.2  # times the size before the rounds
# Seconds after the rounds for the descriptors and the memory to come back: 10, or on a machine
# so loaded that the rounds took long (the server's pace sets theirs), half as long as they took.
AFTER = 10.0


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return 0


class PeakDescriptors:
    """The most descriptors `pid` held while the block ran, sampled as often as it can be."""

    def __init__(self, pid):
        self.pid, self.peak = pid, descriptors(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False

    def _run(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, descriptors(self.pid))


def churn_round(port, count):
    """`count` connections opened at once; each sends the HTTP/2 preface and its settings once
    connected, and all are dropped together."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET6)
            s.setblocking(False)
            s.connect_ex(("::1", port))
            socks.append(s)
        hello = H2_PREFACE + frame(SETTINGS, 0, 0)
        poller = select.poll()
        waiting = {s.fileno(): s for s in socks}
        for fd in waiting:
            poller.register(fd, select.POLLOUT)
        deadline = time.monotonic() + 5
        while waiting and time.monotonic() < deadline:
            for fd, _ in poller.poll(100):
                try:
                    waiting[fd].send(hello)
                except OSError:
                    pass
                poller.unregister(fd)
                del waiting[fd]
    finally:
        for s in socks:
            s.close()


def call(port, path, request):
    with grpc.insecure_channel(f"[::1]:{port}",
                               options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
        return channel.unary_unary(path)(request, timeout=10)


PROCESSES = {MSP_PORT: "msp", CONFIG_PORT: "config", OBSERVER_PORT: "observer"}


@pytest.mark.parametrize("port", list(PROCESSES))
def test_rounds_of_dropped_connections(services, port):  # noqa: F811
    pid = getattr(services, PROCESSES[port]).proc.pid
    path, request = SERVICES[port]
    call(port, path, request)
    # The size the process has settled at, serving.
    time.sleep(2)
    fds_before, rss_before = descriptors(pid), rss_mib(pid)

    with PeakDescriptors(pid) as fds:
        began = time.monotonic()
        for _ in range(ROUNDS):
            churn_round(port, PER_ROUND)
        took = time.monotonic() - began
        ended = time.monotonic()
        while time.monotonic() - ended < max(AFTER, took / 2):
            if (descriptors(pid) <= fds_before + FEW
                    and rss_mib(pid) <= MEMORY_BACK * rss_before):
                break
            time.sleep(0.1)
    fds_after, rss_after = descriptors(pid), rss_mib(pid)
    print(f"\n{ROUNDS} x {PER_ROUND} connections on {port} in {took:.1f} s: descriptors "
          f"{fds_before} before, peak {fds.peak}, {fds_after} after; memory {rss_before:.1f} MiB "
          f"before, {rss_after:.1f} MiB {time.monotonic() - ended:.1f} s after")
    assert fds.peak <= fds_before + BOUND + FEW
    assert fds_after <= fds_before + FEW
    assert rss_after <= MEMORY_BACK * rss_before
    call(port, path, request)
