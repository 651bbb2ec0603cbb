"""DXL calls of several clients through a flight controller that stalls for a long while: no call
waits past 5 s for the bus or for the others. Every transaction that waits for the bus when a
step finds the link stalled fails at once, also one that arrived during the stall; the next to
arrive tries the link again, and a scan ends at a ping that finds it stalled."""
import collections
import threading
import time

import grpc
import pytest

from msp_world import MSP, vfield
from test_dxl_link_faults import READ_TILT, WRITE_BUZZER, DXL, buzzer, own_channel, answer_of
from test_msp_link_faults import ok, service_over, settle

SCAN = DXL + "Scan"
CLIENTS = 6
BOUND = 5.0       # seconds: the longest any DXL call may take in a stall
DEADLINE = 30.0   # the callers' own deadline, far past the bound
BASELINE = 3.0    # seconds of calls before the stall, to see how slow the machine is now


class Client(threading.Thread):
    """One client on its own connection, calling in turn until stopped: a read of its device,
    a write to it, and a scan of a few ids, each with a deadline far past the bound (or the
    given calls instead). Each call's (method, issued, answered, answer)."""

    def __init__(self, device, methods=None):
        super().__init__(daemon=True)
        self.device, self.channel = device, own_channel()
        self.methods = methods or [(READ_TILT, vfield(1, device)),
                                   (WRITE_BUZZER, None),
                                   (SCAN, vfield(1, device) + vfield(2, device + 8))]
        self.calls, self.stop, self.frequency = [], threading.Event(), 0

    def run(self):
        while not self.stop.is_set():
            for path, request in self.methods:
                if request is None:
                    self.frequency += 1
                    request = buzzer(self.device, self.frequency)
                call = self.channel.unary_unary(path)
                issued = time.monotonic()
                answer = answer_of(call, request, DEADLINE)
                self.calls.append((path, issued, time.monotonic(), answer))

    def end(self):
        self.stop.set()
        self.join(timeout=2 * DEADLINE)
        self.channel.close()


@pytest.mark.parametrize("stall", [12.0, 20.0])
@pytest.mark.parametrize("link", ["tcp", "serial"])
def test_every_dxl_call_is_answered_within_5s_in_a_stall(tmp_path, link, stall):
    with service_over(tmp_path, link, dxl_ids=tuple(range(1, CLIENTS + 9))) as (sim, peer):
        clients = [Client(device) for device in range(1, CLIENTS + 1)]
        # Beside them the flight controller's own commands, which wait for their confirmation
        # as long as their callers let them.
        commands = Client(0, [(MSP + "SetHeadCmd", vfield(1, 90))])
        for client in clients + [commands]:
            client.start()
        try:
            assert sim.wait_for(lambda s: sum(1 for _, f in s.frames if f.code == 0x3000)
                                >= 4 * CLIENTS, timeout=60), "the clients never reached the bus"
            baseline_start = time.monotonic()
            time.sleep(BASELINE)  # the clients call meanwhile
            stall_start = time.monotonic()
            sim.stall(stall)
            stall_end = stall_start + stall
            time.sleep(stall + BOUND + 3)  # the clients call through the stall and after it
        finally:
            for client in clients + [commands]:
                client.end()
        settle(sim, peer, link)

        calls = [(client.device, path.rsplit("/", 1)[1], issued, answered, answer)
                 for client in clients for path, issued, answered, answer in client.calls]
        # The calls no stall touched: before it, and once the bus serves again after it.
        baseline = [answered - issued for _, _, issued, answered, _ in calls
                    if baseline_start <= issued and answered < stall_start
                    or issued > stall_end + BOUND]
        assert baseline, "no call answered before the stall"
        # The machine's own slowness comes on top, as the calls without a stall saw it: a call in
        # a stall waits through about two steps of the link, a call without one through one.
        limit = BOUND + 2 * max(baseline)
        # Every call that waited at some time while the flight controller was stalled.
        through = [c for c in calls if c[2] <= stall_end and c[3] >= stall_start]
        slowest = sorted(through, key=lambda c: c[2] - c[3])[:5]
        answers = collections.Counter("OK" if ok(a) else a[1] for *_, a in through)
        print(f"{link}, {stall} s stall: baseline {len(baseline)} calls, slowest "
              f"{max(baseline):.2f} s; {len(through)} calls through the stall, slowest "
              f"{[(d, m, round(a - i, 2)) for d, m, i, a, _ in slowest]}; answers {dict(answers)}")
        assert len(through) >= CLIENTS
        late = [(d, m, round(i - stall_start, 2), round(a - i, 2), ans if not ok(ans) else "OK")
                for d, m, i, a, ans in through if a - i > limit]
        assert not late, f"DXL calls answered after {limit:.2f} s in a stall: {late}"
        # None was left to the caller's own deadline.
        timed_out = [(d, m) for d, m, _, _, a in calls
                     if not ok(a) and a[0] == grpc.StatusCode.DEADLINE_EXCEEDED]
        assert not timed_out, timed_out
        # The bus serves again.
        assert ok(peer.call(READ_TILT, vfield(1, 1), timeout=10))
