"""The MSP process's start-up and shut-down against a recording stand-in observer, the
configuration service and the simulator: the order of its calls, its log lines, and how it
fails and stops."""
import signal
import socket

import pytest

from conftest import CTRL_C_LINE
from msp_world import (MSP, MSP_PORT, World, config_toml, free_port, lfield, popen_python,
                       vfield)

BOARD_INFO = (lfield(1, "TZW9") + vfield(3, 2) + vfield(5, 10) + lfield(6, "VEKSIMF722"))


@pytest.fixture
def world(tmp_path):
    w = World(tmp_path)
    try:
        yield w
    finally:
        w.stop()


def test_start_up_order_and_log_lines(world):
    sim = world.start_sim()
    world.start_observer_stub()
    sim_port = sim.start_tcp("127.0.0.1")
    world.start_config(config_toml(sim_port))
    world.start_msp()
    world.wait_msp_ready()

    # The board read is the first frame on the wire.
    assert [(f.version, f.code) for _, f in sim.frames][:1] == [(1, 4)]
    # The board the simulator named reached the observer through the preset switch, and the
    # MSP server was listening by the time it reported ready.
    assert world.msp_calls() == [("WaitForService", "msp"), ("NotifyDroneSelected", "TZW9"),
                                 ("NotifyReady", "msp")]
    assert world.ready_saw_listener == [True]
    assert world.peer().call(MSP + "GetBoardInfo") == BOARD_INFO

    code, out, err = world.msp.interrupt()
    assert (code, out) == (0, "interrupted\n")
    assert err.endswith(CTRL_C_LINE)
    lines = [
        " DEBUG    MSP Service allowed to start by Observer\n",
        f" INFO     Выбрана конфигурация передатчика - tcp (адрес: 127.0.0.1:{sim_port})\n",
        " DEBUG    MSP Daemon started\n",
        " DEBUG    Попытка получения данных о плате\n",
        ' DEBUG    BoardInfo {\n    board_identifier: "TZW9",\n    hardware_revision: 0,\n'
        '    osd_support: 2,\n    comm_capabilities: 0,\n    target_name_length: 10,\n'
        '    target_name: "VEKSIMF722",\n}\n',
        " DEBUG    Detected drone board: TZW9\n",
        " DEBUG    MSP gRPC server listening on [::1]:50051\n",
        " DEBUG    MSP service ready, notify Observer\n",
    ]
    at = [err.find(line) for line in lines]
    assert -1 not in at, err
    assert at == sorted(at), err
    # Ctrl+C writes no closing lines of the run, and leaves the link closed.
    assert "MSP daemon stopped" not in err and "сервер остановлен" not in err
    assert sim.wait_for(lambda s: not s._connections)


def test_a_short_target_name_still_starts_the_service(world):
    sim = world.start_sim(target_name="F722")  # a 13-byte board reply
    world.start_observer_stub()
    world.start_config(config_toml(sim.start_tcp("127.0.0.1")))
    world.start_msp()
    world.wait_msp_ready()
    assert world.peer().call(MSP + "GetBoardInfo") == (
        lfield(1, "TZW9") + vfield(3, 2) + vfield(5, 4) + lfield(6, "F722"))


def test_no_flight_controller_reports_failed_once(world):
    world.start_observer_stub()
    port = free_port()
    world.start_config(config_toml(port))
    code, out, err = world.start_msp().wait(timeout=60)
    text = f"MSP ошибка Не удалось установить подключение по адресу (127.0.0.1:{port}) за 3 попытки"
    assert (code, out) == (0, f"RuntimeError '{text}'\n")
    assert f" ERROR    {text}\n" in err
    assert world.msp_calls() == [("WaitForService", "msp"), ("NotifyFailed", "msp")]


def test_a_taken_msp_port_reports_failed_and_never_ready(world):
    sim = world.start_sim()
    world.start_observer_stub()
    world.start_config(config_toml(sim.start_tcp("127.0.0.1")))
    with socket.socket(socket.AF_INET6) as taken:
        taken.bind(("::1", MSP_PORT))
        taken.listen()
        code, out, err = world.start_msp().wait(timeout=60)
    assert (code, out) == (0, "RuntimeError 'MSP ошибка transport error'\n")
    assert world.msp_calls() == [("WaitForService", "msp"), ("NotifyDroneSelected", "TZW9"),
                                 ("NotifyFailed", "msp")]
    assert " DEBUG    MSP daemon stopped\n" in err
    assert "MSP gRPC server listening" not in err
    assert sim.wait_for(lambda s: not s._connections)


# Runs msp_runtime twice in one process; after each Ctrl+C it prints how many of its file
# descriptors still lead to the serial device.
TWICE = """
import os, sys
import vek_api_core
path = sys.argv[1]
def link_fds():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink("/proc/self/fd/" + fd) == path
        except OSError:
            pass
    return n
for _ in range(2):
    try:
        vek_api_core.msp_runtime()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", link_fds(), flush=True)
"""


def test_serial_link_and_a_second_run_after_ctrl_c(world):
    sim = world.start_sim()
    path = sim.start_pty()
    world.start_observer_stub()
    world.start_config(config_toml(transport="serial", serial_port=path))
    proc = popen_python(TWICE, [path], world.workdir)
    try:
        for run in (1, 2):
            world.wait_msp_ready(count=run)
            peer = world.peer()
            assert peer.call(MSP + "GetBoardInfo") == BOARD_INFO
            assert peer.call(MSP + "SetHeadCmd", vfield(1, 300)) == b""
            assert peer.call(MSP + "GetAttitude") == vfield(3, 300)
            peer.close()
            sim.state.attitude = [0, 0, 90]
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    # Each run had closed the link by the time it returned.
    assert out.decode() == "interrupted 0\ninterrupted 0\n"
    err = err.decode()
    line = f" INFO     Выбрана конфигурация передатчика - serial (адрес: {path}, скорость: 115200)\n"
    assert err.count(line) == 2, err
    assert world.msp_calls() == [("WaitForService", "msp"), ("NotifyDroneSelected", "TZW9"),
                                 ("NotifyReady", "msp")] * 2
