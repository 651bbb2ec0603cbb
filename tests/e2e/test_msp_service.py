"""The MSP process end to end: observer, configuration service, simulator and msp_runtime,
checked with raw-bytes gRPC calls on [::1]:50051 and the frames the simulator received."""
import threading

import grpc
import pytest

from conftest import CTRL_C_LINE, text_field
from msp_world import (MSP, MSP_PORT, OBSERVER, World, config_toml, f32field, free_port, lfield,
                       packed, vfield)
from sim.fc_sim import READS, encode_v2
from sim.proto_messages import service

INTERNAL = grpc.StatusCode.INTERNAL
INVALID = grpc.StatusCode.INVALID_ARGUMENT

# Every read: the methods that take the empty request.
READ_METHODS = [m.name for m in service("vek.msp.MspService").methods
                if m.input_type.full_name == "vek.msp.GetDataRequest"]

BOARD_INFO = (lfield(1, "TZW9") + vfield(3, 2) + vfield(5, 10) + lfield(6, "VEKSIMF722"))


@pytest.fixture(scope="module")
def running(tmp_path_factory):
    """The whole chain with the real observer, started once for the read and command tests."""
    world = World(tmp_path_factory.mktemp("msp"))
    try:
        sim = world.start_sim()
        world.start_observer()
        world.start_config(config_toml(sim.start_tcp("127.0.0.1")))
        world.start_msp()
        observer = world.peer().__class__(world.observer, 50060)
        # Navigation is released once the MSP service is ready and a drone has been selected.
        granted = observer.call(OBSERVER + "WaitForService", text_field(1, "nav"), timeout=40)
        assert granted == b"\x08\x01", granted
        observer.close()
        peer = world.peer()
        yield world, peer
        peer.close()
    finally:
        world.stop()


def frames_since(sim, start):
    with sim._lock:
        return [f for _, f in sim.frames[start:]]


def test_every_read_answers_the_simulators_data(running):
    world, peer = running
    sim = world.sim
    assert {"GetAttitude", "GetInavFullLocalPoseV2"} <= set(READ_METHODS)
    for method in READ_METHODS:
        assert isinstance(peer.call(MSP + method), bytes), method

    sim.state.attitude = [-5, 3, 180]
    expected = {
        # plain records
        "GetAttitude": vfield(1, -5) + vfield(2, 3) + vfield(3, 180),
        "GetStatus": vfield(1, 1000) + vfield(3, 0x2F),
        "GetUID": vfield(1, 0x12345678) + vfield(2, 0x9ABCDEF0) + vfield(3, 0x0BADF00D),
        # V2 reads
        "GetSensorRangefinderV2": vfield(1, 255) + vfield(2, 1234),
        "GetSensorBarometerV2": vfield(2, 10000) + f32field(3, 101325.0) + vfield(4, 2500),
        # lists; GetRC hands the third and fourth channels over swapped
        "GetMotor": packed(1, [1000] * 8),
        "GetRC": packed(1, [1500, 1500, 1500, 1000] + [1000] * 12),
        "GetLedColors": lfield(1, b"") + b"".join(
            lfield(1, vfield(1, (i * 24) % 360) + vfield(2, 255) + vfield(3, 255)) for i in range(1, 16)),
        # texts
        "GetName": lfield(1, "VEKSIM"),
        "GetBoardInfo": BOARD_INFO,
    }
    for method, reply in expected.items():
        assert peer.call(MSP + method) == reply, method

    # Invalid UTF-8 in a text is replaced, not refused.
    sim.set_reply(10, b"A\xffB")
    try:
        assert peer.call(MSP + "GetName") == lfield(1, "A\ufffdB")
    finally:
        sim.clear_reply(10)


@pytest.mark.parametrize("code, method, cut, text", [
    (108, "GetAttitude", 1, "Invalid attitude data length"),
    (0x1F01, "GetSensorRangefinderV2", 1, "Invalid sensor rangefinder data length"),
    (46, "GetLedColors", 1, "Invalid led colors data length"),
    (4, "GetBoardInfo", 1, "target_name_length exceeds data"),
    (4, "GetBoardInfo", 11, "Invalid board info data length"),
])
def test_a_reply_too_short_gives_its_text(running, code, method, cut, text):
    world, peer = running
    world.sim.set_reply(code, READS[code](world.sim.state)[:-cut])
    try:
        assert peer.call(MSP + method) == (INTERNAL, text)
    finally:
        world.sim.clear_reply(code)


COMMANDS = [
    ("SetNameCmd", lfield(1, "Дрон 1"), 11, "Дрон 1".encode()),
    ("SetLedColorsCmd", vfield(1, 2) + lfield(2, vfield(1, 300) + vfield(2, 255) + vfield(3, 128)),
     47, bytes.fromhex("02 2C 01 FF 80")),
    ("SetLedStripConfigCmd", vfield(1, 7) + lfield(2, vfield(1, 2) + vfield(2, 1) + vfield(3, 3)
                                                   + vfield(4, 20) + vfield(5, 9) + vfield(6, 29)
                                                   + vfield(7, 8)),
     49, bytes.fromhex("07 21 43 65 87")),
    ("SetRebootCmd", b"", 68, b""),
    ("SetRawRCCmd", packed(1, [1000, 2000]), 200, bytes.fromhex("E8 03 D0 07")),
    ("SetHeadCmd", vfield(1, 65535), 211, bytes.fromhex("FF FF")),
    ("SetMotorCmd", packed(1, [1000, 65535, 0]), 214, bytes.fromhex("E8 03 FF FF 00 00")),
    ("SetLedStripModeColorCmd", vfield(1, 1) + vfield(2, 2) + vfield(3, 3), 221,
     bytes.fromhex("01 02 03")),
]


