"""A flight controller killed and restarted beside a SET loop: a name SET answered OK was read by
the flight controller before it died, so every name read issued after that answer shows the
SET's name or a later one (the simulator keeps, across the restart, the state it had when it was
killed, as a firmware that saves its settings would); never an older one. The flight controller
serves one frame per 10 ms, as a board does, and dies as a killed process does: what it had not
read is lost, and its connections are reset."""
import copy
import random
import socket
import struct
import threading
import time

import pytest

from msp_world import MSP, lfield
from sim.fc_sim import FcSim
from test_msp_link_faults import fields, ok, service_over
from test_msp_link_recovery import wait_until

KILLS = 20
PASS = 0.01  # seconds: one frame handled per pass


class Restartable:
    """The simulator of a test, killed and started again on the same port."""

    def __init__(self, sim):
        self.sim, self.port, self.kills = sim, sim.port, []

    def kill_and_restart(self, down):
        """Kills the simulator at once (from now on it acts on nothing and answers nothing; its
        connections close), then starts a new one `down` seconds later with the state the old
        one had when it died."""
        old = self.sim
        with old._lock:
            old._answer = lambda frame, read_at=None: []  # dead: reads, acts on and answers nothing
            state = copy.deepcopy(old.state)
            killed = time.monotonic()
            connections = list(old._connections)
        for conn in connections:
            try:  # closed with bytes unread: reset, as the kernel does for a killed process
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        old.stop()
        time.sleep(down)
        new = FcSim(pass_interval=PASS)
        new.state = state
        for _ in range(100):
            try:
                new.start_tcp("127.0.0.1", self.port)
                break
            except OSError:  # the old listener's port is not free yet
                time.sleep(0.05)
        else:
            raise AssertionError(f"port {self.port} never came free")
        self.sim = new
        self.kills.append((killed, time.monotonic()))

    def stop(self):
        self.sim.stop()


def name_of(answer):
    """The tag of a name read's answer, or None for a name no SET of the test gave."""
    name = fields(answer).get(1, b"").decode(errors="replace")
    return int(name) if name.isdigit() else None


@pytest.mark.parametrize("down", [0.0, 0.1])
def test_a_read_after_an_ok_set_shows_it_across_kills(tmp_path, down):
    with service_over(tmp_path, "tcp", pass_interval=PASS) as (first, peer):
        assert wait_until(lambda: ok(peer.call(MSP + "GetName", timeout=10)), 60)
        sim = Restartable(first)
        lock = threading.Lock()
        confirmed = [0]  # the highest tag answered OK so far
        stale, stop = [], threading.Event()
        sets = {"ok": 0, "failed": 0}

        def read(by):
            """A name read issued now: it must show a tag at least as high as the highest one
            answered OK before it was issued."""
            with lock:
                floor = confirmed[0]
            issued = time.monotonic()
            answer = peer.call(MSP + "GetName", timeout=2)
            if ok(answer):
                tag = name_of(answer)
                if floor and (tag is None or tag < floor):
                    stale.append((by, floor, tag, round(issued, 3), round(time.monotonic(), 3)))

        def setter():
            tag = 0
            while not stop.is_set():
                tag += 1
                answer = peer.call(MSP + "SetNameCmd", lfield(1, f"{tag:06d}"), timeout=2)
                if ok(answer):
                    with lock:
                        confirmed[0] = max(confirmed[0], tag)
                    sets["ok"] += 1
                    read("setter")
                else:
                    sets["failed"] += 1

        def reader():
            while not stop.is_set():
                read("reader")

        threads = [threading.Thread(target=setter, daemon=True)] + [
            threading.Thread(target=reader, daemon=True) for _ in range(2)]
        for t in threads:
            t.start()
        try:
            rng = random.Random(48)
            for _ in range(KILLS):
                before = sets["ok"]
                # Killed at a moment of its own within the loop's work, once SETs go through.
                assert wait_until(lambda: sets["ok"] >= before + 3, 60), "no SET answered OK"
                time.sleep(rng.uniform(0, 0.05))
                sim.kill_and_restart(down)
            assert wait_until(lambda: sets["ok"] >= before + 3, 60), "no SET answered OK"
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=30)
            sim.stop()
        print(f"down {down}: {sets} over {len(sim.kills)} kills; stale reads {stale[:5]}")
        assert stale == [], f"reads older than a SET answered OK before them: {stale[:10]}"
