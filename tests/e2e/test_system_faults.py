"""The whole system when things go away: the flight controller dropping the link and coming
back while requests go on, and Ctrl+C to each process."""
import signal
import threading

from conftest import CTRL_C_LINE
from system_world import (PORTS, SERVICES, http1, listening, log_format_faults, wait_until,
                          world)  # noqa: F401  (fixture)


class Reader:
    """Reads the attitude through the gateway, one request after another, until stopped."""

    def __init__(self):
        self.statuses = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping.is_set():
            try:
                status = http1("GET", "/msp/attitude").status
            except OSError as error:  # a hang would surface here as a time-out
                status = repr(error)
            with self.lock:
                self.statuses.append(status)

    def since(self, start):
        with self.lock:
            return self.statuses[start:]

    def count(self):
        with self.lock:
            return len(self.statuses)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=60)
        assert not self.thread.is_alive()


def test_link_drops_and_comes_back_while_requests_go_on(world):
    world.system.start()
    reader = Reader()
    try:
        assert wait_until(lambda: 200 in reader.since(0))
        world.sim.stop()  # listener and link gone
        down = reader.count()
        assert wait_until(lambda: 500 in reader.since(down), timeout=60), reader.since(down)
        # A command the link cannot write is answered as failed, not as done.
        assert http1("POST", "/msp/cmd/head", {"heading": 91}).status == 500
        world.restart_sim()
        back = reader.count()
        assert wait_until(lambda: reader.since(back)[-3:] == [200] * 3, timeout=60), \
            reader.since(back)
        assert http1("POST", "/msp/cmd/head", {"heading": 92}).status == 200
        assert world.sim.wait_for(lambda s: any(f.code == 211 and f.payload == bytes([92, 0])
                                                for _, f in s.frames), timeout=20)
    finally:
        reader.stop()
    # Every request was answered: 200 while the link was up, 500 while it was down; none hung
    # or was dropped.
    assert set(reader.statuses) <= {200, 500}, set(reader.statuses)
    assert world.sim.accepted >= 1
    for name in SERVICES:
        assert world.child(name).alive(), name
    msp = world.child("msp").text()
    assert " ERROR " in msp or " WARN " in msp  # the loss was logged
    assert log_format_faults(msp) == []


def test_ctrl_c_to_each_process(world):
    world.system.start()
    assert http1("GET", "/msp/attitude").status == 200
    # Last started first, one at a time; each ends alone with status 0 and its Ctrl+C line.
    for name in ("gateway", "vision", "nav", "msp", "config", "observer"):
        child = world.child(name)
        child.proc.send_signal(signal.SIGINT)
        assert child.finish(timeout=20) == 0, (name, child.text())
        if name in SERVICES:
            text = child.text()
            assert text.endswith(CTRL_C_LINE), (name, text)
            assert log_format_faults(text) == [], name
        if name in PORTS:
            assert not listening("::1", PORTS[name]), name
        if name == "msp":
            assert world.sim.wait_for(lambda s: not s._connections)  # the link is closed
        others = [n for n, c in world.system.children.items() if n != name and c.alive()]
        assert others == list(world.system.children)[:len(others)]  # the rest still run