def test_every_command_puts_its_v2_frame_on_the_wire(running):
    world, peer = running
    sim = world.sim
    for method, request, code, payload in COMMANDS:
        start = len(sim.frames)
        assert peer.call(MSP + method, request) == b"", method
        assert sim.wait_for(lambda s: len(s.frames) > start), method
        # Besides the markers that show the flight controller answering and read it (flag 0).
        frames = [f for f in frames_since(sim, start) if f.flag == 1]
        assert len(frames) == 1, (method, frames)
        frame = frames[0]
        # A V2 request frame that asks for no reply, with its checksum right.
        assert (frame.version, frame.direction, frame.flag, frame.code, frame.payload,
                frame.checksum_ok) == (2, "<", 1, code, payload, True), method
        assert encode_v2(code, payload, "<", 1)[-1] == encode_v2(frame.code, frame.payload, "<", 1)[-1]


REFUSED = [
    ("SetLedColorsCmd", vfield(1, 1000), "Missing color"),
    ("SetLedColorsCmd", vfield(1, 256) + lfield(2, b""), "color_index must fit in u8"),
    ("SetLedColorsCmd", lfield(2, vfield(1, 65536)), "hue must fit in u16"),
    ("SetLedColorsCmd", lfield(2, vfield(2, 256)), "saturation must fit in u8"),
    ("SetLedColorsCmd", lfield(2, vfield(3, 256)), "value must fit in u8"),
    ("SetLedStripConfigCmd", vfield(1, 1000), "Missing config"),
    ("SetLedStripConfigCmd", vfield(1, 256) + lfield(2, b""), "led_index must fit in u8"),
    ("SetRawRCCmd", packed(1, [1500, -1]), "rc_channel must fit in u16"),
    ("SetHeadCmd", vfield(1, 65536), "heading must fit in u16"),
    ("SetMotorCmd", packed(1, [1, 70000, 2]), "motor_value must fit in u16"),
    ("SetLedStripModeColorCmd", vfield(1, 256), "mode_index must fit in u8"),
    ("SetLedStripModeColorCmd", vfield(2, 256), "direction_or_special_index must fit in u8"),
    ("SetLedStripModeColorCmd", vfield(3, 256), "color_index must fit in u8"),
    # No MSP frame can carry this name.
    ("SetNameCmd", lfield(1, "n" * 70000), "Size of data over that max of MSP v2 (65535 bytes)"),
]


def test_refused_commands_send_nothing(running):
    world, peer = running
    sim = world.sim
    start = len(sim.frames)
    for method, request, text in REFUSED:
        assert peer.call(MSP + method, request) == (INVALID, text), method
    # A read afterwards is the first frame the simulator sees.
    assert isinstance(peer.call(MSP + "GetStatus"), bytes)
    assert [f.code for f in frames_since(sim, start)] == [101]


def test_concurrent_identical_reads_share_one_exchange(running):
    world, peer = running
    sim = world.sim
    start = len(sim.frames)
    sim.inject(108, "delay", 0.5, count=1)
    method = peer.method(MSP + "GetAttitude")
    first = method.future(b"")
    assert sim.wait_for(lambda s: len(s.frames) > start)
    # While the first exchange is held up, twenty more readers queue behind it.
    others = [method.future(b"") for _ in range(20)]
    replies = [first.result(timeout=10)] + [o.result(timeout=10) for o in others]
    assert len(set(replies)) == 1
    assert isinstance(peer.call(MSP + "GetStatus"), bytes)
    codes = [f.code for f in frames_since(sim, start)]
    assert codes.count(108) == 2, codes


@pytest.mark.parametrize("fault, text", [
    ("silent", "Transport error: Нет ответа в течение 1000 мс"),
    ("close", "Transport error: Соединение закрыто"),
])
def test_a_failing_link_gives_the_transport_text_and_the_next_call_recovers(running, fault, text):
    world, peer = running
    world.sim.state.attitude = [0, 0, 90]
    world.sim.inject(108, fault, count=1)
    assert peer.call(MSP + "GetAttitude") == (INTERNAL, text)
    assert peer.call(MSP + "GetAttitude") == vfield(3, 90)


def test_unknown_paths_are_unimplemented(running):
    _, peer = running
    for path in (MSP + "getAttitude", MSP + "GetAttitude/", MSP, "/vek.msp.mspService/GetAttitude"):
        assert peer.call(path) == (grpc.StatusCode.UNIMPLEMENTED, ""), path
    assert isinstance(peer.call(MSP + "GetAttitude?x=1"), bytes)
