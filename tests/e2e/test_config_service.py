"""The configuration process beside a real observer: raw protobuf bytes over gRPC on [::1]:50059."""
import time

import grpc
import pytest

from conftest import CTRL_C_LINE, RawPeer, launch, text_field, wait_for_port

OBSERVER_PORT = 50060
CONFIG_PORT = 50059
OBSERVER = "/vek.observer.ObserverService/"
CONFIG = "/vek.config.ConfigService/"
GRANTED = b"\x08\x01"  # ReadyResponse{ready: true}


def read_varint(data, i):
    value, shift = 0, 0
    while True:
        byte = data[i]
        value |= (byte & 0x7F) << shift
        i, shift = i + 1, shift + 7
        if not byte & 0x80:
            return value, i


def fields(data):
    """A message's fields by number: varints as int, length-delimited ones as bytes."""
    out, i = {}, 0
    while i < len(data):
        key, i = read_varint(data, i)
        number, kind = key >> 3, key & 7
        if kind == 0:
            out[number], i = read_varint(data, i)
        elif kind == 2:
            size, i = read_varint(data, i)
            out[number], i = data[i:i + size], i + size
        else:
            raise AssertionError(f"wire type {kind} in {data!r}")
    return out


def msp_section(transport):
    """MspConfig of the default preset with `transport` (serial_port is empty, so not sent)."""
    return {1: {1: b"localhost", 2: 50051}, 2: b"127.0.0.1", 3: 5760, 4: transport.encode(), 6: 115200}


class ConfigPeer(RawPeer):
    def msp_section(self):
        reply = self.call(CONFIG + "GetMSPConfig")
        assert isinstance(reply, bytes), reply
        section = fields(reply)
        section[1] = fields(section[1])
        return section

    def select(self, board):
        return self.call(CONFIG + "SelectConfigByDrone", text_field(1, board))


@pytest.fixture
def observer():
    peer = RawPeer(launch("observer_runtime"), OBSERVER_PORT)
    try:
        wait_for_port(OBSERVER_PORT)
        yield peer
    finally:
        peer.close()
        peer.service.stop()


@pytest.fixture
def start_config(tmp_path):
    """Starts config_runtime in a working directory holding `toml` as config.toml."""
    started = []

    def start(toml=None):
        if toml is not None:
            (tmp_path / "config.toml").write_text(toml)
        peer = ConfigPeer(launch("config_runtime", cwd=tmp_path), CONFIG_PORT)
        started.append(peer)
        wait_for_port(CONFIG_PORT)
        return peer

    yield start
    for peer in started:
        peer.close()
        peer.service.stop()


def wait_for_service(observer, name):
    return observer.method(OBSERVER + "WaitForService").future(text_field(1, name))


def test_msp_is_granted_after_config_is_ready_and_reads_merge_the_file(observer, start_config):
    msp = wait_for_service(observer, "msp")
    time.sleep(0.5)
    assert not msp.done()

    config = start_config('[msp]\ntransport = "serial"\n[logger]\nlog_level = "debug"\n')
    assert msp.result(timeout=30) == GRANTED
    assert config.msp_section() == msp_section("serial")

    code, out, err = config.service.interrupt()
    assert (code, out) == (0, "interrupted\n")
    assert err.endswith(CTRL_C_LINE)
    listening = err.index("DEBUG    Config gRPC server listening on [::1]:50059\n")
    assert err.index("DEBUG    Config service ready, notified Observer\n") > listening
    assert "DEBUG    gRPC: GetMSPConfig\n" in err
    # Logged before the process had a logger.
    assert "Config service starting" not in err
    assert "остановлен" not in err


