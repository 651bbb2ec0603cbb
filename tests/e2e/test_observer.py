"""The observer process as its peers meet it: raw protobuf bytes over gRPC on [::1]:50060."""
import grpc
import pytest

from conftest import CTRL_C_LINE, RawPeer, launch, text_field, wait_for_port

PORT = 50060
SERVICE = "/vek.observer.ObserverService/"


def name_request(name):
    """A ServiceRequest, NotifyRequest or FailedRequest: field 1, the service name."""
    return text_field(1, name)


def varint(value):
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        out.append(low | (0x80 if value else 0))
        if not value:
            return bytes(out)


def padded_request(total):
    """WaitForService "config" padded with an unknown bytes field to exactly `total` bytes."""
    head = name_request("config")
    length = total - len(head) - 1 - 4
    message = head + b"\x12" + varint(length) + b"a" * length
    assert len(message) == total
    return message


class Observer(RawPeer):
    def __init__(self, service):
        super().__init__(service, PORT)

    def wait_for_service(self, name, **kwargs):
        return self.call(SERVICE + "WaitForService", name_request(name), **kwargs)

    def notify_ready(self, name):
        return self.call(SERVICE + "NotifyReady", name_request(name))

    def notify_failed(self, name):
        return self.call(SERVICE + "NotifyFailed", name_request(name))


@pytest.fixture
def observer():
    service = launch("observer_runtime")
    try:
        wait_for_port(PORT)
        client = Observer(service)
        yield client
        client.channel.close()
    finally:
        service.stop()


NOT_STARTING = (grpc.StatusCode.FAILED_PRECONDITION, "не удалось перевести сервис в статус запущенного")


def test_start_up_handshake(observer):
    assert observer.wait_for_service("config") == b"\x08\x01"
    assert observer.notify_ready("config") == b""
    assert observer.notify_ready("config") == NOT_STARTING
    # config Ready allows msp, whose permission is then granted at once.
    assert observer.wait_for_service("msp") == b"\x08\x01"
    assert observer.notify_ready("msp") == b""


def test_unknown_names(observer):
    assert observer.wait_for_service("navigation") == (
        grpc.StatusCode.INVALID_ARGUMENT, "unknown service: navigation")
    assert observer.notify_ready("MSP") == (grpc.StatusCode.INVALID_ARGUMENT, "неизвестный сервис: MSP")
    assert observer.notify_failed("Config") == (
        grpc.StatusCode.INVALID_ARGUMENT, "неизвестный сервис: Config")
    # A very long name is echoed cut, so the refusal still reaches the caller as such.
    def long_name(name):
        data = name.encode()
        return b"\x0a" + varint(len(data)) + data

    assert observer.call(SERVICE + "WaitForService", long_name("n" * 9000)) == (
        grpc.StatusCode.INVALID_ARGUMENT, "unknown service: " + "n" * 64 + "…")
    assert observer.call(SERVICE + "NotifyReady", long_name("ж" * 9000)) == (
        grpc.StatusCode.INVALID_ARGUMENT, "неизвестный сервис: " + "ж" * 64 + "…")
    # A single empty message is a request with an empty name.
    assert observer.call(SERVICE + "NotifyFailed", b"") == (
        grpc.StatusCode.INVALID_ARGUMENT, "неизвестный сервис: ")


def test_msp_failure_fails_config_too(observer):
    assert observer.wait_for_service("config") == b"\x08\x01"
    assert observer.notify_failed("msp") == b""
    # config was Starting; now it is Failed and can no longer report ready.
    assert observer.notify_ready("config") == NOT_STARTING


def test_dispatch_and_decoding(observer):
    # A compressed request is refused before the operation runs: config stays Allowed.
    gzipped = observer.call(SERVICE + "WaitForService", name_request("config"),
                            compression=grpc.Compression.Gzip)
    assert gzipped == (grpc.StatusCode.UNIMPLEMENTED,
                       "Content is compressed with `gzip` which isn't supported")
    assert observer.notify_ready("config") == NOT_STARTING
    assert observer.call(SERVICE + "WaitForService", b"\x00") == (
        grpc.StatusCode.INTERNAL, "failed to decode Protobuf message: invalid tag value: 0")
    # The board is never read, yet it must decode.
    assert observer.call(SERVICE + "NotifyDroneSelected", b"\x0a\x01\xff") == (
        grpc.StatusCode.INTERNAL,
        "failed to decode Protobuf message: SelectRequest.board: invalid string value: "
        "data is not UTF-8 encoded")
    for path in (SERVICE + "waitForService", SERVICE + "WaitForService/", SERVICE,
                 "/vek.observer.observerService/WaitForService", "/vek.config.ConfigService/GetMSPConfig"):
        assert observer.call(path, name_request("config")) == (grpc.StatusCode.UNIMPLEMENTED, ""), path
    assert observer.call(SERVICE + "WaitForService?x=1", name_request("config")) == b"\x08\x01"
    # Not a single message in the body.
    stream = observer.channel.stream_unary(SERVICE + "NotifyDroneSelected", request_serializer=None,
                                           response_deserializer=None)
    with pytest.raises(grpc.RpcError) as refused:
        stream(iter([]))
    assert (refused.value.code(), refused.value.details()) == (
        grpc.StatusCode.INTERNAL, "Missing request message.")


def test_request_size_limit(observer):
    assert observer.call(SERVICE + "WaitForService", padded_request(4_194_304)) == b"\x08\x01"
    assert observer.call(SERVICE + "WaitForService", padded_request(4_194_305)) == (
        grpc.StatusCode.OUT_OF_RANGE,
        "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes")


def test_cancelled_wait_never_moves_its_service_to_starting(observer):
    assert observer.wait_for_service("config") == b"\x08\x01"
    # msp is Waiting: this wait is cut short by the deadline, which the client and the server
    # both keep; whichever is first to tell is heard (DEADLINE_EXCEEDED, or Cancelled).
    assert observer.wait_for_service("msp", timeout=0.3)[0] in (
        grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.CANCELLED)
    assert observer.notify_ready("config") == b""
    # msp is Allowed now; the abandoned wait must not have taken it to Starting.
    assert observer.notify_ready("msp") == NOT_STARTING
    assert observer.wait_for_service("msp") == b"\x08\x01"
    assert observer.notify_ready("msp") == b""


def test_second_observer_fails_to_bind_and_first_keeps_serving(observer):
    second = launch("observer_runtime")
    code, out, err = second.wait(timeout=30)
    assert (code, out) == (0, "RuntimeError 'Observer ошибка transport error'\n")
    # The runtime's line is the only record: the taken port raises no error record of its own.
    assert [line.partition("] ")[2] for line in err.splitlines()] == [
        "ERROR    Observer ошибка transport error"]
    assert observer.wait_for_service("config") == b"\x08\x01"


def test_ctrl_c_stops_promptly_while_a_wait_is_pending(observer):
    pending = observer.method(SERVICE + "WaitForService").future(name_request("gateway"))
    # A later call on the same connection is answered only after the server has read the
    # pending one: the wait has reached the observer.
    assert observer.wait_for_service("navigation")[0] == grpc.StatusCode.INVALID_ARGUMENT
    assert not pending.done()
    code, out, err = observer.service.interrupt(timeout=10)
    assert (code, out) == (0, "interrupted\n")
    assert err.endswith(CTRL_C_LINE)
    assert "сервис остановлен" not in err
    with pytest.raises(grpc.RpcError):
        pending.result(timeout=10)
