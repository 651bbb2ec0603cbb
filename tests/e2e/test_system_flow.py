"""The whole system through its real processes: the start-up order the observer enforces, the
preset switch the board brings, and requests through the gateway down to the simulator's wire."""
import json
import struct
import time

from gateway_stack import h2c
from system_world import (PORTS, SERVICES, http1, listening, log_format_faults, wait_until,
                          world)  # noqa: F401  (fixture)

import config_pb2  # built beside the module
import grpc


def baudrate():
    with grpc.insecure_channel("[::1]:50059") as channel:
        get = channel.unary_unary("/vek.config.ConfigService/GetMSPConfig",
                                  request_serializer=config_pb2.GetConfigRequest.SerializeToString,
                                  response_deserializer=config_pb2.MspConfig.FromString)
        return get(config_pb2.GetConfigRequest(), timeout=10).baudrate


def test_nothing_downstream_starts_before_the_msp_service(world):
    s = world.system
    s.start_observer()
    s.wait_port("observer", PORTS["observer"], 10)
    s.start_config()
    s.wait_port("config", PORTS["config"], 10)
    # Everything that waits on the MSP service is started first, in the reverse order.
    s.start_gateway()
    s.start_stub("vision")
    s.start_stub("nav")
    time.sleep(2)
    assert not listening("::1", PORTS["gateway"])
    for name in ("gateway", "nav", "vision"):
        assert world.child(name).alive(), world.child(name).text()
    assert world.child("nav").out == [] and world.child("vision").out == []
    assert "Gateway Service allowed to start by Observer" not in world.child("gateway").text()
    assert not [f for _, f in world.sim.frames]  # nobody has talked to the flight controller

    # The MSP service releases the rest: the stand-ins report ready, then the gateway serves.
    s.start_msp()
    s.wait_ready_line("nav", "ready", 30)
    s.wait_ready_line("vision", "ready", 30)
    s.wait_gateway(30)
    msp_log = world.child("msp").text()
    assert msp_log.index("Detected drone board: TZW9") < msp_log.index("MSP service ready")
    assert world.child("gateway").text().count("Gateway Service allowed to start by Observer") == 1


def test_the_board_selects_the_preset_and_config_toml_is_read_again(tmp_path):
    from system_world import SystemWorld
    w = SystemWorld(tmp_path, board="QDV6")
    try:
        s = w.system
        s.start_observer()
        s.wait_port("observer", PORTS["observer"], 10)
        s.start_config()
        s.wait_port("config", PORTS["config"], 10)
        assert baudrate() == 115200
        toml = (tmp_path / "config.toml").read_text().replace("115200", "57600")
        (tmp_path / "config.toml").write_text(toml)
        assert baudrate() == 115200  # nothing is read again before a drone is selected
        s.start_msp()
        s.wait_port("msp", PORTS["msp"], 60)
        assert wait_until(lambda: "Выбрана конфигурация для квадрокоптера: QDV6"
                          in w.child("config").text())
        assert baudrate() == 57600
        # The selection lets the navigation stand-in through.
        s.start_stub("nav")
        s.wait_ready_line("nav", "ready", 30)
    finally:
        w.stop()


def frames_since(sim, count):
    return [f for _, f in sim.frames[count:]]


def test_reads_commands_and_dxl_reach_the_wire(world):
    world.system.start()
    sim = world.sim
    sim.state.attitude = [12, -3, 270]

    seen = len(sim.frames)
    answer = http1("GET", "/msp/attitude")
    assert (answer.status, answer.json()) == (200, {"pitch": -3, "roll": 12, "yaw": 270})
    assert [(f.version, f.direction, f.code, f.payload) for f in frames_since(sim, seen)] == [
        (1, "<", 108, b"")]

    seen = len(sim.frames)
    answer = http1("POST", "/msp/cmd/head", {"heading": 45})
    assert (answer.status, answer.json()) == (200, {})
    assert wait_until(lambda: len(sim.frames) > seen, timeout=10)
    head = frames_since(sim, seen)[0]
    assert (head.version, head.flag, head.code, head.payload) == (2, 1, 211, struct.pack("<h", 45))
    assert http1("GET", "/msp/attitude").json()["yaw"] == 45
    # The same read over h2c.
    assert json.loads(h2c("GET", "/msp/attitude").body)["yaw"] == 45

    sim.dxl_device(7).set_registers(26, bytes([5, 250]))
    world.events.clear()
    answer = http1("POST", "/dxl/read_tilt_sensor", {"id": 7})
    assert (answer.status, answer.json()) == (200, {"x": 5, "y": 250})
    # READ_DATA (2) of two bytes from register 26, forwarded to device 7 on the bus.
    assert "dxl 7 2 1a02" in world.events, world.events
    answer = http1("POST", "/dxl/read_tilt_sensor", {"id": 9})  # no such device
    assert answer.status == 500 and answer.body == b""

    for name in SERVICES:
        assert log_format_faults(world.child(name).text()) == [], name