def test_section_reads_and_paths(observer, start_config):
    # An array in place of the vision table gives a vision record without its sub-records.
    config = start_config("vision = []\n")
    assert config.call(CONFIG + "GetVisionConfig") == b""
    assert config.call(CONFIG + "GetCameraConfig") == (grpc.StatusCode.INTERNAL,
                                                       "GetCameraConfig not available")
    assert fields(config.call(CONFIG + "GetLoggerConfig"))[1] == b"info"
    # Fields GetConfigRequest does not have are skipped; an undecodable request is refused.
    assert config.call(CONFIG + "GetLoggerConfig", text_field(7, "x")) == config.call(
        CONFIG + "GetLoggerConfig")
    assert config.call(CONFIG + "GetLoggerConfig", b"\x00")[0] == grpc.StatusCode.INTERNAL
    for path in (CONFIG + "GetMspConfig", CONFIG + "GetMSPConfig/", "/vek.config.configService/GetMSPConfig"):
        assert config.call(path) == (grpc.StatusCode.UNIMPLEMENTED, ""), path
    assert isinstance(config.call(CONFIG + "GetMSPConfig?x=1"), bytes)


def test_broken_file_gives_the_preset_and_warns_only_once_a_logger_exists(observer, start_config):
    config = start_config('[msp\ntransport = "serial"\n')
    assert wait_for_service(observer, "msp").result(timeout=30) == GRANTED
    assert config.msp_section() == msp_section("tcp")
    assert config.select("TZW9") == b""
    assert config.msp_section() == msp_section("tcp")

    code, out, err = config.service.interrupt()
    assert (code, out) == (0, "interrupted\n")
    # Two loads read the file; the first came before the logger existed.
    warnings = [line for line in err.splitlines() if "Ошибка загрузки конфигурации: " in line]
    assert len(warnings) == 1, err
    assert " WARN     Ошибка загрузки конфигурации: TOML parse error" in warnings[0]


def test_select_reloads_the_file_and_releases_vision(observer, start_config, tmp_path):
    config = start_config('[msp]\ntransport = "serial"\n')
    assert wait_for_service(observer, "msp").result(timeout=30) == GRANTED
    vision = wait_for_service(observer, "vision")
    time.sleep(0.5)
    assert not vision.done()

    (tmp_path / "config.toml").write_text('[msp]\ntransport = "udp"\n')
    assert config.msp_section() == msp_section("serial")
    # A name that is not UTF-8 is refused before anything is switched.
    assert config.select(b"\xff") == (
        grpc.StatusCode.INTERNAL,
        "failed to decode Protobuf message: SelectedDroneRequest.name: invalid string value: "
        "data is not UTF-8 encoded")
    assert config.msp_section() == msp_section("serial")
    assert not vision.done()

    assert config.select("QDV6X") == b""
    assert vision.result(timeout=30) == GRANTED
    assert config.msp_section() == msp_section("udp")


def test_switch_without_observer_fails_but_keeps_the_new_configuration(observer, start_config, tmp_path):
    config = start_config('[msp]\ntransport = "serial"\n')
    assert wait_for_service(observer, "msp").result(timeout=30) == GRANTED
    observer.service.stop()
    (tmp_path / "config.toml").write_text('[msp]\ntransport = "udp"\n')

    code, details = config.select("TZW9")
    assert code == grpc.StatusCode.INTERNAL
    assert details.startswith("Failed to notify observer: "), details
    assert config.msp_section() == msp_section("udp")


def test_second_config_process_fails_to_bind(observer, start_config, tmp_path):
    start_config()
    assert wait_for_service(observer, "msp").result(timeout=30) == GRANTED
    # Config is Ready, so the second one is granted at once and then finds the port taken.
    code, out, err = launch("config_runtime", cwd=tmp_path).wait(timeout=30)
    assert code == 0
    assert out.startswith("RuntimeError 'CONFIG ошибка Address already in use"), out
    assert " ERROR    CONFIG ошибка Address already in use" in err


def test_no_observer_ends_with_transport_error_and_writes_nothing(tmp_path):
    code, out, err = launch("config_runtime", cwd=tmp_path).wait(timeout=30)
    assert (code, out, err) == (0, "RuntimeError 'CONFIG ошибка transport error'\n", "")
