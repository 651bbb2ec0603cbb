"""DXL calls over a flight controller that stalls, stops or is gone: every DXL call is answered
within 5 s while several clients share the bus through a stall, a DXL write is answered by the
system before its caller's deadline (never left to gRPC's DEADLINE_EXCEEDED), and no write
answered as never forwarded ("DXL read failed") ever reaches the bus; one that may have gone
out is answered "Команда отправлена, подтверждения нет: может быть выполнена". On a busy machine
only as many writes as a baseline of round trips measured beside them says may be left to gRPC's
deadline (see deadline_judge)."""
import collections
import struct
import threading
import time

import grpc
import pytest

from deadline_judge import Delivery
from msp_world import MSP_PORT, vfield
from test_msp_link_faults import ok, service_over, settle

DXL = "/vek.dxl.DxlService/"
READ_TILT = DXL + "ReadTiltSensor"
WRITE_BUZZER = DXL + "WriteBuzzer"
CLIENTS = 6
STALL = 12.0  # seconds
BOUND = 5.0   # seconds: every DXL call issued during the stall is answered within it


def buzzer(device, frequency):
    """A WriteBuzzerRequest: each write its own frequency, so that the bus tells which acted."""
    return vfield(1, device) + vfield(2, frequency) + vfield(3, 1)


def written_tones(sim):
    """(device, frequency) of every buzzer write the flight controller forwarded to the bus."""
    tones = set()
    with sim._lock:
        for _, code, payload in sim.applied:
            # FF FF id length instruction register frequency(2) power checksum
            if code == 0x3000 and len(payload) == 10 and payload[4] == 3 and payload[5] == 0x1A:
                tones.add((payload[2], struct.unpack("<H", payload[6:8])[0]))
    return tones


def own_channel():
    """A channel on a connection of its own: for the bus, a client of its own."""
    return grpc.insecure_channel(f"[::1]:{MSP_PORT}",
                                 options=[("grpc.use_local_subchannel_pool", 1)])


def answer_of(call, request, timeout):
    try:
        return call(request, timeout=timeout)
    except grpc.RpcError as error:
        return error.code(), error.details()


# Deadlines of the writes, in turn, in seconds.
DEADLINES = [0.2, 0.3, 1.0, 2.0]


class Client(threading.Thread):
    """One client of its own connection, reading its device and writing its buzzer in turn
    until stopped, each write with the next of DEADLINES: each call's (what, issued, answered,
    answer)."""

    def __init__(self, device):
        super().__init__(daemon=True)
        self.device, self.channel = device, own_channel()
        self.read = self.channel.unary_unary(READ_TILT)
        self.write = self.channel.unary_unary(WRITE_BUZZER)
        self.calls, self.stop, self.frequency = [], threading.Event(), 0

    def run(self):
        while not self.stop.is_set():
            self.frequency += 1
            deadline = DEADLINES[self.frequency % len(DEADLINES)]
            for what, call, request, timeout in (
                    ("read", self.read, vfield(1, self.device), 10),
                    (("write", self.frequency), self.write, buzzer(self.device, self.frequency),
                     deadline)):
                issued = time.monotonic()
                answer = answer_of(call, request, timeout)
                self.calls.append((what, issued, time.monotonic(), answer))

    def end(self):
        self.stop.set()
        self.join(timeout=60)
        self.channel.close()


# A write's answer when its instruction was never forwarded. The unconfirmed text says it may
# have been; the device's own answers (an error byte, an empty status) say it was.
NEVER_FORWARDED = (grpc.StatusCode.INTERNAL, "DXL read failed")


def check_writes(sim, calls_by_device):
    """A write answered OK reached the bus; one answered as never forwarded never did."""
    tones = written_tones(sim)
    for device, calls in calls_by_device.items():
        for what, _, _, answer in calls:
            if not isinstance(what, tuple):
                continue
            tone = (device, what[1])
            if ok(answer):
                assert tone in tones, (tone, answer)
            elif answer == NEVER_FORWARDED:
                assert tone not in tones, (tone, answer)


