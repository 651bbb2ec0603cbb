"""scripts/run as a new user meets it: it starts everything, prints examples that work when
copied, names the service that failed, and leaves nothing behind on Ctrl+C."""
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from conftest import MODULE_DIR, SOURCE_DIR
from msp_world import config_toml, listening
from sim.fc_sim import FcSim

RUN = os.path.join(SOURCE_DIR, "scripts", "run")
BUILD = os.path.dirname(MODULE_DIR)


class Launcher:
    def __init__(self, cwd):
        self.proc = subprocess.Popen([RUN, BUILD], cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            with self.changed:
                self.lines.append(raw.decode().rstrip("\n"))
                self.changed.notify_all()

    def text(self):
        with self.changed:
            return "\n".join(self.lines)

    def wait_for(self, part, timeout=120):
        """Waits for a line that holds part; "EOF" waits for the last line of the examples."""
        def seen(line):
            return line == part if part == "EOF" else part in line
        deadline = time.monotonic() + timeout
        with self.changed:
            while not any(seen(line) for line in self.lines):
                if self.proc.poll() is not None and not self.reader.is_alive():
                    return False
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(min(left, 0.2))
            return True

    def children(self):
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True)
        return [int(pid) for pid in out.stdout.split()]

    def finish(self, timeout=60):
        code = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def launch(tmp_path):
    started = []

    def start(toml=None):
        if toml is not None:
            (tmp_path / "config.toml").write_text(toml)
        launcher = Launcher(tmp_path)
        started.append(launcher)
        return launcher

    yield start
    for launcher in started:
        launcher.kill()


def gone(pids):
    return all(not os.path.exists(f"/proc/{pid}") for pid in pids)


def examples(text):
    """The printed shell examples: each curl line, and the Python snippet as one script."""
    lines = text.splitlines()
    curls = [line.strip() for line in lines if line.strip().startswith("curl ")]
    start = next(i for i, line in enumerate(lines) if "PYTHONPATH=" in line)
    end = next(i for i in range(start, len(lines)) if lines[i].strip() == "EOF")
    snippet = "\n".join([lines[start].strip()] + lines[start + 1:end + 1]) + "\n"
    return curls, snippet


def stop_and_check(launcher):
    children = launcher.children()
    assert children
    launcher.proc.send_signal(signal.SIGINT)
    assert launcher.finish() == 0, launcher.text()
    assert "run: stopped" in launcher.text()
    assert gone(children), [pid for pid in children if os.path.exists(f"/proc/{pid}")]


def test_fresh_start_prints_examples_that_work_and_ctrl_c_leaves_nothing(launch):
    launcher = launch()
    assert launcher.wait_for("EOF"), launcher.text()
    text = launcher.text()
    for address in ("[::1]:50060", "[::1]:50059", "[::1]:50051", "[::1]:50061", "[::1]:50052",
                    "[::1]:50053"):
        assert address in text
    assert "tcp 127.0.0.1:5760 (flight-controller simulator started here" in text

    curls, snippet = examples(text)
    assert len(curls) == 3
    answers = [json.loads(subprocess.run(["bash", "-c", curl], capture_output=True, timeout=30,
                                         check=True).stdout) for curl in curls]
    # The simulator's attitude, the head command, then a DXL read of device 1.
    assert answers[0] == {"pitch": 0, "roll": 0, "yaw": 90}
    assert answers[1] == {}
    assert set(answers[2]) == {"x", "y"}
    grpc_answer = subprocess.run(["bash", "-c", snippet], capture_output=True, text=True,
                                 timeout=60, cwd="/")
    assert grpc_answer.returncode == 0, grpc_answer.stderr
    assert grpc_answer.stdout.split() == ["yaw:", "45"]  # the head command took effect
    stop_and_check(launcher)


def test_a_serial_link_is_used_and_no_simulator_started(launch):
    with FcSim() as sim:
        path = sim.start_pty()
        launcher = launch(config_toml(transport="serial", serial_port=path))
        assert launcher.wait_for("EOF"), launcher.text()
        assert f"flight controller: serial {path} at 115200 baud" in launcher.text()
        assert "simulator started here" not in launcher.text()
        assert any(f.code == 108 for _, f in sim.frames)  # the launcher's own check reached it
        stop_and_check(launcher)


def test_a_listening_loopback_controller_is_used_and_no_simulator_started(launch):
    with FcSim() as sim:
        port = sim.start_tcp("127.0.0.1")
        launcher = launch(config_toml(port))
        assert launcher.wait_for("EOF"), launcher.text()
        assert f"flight controller: tcp 127.0.0.1:{port}\n" in launcher.text() + "\n"
        assert sim.accepted >= 1 and any(f.code == 108 for _, f in sim.frames)
        stop_and_check(launcher)


