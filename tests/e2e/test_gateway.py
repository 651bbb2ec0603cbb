"""The REST gateway end to end: real observer and configuration service, stand-ins for the
MSP, navigation and vision services, and gateway_runtime, over HTTP/1.1 and h2c."""
import base64
import re
import socket

import grpc
import pytest
from google.protobuf import json_format

from conftest import launch, wait_for_port
from gateway_stack import GATEWAY_PORT, PREFIX, Stack, h2c, http1, raw_exchange, wait_until
from routes import route_rows, routed_methods
from sim.proto_messages import message, method_types

MSP = "/vek.msp.MspService/"
REJECTING = "rejecting request"

# Every route: path under /vek-api/gateway, HTTP method, gRPC request path.
ROUTES = route_rows()

STUB_OF = {"msp": "msp", "dxl": "msp", "nav": "nav", "vis": "vision"}

FLOAT, DOUBLE, INT32, UINT32, BOOL, STRING, BYTES, MESSAGE = 2, 1, 5, 13, 8, 9, 12, 11


def sample(descriptor, seed=1):
    """A JSON body filling every field of a message with a value of its own."""
    body = {}
    for i, field in enumerate(descriptor.fields):
        n = seed * 10 + i
        if field.type == MESSAGE:
            value = sample(field.message_type, n)
        elif field.type in (FLOAT, DOUBLE):
            value = n + 0.5
        elif field.type == INT32:
            value = -n
        elif field.type == STRING:
            value = f"имя \"{n}\""
        elif field.type == BOOL:
            value = True
        elif field.type == BYTES:
            value = [n % 256, 0, 255]
        else:
            value = n
        body[field.name] = [value, value] if field.label == field.LABEL_REPEATED else value
    return body


def reply_of(descriptor):
    """A reply message with every field set, for the JSON shape checks."""

    def as_proto_json(desc, body):
        # Bytes go into the message's own JSON form as base64.
        for field in desc.fields:
            values = body[field.name] if field.label == field.LABEL_REPEATED else [body[field.name]]
            if field.type == BYTES:
                encoded = [base64.b64encode(bytes(v)).decode() for v in values]
                body[field.name] = encoded if field.label == field.LABEL_REPEATED else encoded[0]
            elif field.type == MESSAGE:
                for item in values:
                    as_proto_json(field.message_type, item)
        return body

    return json_format.ParseDict(as_proto_json(descriptor, sample(descriptor, 3)),
                                 message(descriptor.full_name)())