@pytest.mark.parametrize("link", ["tcp", "serial"])
def test_dxl_clients_sharing_the_bus_through_a_stall_are_each_answered_within_5s(tmp_path, link):
    with service_over(tmp_path, link, dxl_ids=tuple(range(1, CLIENTS + 1))) as (sim, peer):
        clients = [Client(device) for device in range(1, CLIENTS + 1)]
        delivery = Delivery(MSP_PORT).start()
        for client in clients:
            client.start()
        try:
            assert sim.wait_for(lambda s: sum(1 for _, f in s.frames if f.code == 0x3000)
                                >= 4 * CLIENTS, timeout=60), "the clients never reached the bus"
            stall_start = time.monotonic()
            sim.stall(STALL)
            stall_end = stall_start + STALL
            time.sleep(STALL + 2)  # the clients call through the stall and after it
        finally:
            for client in clients:
                client.end()
            delivery.stop()
        settle(sim, peer, link)
        during = [(client.device, what, answered - issued, answer)
                  for client in clients for what, issued, answered, answer in client.calls
                  if stall_start <= issued <= stall_end]
        slowest = sorted(during, key=lambda c: -c[2])[:5]
        print(f"{link}: {len(during)} DXL calls issued during the stall, slowest "
              f"{[(d, w, round(t, 2), a if not ok(a) else 'OK') for d, w, t, a in slowest]}")
        answers = collections.Counter("OK" if ok(a) else a[1] for _, _, _, a in during)
        print(f"{link}: answers during the stall: {dict(answers)}")
        assert len(during) >= CLIENTS
        late = [(d, w, round(t, 2)) for d, w, t, _ in during if t > BOUND]
        assert not late, f"DXL calls answered after {BOUND} s in a stall: {late}"
        # No write is left to gRPC's deadline, during the stall or around it, but those the
        # machine alone was too busy to answer in time.
        writes = [(client.device, what, round(answered - issued, 2), answer)
                  for client in clients for what, issued, answered, answer in client.calls
                  if isinstance(what, tuple)]
        timed_out = [(d, w, t) for d, w, t, a in writes
                     if not ok(a) and a[0] == grpc.StatusCode.DEADLINE_EXCEEDED]
        print(f"{link}: {len(writes)} writes, {len(timed_out)} left to gRPC's deadline; "
              f"{delivery.summary()}")
        assert len(timed_out) <= delivery.allowed(len(writes)), \
            f"writes left to gRPC's deadline: {timed_out}"
        check_writes(sim, {client.device: client.calls for client in clients})
        # The bus serves again.
        assert ok(peer.call(READ_TILT, vfield(1, 1), timeout=10))



@pytest.mark.parametrize("state", ["stopped", "absent"])
def test_dxl_writes_are_answered_by_the_system_before_their_deadline(tmp_path, state):
    """Against a flight controller that is stopped (frozen: nothing read or answered) or gone
    (nothing listens), a write with a short deadline hears from the system what became of it."""
    with service_over(tmp_path, "tcp") as (sim, peer):
        assert ok(peer.call(READ_TILT, vfield(1, 1), timeout=10))
        if state == "stopped":
            sim.stall(600)
        else:
            sim.stop()
        write = peer.method(WRITE_BUZZER)
        calls, frequency = [], 0
        with Delivery(MSP_PORT) as delivery:
            for deadline in DEADLINES * 3:
                frequency += 1
                issued = time.monotonic()
                answer = answer_of(write, buzzer(1, frequency), deadline)
                calls.append((("write", frequency), issued, time.monotonic(), answer))
        print(state, [(round(a - i, 2), c[1] if not ok(c) else "OK") for _, i, a, c in calls],
              delivery.summary())
        timed_out = [(what[1], answer) for what, _, _, answer in calls
                     if not ok(answer) and answer[0] == grpc.StatusCode.DEADLINE_EXCEEDED]
        assert len(timed_out) <= delivery.allowed(len(calls)), \
            f"writes left to gRPC's deadline: {timed_out}"
        if state == "stopped":
            sim.stall(0)
            settle(sim, peer, "tcp")
            check_writes(sim, {1: calls})