def test_a_service_that_cannot_start_is_named_with_its_own_error(launch, tmp_path):
    not_a_tty = tmp_path / "not-a-tty"
    not_a_tty.write_text("")
    launcher = launch(config_toml(transport="serial", serial_port=str(not_a_tty)))
    assert launcher.finish(timeout=120) == 1, launcher.text()
    text = launcher.text()
    failed = [line for line in text.splitlines() if line.startswith("run: msp failed to start: ")]
    assert len(failed) == 1, text
    assert " ERROR    MSP ошибка Inappropriate ioctl for device" in failed[0], failed
    assert "run: everything that was started is stopped" in text
    assert "EOF" not in text


@pytest.mark.parametrize("msp, refusal", [
    ({"sim_port": 70000}, "config.toml: msp.port = 70000 is not a TCP port"),
    ({"sim_port": 0}, "config.toml: msp.port = 0 is not a TCP port"),
    ({"sim_port": -1}, "config.toml: msp.port = -1 is not a TCP port"),
    ({"transport": "serial", "serial_port": "/nonexistent/ttyVEK0"},
     'config.toml: msp.serial_port = "/nonexistent/ttyVEK0": No such file or directory'),
])
def test_values_that_cannot_work_are_refused_before_the_link_starts(launch, msp, refusal):
    launcher = launch(config_toml(**msp))
    assert launcher.finish(timeout=120) == 1, launcher.text()
    lines = launcher.text().splitlines()
    assert f"run: {refusal}" in lines, lines
    assert "run: everything that was started is stopped" in lines
    # Neither the simulator nor the MSP service was started, so neither said anything.
    assert not any(line.startswith(("sim ", "msp ")) for line in lines), lines
    assert "Traceback (most recent call last):" not in lines


def test_a_service_killed_by_a_signal_is_reported_with_the_signal(launch):
    # The MSP service first logs a link error, then is killed: the signal is the cause.
    with FcSim() as sim:
        port = sim.start_tcp("127.0.0.1")
        launcher = launch(config_toml(port))
        assert launcher.wait_for("EOF"), launcher.text()
        sim.inject(108, "silent")
        subprocess.run(["curl", "-s", "-m", "30", "http://[::1]:50061/vek-api/gateway/msp/attitude"],
                       capture_output=True, timeout=60)
        assert launcher.wait_for("Oшибка передачи GET 108"), launcher.text()
        msp = next(pid for pid in launcher.children()
                   if b"msp_runtime" in open(f"/proc/{pid}/cmdline", "rb").read())
        os.kill(msp, signal.SIGKILL)
        assert launcher.finish(timeout=120) == 1, launcher.text()
    lines = launcher.text().splitlines()
    assert "run: msp ended: killed by SIGKILL; stopping everything" in lines, lines
    assert "run: ended badly: msp (killed by SIGKILL)" in lines, lines


def test_a_taken_port_is_named(launch):
    import socket
    with socket.socket(socket.AF_INET6) as taken:
        taken.bind(("::1", 50061))
        taken.listen()
        launcher = launch()
        assert launcher.finish(timeout=60) == 1
    assert "run: gateway failed to start: [::1]:50061 is already in use" in launcher.text()


def test_ctrl_c_during_start_up_stops_what_was_started(launch):
    launcher = launch()
    deadline = time.monotonic() + 60
    while len(launcher.children()) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    children = launcher.children()
    assert len(children) >= 2, launcher.text()
    launcher.proc.send_signal(signal.SIGINT)
    code = launcher.finish()
    assert code == 130 or "EOF" in launcher.text(), launcher.text()
    assert gone(children)
    assert not any(listening(port) for port in (50060, 50059, 50051, 50052, 50053, 50061))
    assert not listening(5760, "127.0.0.1")


def test_children_end_when_the_launcher_is_killed(launch):
    launcher = launch()
    assert launcher.wait_for("EOF"), launcher.text()
    children = launcher.children()
    assert len(children) == 7  # observer, config, sim, msp, nav, vision, gateway
    launcher.proc.kill()  # no chance to stop anything itself
    launcher.finish()
    deadline = time.monotonic() + 30
    while not gone(children) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert gone(children), [open(f"/proc/{pid}/cmdline").read() for pid in children
                            if os.path.exists(f"/proc/{pid}")]