def keys_sorted_everywhere(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(keys_sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted_everywhere(v) for v in value)
    return True


def fields_match(value, descriptor):
    """Every field present under its schema name, and nothing else."""
    if set(value) != {f.name for f in descriptor.fields}:
        return False
    for field in descriptor.fields:
        if field.type == MESSAGE and value[field.name] is not None:
            items = value[field.name] if field.label == field.LABEL_REPEATED else [value[field.name]]
            if not all(fields_match(item, field.message_type) for item in items):
                return False
    return True


def test_without_an_observer_the_start_fails(tmp_path):
    gateway = launch("gateway_runtime", cwd=str(tmp_path))
    code, out, err = gateway.wait(timeout=30)
    assert out == "RuntimeError 'GATEWAY ошибка не удалось подключиться к observer'\n"
    assert err.endswith(" ERROR    GATEWAY ошибка не удалось подключиться к observer\n")


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    # At trace level, so that every refusal's record can be counted.
    stack = Stack(tmp_path_factory.mktemp("gateway"), level="trace").start_services()
    # The vision service reported ready and then went away before the gateway connects.
    stack.stubs["vision"].stop()
    stack.start_gateway()
    yield stack
    stack.stop()


def test_start_up_with_an_upstream_down(stack):
    err = stack.gateway_err.text()
    assert err.count("Gateway Service allowed to start by Observer\n") == 1
    for attempt in (1, 2, 3):
        line = f" WARN     Попытка {attempt}/3 подключения к [::1]:50053: transport error\n"
        assert err.count(line) == 1, err
    assert err.count(" WARN     Не удалось подключиться к [::1]:50053, используем lazy-соединение\n") == 1
    assert err.index("allowed to start") < err.index("Попытка 1/3")
    assert "50051" not in err and "50052" not in err

    # Its routes fail per request; once it listens, they are reached without a restart.
    assert http1("GET", "/vis/blobs").status == 500
    stack.stubs["vision"].listen()
    assert wait_until(lambda: http1("GET", "/vis/blobs").status == 200)


def test_the_routes_call_every_method_but_the_msp_v2_reads():
    assert sorted(grpc_path for _, _, grpc_path in ROUTES) == sorted(routed_methods())
    assert ("/msp/attitude", "GET", MSP + "GetAttitude") in ROUTES
    assert ("/dxl/read_ir_encoder", "POST", "/vek.dxl.DxlService/ReadIrEncoder") in ROUTES


@pytest.mark.parametrize("protocol", [http1, h2c], ids=["http1", "h2c"])
def test_every_route_forwards_its_request(stack, protocol):
    for stub in stack.stubs.values():
        stub.clear()
    for path, method, grpc_path in ROUTES:
        request_type, _ = method_types(grpc_path)
        body = sample(request_type.DESCRIPTOR) if method == "POST" else None
        answer = protocol(method, path, body)
        assert answer.status == 200, (path, answer.status, answer.body)
        assert answer.headers["content-type"] == "application/json", path
        stub = stack.stubs[STUB_OF[path.split("/")[1]]]
        calls = stub.take_calls()
        expected = json_format.ParseDict(body or {}, request_type()).SerializeToString()
        assert calls == [(grpc_path, expected)], path
        # Every route answers GET or POST only: the other one is refused without a call.
        other = "POST" if method == "GET" else "GET"
        refused = protocol(other, path, {} if other == "POST" else None)
        assert refused.status == 405, path
        assert stub.take_calls() == [], path


def test_reply_shapes(stack):
    msp, nav, vision = stack.stubs["msp"], stack.stubs["nav"], stack.stubs["vision"]
    Attitude = message("vek.msp.Attitude")
    msp.reply("GetAttitude", Attitude(roll=12, pitch=-3, yaw=270))
    msp.reply("GetPosition", message("vek.msp.Position")(x=1.5, y=0, z=-2))
    msp.reply("GetVelocity", message("vek.msp.Velocity")(x=1e-5, y=1e16, z=1e-6))
    msp.reply("GetMotor", b"")
    msp.reply("Scan", b"")
    msp.reply("WriteLed", b"")
    nav.reply("CommandTakeoff", message("vek.nav.NavStatusResponse")(status="взлёт \"ok\"\n"))
    vision.reply("GetImage", message("vek.vis.ImageData")(height=2, width=1, data=bytes([0, 127, 255])))
    vision.reply("GetCameraParameters", b"")
    Aruco = message("vek.vis.ArucoData")
    vision.reply("GetArucos", Aruco(markers=[{"id": 4, "confidence": 0.1, "corners": [{"x": 0, "y": 0}]}]))
    cases = [
        ("GET", "/msp/attitude", '{"pitch":-3,"roll":12,"yaw":270}'),
        ("GET", "/msp/position", '{"x":1.5,"y":0.0,"z":-2.0}'),
        ("GET", "/msp/velocity", '{"x":0.00001,"y":1e+16,"z":1e-6}'),
        ("GET", "/msp/motor", '{"motors":[]}'),
        ("GET", "/msp/fc_version", '{"fc_version_major":0,"fc_version_minor":0,"fc_version_patch":0}'),
        ("POST", "/dxl/scan", '{"found_ids":[]}'),
        ("POST", "/dxl/write_led", '{"success":false}'),
        ("POST", "/nav/cmd/takeoff", '{"status":"взлёт \\"ok\\"\\n"}'),
        ("GET", "/vis/image", '{"data":[0,127,255],"height":2,"width":1}'),
        ("GET", "/vis/camera_parameters", '{"brightness":0.0,"contrast":0.0,"fps":0,"height":0,'
                                          '"intrinsics":null,"saturation":0.0,"width":0}'),
        ("GET", "/vis/arucos", '{"markers":[{"center":null,"confidence":0.10000000149011612,'
                               '"corners":[{"x":0.0,"y":0.0}],"dictionary":"","id":4,'
                               '"orientation":null,"position":null,"size":0.0,"timestamp":0}]}'),
    ]
    for method, path, text in cases:
        answer = http1(method, path, {} if method == "POST" else None)
        assert (answer.status, answer.body.decode()) == (200, text), path

    # Every reply type, filled in full: every member under its schema name, sorted at every level.
    for path, method, grpc_path in ROUTES:
        _, reply_type = method_types(grpc_path)
        stub = stack.stubs[STUB_OF[path.split("/")[1]]]
        stub.reply(grpc_path.rsplit("/", 1)[1], reply_of(reply_type.DESCRIPTOR))
        answer = http1(method, path, {} if method == "POST" else None)
        value = answer.json()
        assert keys_sorted_everywhere(value) and fields_match(value, reply_type.DESCRIPTOR), (path, value)
    for stub in stack.stubs.values():
        stub.clear()


def test_command_routes_answer_an_empty_object_and_check_nothing(stack):
    msp = stack.stubs["msp"]
    msp.clear()
    for path, body in [("/msp/cmd/reboot", {"any": [1, {"x": None}]}), ("/msp/cmd/reboot", []),
                       ("/msp/cmd/head", {"heading": 70000}), ("/msp/cmd/led_colors", {"color": None})]:
        answer = http1("POST", path, body)
        assert (answer.status, answer.body) == (200, b"{}"), path
    assert [c[1] for c in msp.take_calls()] == [b"", b"", b"\x08\xf0\xa2\x04", b""]


def test_refused_bodies_make_no_call(stack):
    msp = stack.stubs["msp"]
    msp.clear()
    cases = [
        ({"heading": 1}, None, 415),
        ({"heading": 1}, "text/plain", 415),
        (b"", "application/json", 400),
        (b"null", "application/json", 422),
        (b'{"heading":1,"heading":2}', "application/json", 422),
        (b'{"heading":-1}', "application/json", 422),
        (b'{"heading":1} x', "application/json", 400),
        (b"[1,2]", "application/json", 400),
    ]
    before = stack.gateway_err.count(REJECTING)
    for body, content_type, status in cases:
        answer = http1("POST", "/msp/cmd/head", body, content_type=content_type)
        assert answer.status == status, (body, content_type, answer.body)
    assert msp.take_calls() == []
    # One record for each refusal.
    assert wait_until(lambda: stack.gateway_err.count(REJECTING) == before + len(cases)), \
        stack.gateway_err.count(REJECTING) - before


REBOOT = (b"POST /vek-api/gateway/msp/cmd/reboot HTTP/1.1\r\nHost: localhost\r\n"
          b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")


@pytest.mark.parametrize("version, framing, status", [
    (b"HTTP/1.1", b"Transfer-Encoding: gzip\r\n", 501),
    (b"HTTP/1.1", b"Transfer-Encoding: identity\r\n", 501),
    (b"HTTP/1.1", b"Transfer-Encoding: gzip, chunked\r\n", 501),
    (b"HTTP/1.1", b"Transfer-Encoding: chunked, chunked\r\n", 400),
    (b"HTTP/1.0", b"Transfer-Encoding: chunked\r\n", 400),
])
def test_a_body_of_a_coding_not_read_is_never_taken_for_a_request(stack, version, framing, status):
    msp = stack.stubs["msp"]
    msp.clear()
    before = stack.gateway_err.count(REJECTING)
    head = (b"POST /vek-api/gateway/dxl/ping " + version + b"\r\nHost: [::1]:50061\r\n"
            b"Content-Type: application/json\r\n" + framing + b"\r\n")
    # The body holds a whole reboot command: one answer, the refusal, then the close.
    out = raw_exchange(head + REBOOT)
    assert out.startswith(b"HTTP/1.1 %d " % status), out
    assert out.count(b"HTTP/1.") == 1, out
    assert msp.take_calls() == []
    assert wait_until(lambda: stack.gateway_err.count(REJECTING) == before + 1)


@pytest.mark.parametrize("protocol", [http1, h2c], ids=["http1", "h2c"])
def test_only_requests_for_the_loopback_names_are_served(stack, protocol):
    msp = stack.stubs["msp"]
    msp.clear()
    msp.reply("SetHeadCmd", b"")
    rebound = f"rebind.example:{GATEWAY_PORT}"
    cases = [
        ("POST", "/msp/cmd/head", {"host": rebound, "origin": f"http://{rebound}"}, 403),
        ("POST", "/msp/cmd/head", {"host": "localhost.rebind.example"}, 403),
        ("GET", "/msp/attitude", {"host": rebound}, 403),
        ("OPTIONS", "/msp/cmd/head", {"host": rebound, "origin": f"http://{rebound}",
                                      "access-control-request-method": "POST"}, 403),
        ("POST", "/msp/cmd/head", {"host": f"LOCALHOST:{GATEWAY_PORT}"}, 200),
        ("POST", "/msp/cmd/head", {"host": f"127.0.0.1:{GATEWAY_PORT}"}, 200),
        ("POST", "/msp/cmd/head", {"host": f"[::1]:{GATEWAY_PORT}"}, 200),
        # Unbracketed, as h2load sends it: no DNS name holds a colon.
        ("POST", "/msp/cmd/head", {"host": f"::1:{GATEWAY_PORT}"}, 200),
        ("POST", "/msp/cmd/head", {"host": "::1"}, 200),
        ("POST", "/msp/cmd/head", {"host": "::2"}, 403),
        ("POST", "/msp/cmd/head", {"host": "::ffff:127.0.0.1"}, 403),
    ]
    before = stack.gateway_err.count(REJECTING)
    for method, path, headers, status in cases:
        answer = protocol(method, path, {"heading": 90} if method == "POST" else None, headers=headers)
        assert answer.status == status, (headers, answer.status)
        if status == 403:
            assert answer.body == b"" and "access-control-allow-origin" not in answer.headers, headers
    # Nothing of the refused requests was forwarded.
    served = sum(1 for case in cases if case[3] == 200)
    assert msp.take_calls() == [(MSP + "SetHeadCmd", b"\x08\x5a")] * served
    refused = len(cases) - served
    assert wait_until(lambda: stack.gateway_err.count(REJECTING) == before + refused)


def test_requests_without_a_host_and_absolute_form_targets(stack):
    msp = stack.stubs["msp"]
    msp.clear()
    msp.reply("GetAttitude", b"\x08\x0c")
    attitude = b"/vek-api/gateway/msp/attitude"
    cases = [
        # HTTP/1.0 names no host, and is served as before.
        (b"GET " + attitude + b" HTTP/1.0\r\n\r\n", 200),
        # An absolute-form target is routed by its path; its authority is checked as a Host is.
        (b"GET http://[::1]:%d" % GATEWAY_PORT + attitude + b" HTTP/1.1\r\nConnection: close\r\n\r\n", 200),
        (b"GET http://rebind.example" + attitude + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         403),
        # HTTP/1.1 must name its host.
        (b"GET " + attitude + b" HTTP/1.1\r\nConnection: close\r\n\r\n", 400),
        # Bare line feeds are refused at once.
        (b"GET " + attitude + b" HTTP/1.1\nHost: localhost\nConnection: close\n\n", 400),
    ]
    for request, status in cases:
        out = raw_exchange(request)
        assert out.split(b"\r\n", 1)[0].split(b" ")[1] == b"%d" % status, (request, out)
    assert msp.take_calls() == [(MSP + "GetAttitude", b"")] * 2


def test_a_request_followed_by_a_half_close_is_answered_then_the_connection_closed(stack):
    msp = stack.stubs["msp"]
    msp.clear()
    msp.reply("GetAttitude", b"\x08\x0c")
    msp.reply("SetHeadCmd", b"")
    body = b'{"heading":90}'
    cases = [
        (b"GET /vek-api/gateway/msp/attitude HTTP/1.1\r\nHost: localhost\r\n\r\n",
         (MSP + "GetAttitude", b"")),
        (b"POST /vek-api/gateway/msp/cmd/head HTTP/1.1\r\nHost: localhost\r\n"
         b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body,
         (MSP + "SetHeadCmd", b"\x08\x5a")),
    ]
    for request, call in cases:
        received = []
        with socket.create_connection(("::1", GATEWAY_PORT), timeout=30) as s:
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            # Read until the gateway closes.
            while chunk := s.recv(65536):
                received.append(chunk)
        out = b"".join(received)
        # An interim 100 comes first when the gateway sees the half-close before its answer:
        # how it tells a half-close from a close.
        assert re.findall(rb"HTTP/1\.1 (\d+) ", out) in ([b"100", b"200"], [b"200"]), out
        assert msp.take_calls() == [call]


def test_failures_answer_500_with_one_record_naming_the_status(stack):
    msp, nav = stack.stubs["msp"], stack.stubs["nav"]
    msp.fail("GetAttitude", grpc.StatusCode.INTERNAL, "нет ответа")
    msp.fail("Ping", grpc.StatusCode.NOT_FOUND, "no status packet")
    nav.fail("CommandLand", grpc.StatusCode.INVALID_ARGUMENT, "refused \"now\"")
    cases = [
        ("GET", "/msp/attitude", "vek_api_gateway::routers::msp_routers",
         "gRPC: code: 'Internal error', message: \"нет ответа\""),
        ("POST", "/dxl/ping", "vek_api_gateway::routers::msp_routers",
         "gRPC: code: 'Some requested entity was not found', message: \"no status packet\""),
        ("POST", "/nav/cmd/land", "vek_api_gateway::routers::nav_routers",
         "gRPC: code: 'Client specified an invalid argument', message: \"refused \\\"now\\\"\""),
    ]
    for method, path, _, record in cases:
        before = stack.gateway_err.count(record)
        for protocol in (http1, h2c):
            answer = protocol(method, path, {} if method == "POST" else None)
            assert (answer.status, answer.body) == (500, b""), path
            assert "content-type" not in answer.headers, path
        assert wait_until(lambda: stack.gateway_err.count(record) == before + 2), stack.gateway_err.text()
        assert f" ERROR    {record}\n" in stack.gateway_err.text()
    msp.clear()
    nav.clear()


def test_head_runs_the_get_handler_without_a_body(stack):
    vision = stack.stubs["vision"]
    vision.clear()
    answer = http1("HEAD", "/vis/camera_parameters")
    get = http1("GET", "/vis/camera_parameters")
    assert answer.status == 200 and answer.body == b""
    assert answer.headers["content-type"] == "application/json"
    assert answer.headers["content-length"] == str(len(get.body))
    assert len(vision.take_calls()) == 2


def test_a_restarted_upstream_is_reached_by_the_next_request(stack):
    nav = stack.stubs["nav"]
    assert http1("POST", "/nav/cmd/yaw", {"data": 1}).status == 200
    nav.stop()
    assert http1("POST", "/nav/cmd/yaw", {"data": 1}).status == 500
    nav.listen()
    # The channel's reconnect pause is short; requests made meanwhile fail without a restart.
    assert wait_until(lambda: http1("POST", "/nav/cmd/yaw", {"data": 1}).status == 200)


def test_every_route_is_answered_however_many_messages_its_service_sends(stack):
    # Replies are read to the end, whoever answers on the port (our own MSP process or another
    # program): the first message is the answer, and a failure status sent after the messages
    # still wins.
    for path, method, grpc_path in ROUTES:
        _, reply_type = method_types(grpc_path)
        stub = stack.stubs[STUB_OF[path.split("/")[1]]]
        name = grpc_path.rsplit("/", 1)[1]
        body = {} if method == "POST" else None
        stub.reply(name, reply_of(reply_type.DESCRIPTOR))
        once = http1(method, path, body)
        assert once.status == 200, path
        stub.reply(name, reply_of(reply_type.DESCRIPTOR), times=2)
        for protocol in (http1, h2c):
            twice = protocol(method, path, body)
            assert (twice.status, twice.body) == (200, once.body), path
        stub.fail(name, grpc.StatusCode.UNAVAILABLE, "gone")
        assert http1(method, path, body).status == 500, path
    for stub in stack.stubs.values():
        stub.clear()


def test_unknown_paths_and_preflights(stack):
    assert http1("GET", "/msp/nope").status == 404
    assert http1("GET", "/msp/sensor_rangefinder_v2").status == 404
    answer = http1("OPTIONS", "/anything")
    assert answer.status == 200


def test_a_second_gateway_cannot_bind(stack):
    second = launch("gateway_runtime", cwd=stack.folder)
    code, out, err = second.wait(timeout=30)
    assert out == "RuntimeError 'GATEWAY ошибка не удалось забиндить gateway'\n", err
    # The first one goes on serving.
    assert http1("GET", "/msp/attitude").status == 200
