#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/: a few well-formed inputs
of each kind and their near misses, so fuzzing starts from every branch of the grammar.
Run it again after changing it; inputs the fuzzer finds are not kept here."""

import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent


def crc8_dvb_s2(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0xD5) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def v1(code, payload, direction=b">"):
    size = len(payload)
    if size >= 255:
        body = bytes([255, code]) + struct.pack("<H", size) + payload
    else:
        body = bytes([size, code]) + payload
    checksum = 0
    for b in body:
        checksum ^= b
    return b"$M" + direction + body + bytes([checksum])


def v2(code, payload, direction=b">", flag=0):
    body = bytes([flag]) + struct.pack("<HH", code, len(payload)) + payload
    return b"$X" + direction + body + bytes([crc8_dvb_s2(body)])


def msp_seeds():
    def awaited(code, chunk, stream):
        return struct.pack("<HB", code, chunk) + stream

    attitude = v1(108, struct.pack("<hhh", 10, -20, 300))
    return {
        "v1_attitude": awaited(108, 0, attitude),
        "v1_attitude_in_pieces": awaited(108, 3, attitude),
        "v1_empty_payload": awaited(10, 1, v1(10, b"")),
        "v1_jumbo": awaited(46, 64, v1(46, bytes(range(256)) + bytes(44))),
        "v1_error_reply": awaited(101, 0, v1(101, b"", b"!")),
        "v1_bad_checksum": awaited(108, 0, attitude[:-1] + bytes([attitude[-1] ^ 1])),
        "late_reply_first": awaited(109, 0, attitude + v1(109, bytes(10))),
        "garbage_then_reply": awaited(108, 5, b"\x00$$M$X<garbage" + attitude),
        "truncated": awaited(108, 0, attitude[:7]),
        "v2_rangefinder": awaited(0x1F01, 0, v2(0x1F01, bytes([5, 1, 2, 3, 4]))),
        "v2_full_pose": awaited(0x2220, 2, v2(0x2220, bytes(range(24)))),
        "v2_bad_crc": awaited(0x2002, 0, v2(0x2002, bytes(19))[:-1] + b"\x00"),
        "status": awaited(101, 0, v1(101, bytes(range(11)))),
        "board_info": awaited(4, 0, v1(4, b"QDV6\x00\x00\x00\x00\x00\x04QDV6")),
        "led_strip_config": awaited(48, 0, v1(48, bytes(range(40)))),
        "request_frame": awaited(0, 0, v1(108, b"", b"<")),
        "v2_request_frame": awaited(0, 0, v2(0x3001, b"", b"<")),
    }


def dxl_status(id_, error, params, length=None):
    length = len(params) + 2 if length is None else length
    body = bytes([id_, length, error]) + params
    return b"\xff\xff" + body + bytes([~sum(body) & 0xFF])


def dxl_seeds():
    good = dxl_status(3, 0, bytes(range(1, 9)))
    return {
        "ping_status": dxl_status(1, 0, b""),
        "read_8": good,
        "read_32": dxl_status(7, 0, bytes(range(32))),
        "status_error": dxl_status(3, 4, b"\x01\x02"),
        "bad_checksum": good[:-1] + bytes([good[-1] ^ 0xFF]),
        "cut_short": good[:-3],
        "length_below_two": dxl_status(3, 0, b"", length=1),
        "no_head": b"\xff\x00" + good[2:],
        "trailing_bytes": good + b"\xff\xff\x01",
        "short": b"\xff\xff\x01\x02\x00",
    }


def typed(name, body):
    return name.encode() + b"\n" + body


def proto_seeds():
    h = bytes.fromhex
    return {
        "set_motor": typed("vek.msp.SetMotor", h("08E80708DC0B")),
        "set_motor_packed": typed("vek.msp.SetMotor", h("08010A0202030804")),
        "set_head": typed("vek.msp.SetHead", h("0885808080 10".replace(" ", ""))),
        "attitude_negative": typed("vek.msp.Attitude", h("08FFFFFFFFFFFFFFFFFF01")),
        "led_colors_merge": typed("vek.msp.SetLedColors", h("12040801100512021002")),
        "set_name_utf8": typed("vek.msp.SetName", h("0A0CD09FD180D0B8D0B2D0B5D182")),
        "set_name_bad_utf8": typed("vek.msp.SetName", h("0A02C328")),
        "unknown_fields": typed("vek.msp.SetHead",
                                h("180708052501020304290102030405060708 3202AABB3B0801 43443C".replace(" ", ""))),
        "groups_deep": typed("google.protobuf.Empty", b"\x0b" * 100 + b"\x0c" * 100),
        "command_result_map": typed("vek.nav.CommandResult", h("1A060A016112013 11A060A0161120132".replace(" ", ""))),
        "camera_parameters": typed("vek.vis.CameraParameters", h("22062A040000803F22062A0400000040")),
        "service_request": typed("vek.observer.ServiceRequest", b"\x0a\x03msp"),
        "truncated_record": typed("vek.msp.SetLedColors", h("12010805")),
        "bad_key": typed("google.protobuf.Empty", h("8080808010")),
        "by_index": b"\x07" + h("0801"),
    }


def json_seeds():
    return {
        "ping": typed("vek.dxl.DxlPingRequest", b'{"id":7}'),
        "ping_array": typed("vek.dxl.DxlPingRequest", b"[5]"),
        "scan": typed("vek.dxl.DxlScanRequest", b'{"start_id":1,"end_id":2}'),
        "name_escapes": typed("vek.msp.SetName",
                              rb'{"craft_name":"x\"\\\/\b\f\n\r\t\u00e9\u0416\ud83d\ude00 " }'),
        "led_colors_nested": typed("vek.msp.SetLedColors", b'{"color":{"hue":1,"saturation":2},"color_index":3}'),
        "led_colors_array": typed("vek.msp.SetLedColors", b'{"color":[1,2,3]}'),
        "strip_config": typed("vek.msp.SetLedStripConfig", b'{"led_index":300,"config":{"x":3,"color":2}}'),
        "motor": typed("vek.msp.SetMotor", b'{"motor_values":[1,4294967295, 0]}'),
        "raw_rc": typed("vek.msp.SetRawRC", b'{"rc_channels":[-1,1500]}'),
        "floats": typed("vek.nav.Vector3", b'{"x":1e-400,"y":-0.0,"z":18446744073709551616}'),
        "unknown_keys": typed("vek.dxl.DxlPingRequest",
                              b'{"a":1,"a":[1,{"b":null,"c":[true,false,"s",-1.5e-3]}],"id":3,"a":{}}'),
        "duplicate_key": typed("vek.dxl.DxlPingRequest", b'{"id":1,"id":2}'),
        "out_of_range": typed("vek.msp.SetHead", b'{"heading":99999999999999999999}'),
        "not_json": typed("vek.dxl.DxlPingRequest", b"{id:1}"),
        "deep": typed("vek.dxl.DxlPingRequest", b'{"a":' + b"[" * 200 + b"]" * 200 + b"}"),
        "trailing": typed("vek.dxl.DxlPingRequest", b'{"id":1} x'),
        "bad_utf8": typed("vek.msp.SetName", b'{"craft_name":"\xc3\x28"}'),
    }


def config_seeds():
    return {
        "msp_tcp": b'[msp]\ntransport = "tcp"\nip = "127.0.0.1"\nport = 5760\nbaudrate = 115200\n',
        "msp_grpc": b'[msp.grpc]\nhost = "::1"\nport = 50051\n[navigation.global.carrot]\ngrid_resolution = 0.5\n',
        "logger": b'[logger]\nlog_level = "debug"\nlog_to_file = true\n',
        "project": b'[project]\nname = "x"\nreadme = """\nline\n"""\n',
        "dotted_and_inline": b'msp.port = 5761\nmsp.grpc = { port = 1, host = "h" }\n',
        "arrays_of_tables": b'[[a.b]]\nx = 1\n[[a.b]]\nx = 2.5\n',
        "wrong_type": b'[msp]\nport = "x"\n',
        "out_of_range": b'[msp]\nport = 99999999999\n',
        "dates": b'd = 1979-05-27T07:32:00Z\nt = 07:32:00\nl = 1979-05-27\n',
        "strings": b"a = '''\nlit'''\nb = \"\"\"\nbasic \\u00e9\"\"\"\n",
        "deep_inline": b"x = " + b"[" * 70 + b"]" * 70 + b"\n",
        "deep_tables": b"[" + b".".join([b"t"] * 70) + b"]\n",
        "bad_syntax": b"[msp\nport = \n",
        "duplicate_key": b"a = 1\na = 2\n",
    }


def http_seeds():
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

    def frame(type_, flags, stream, payload):
        return struct.pack(">I", len(payload))[1:] + bytes([type_, flags]) + struct.pack(">I", stream) + payload

    def literal(name, value):
        # A literal header field without indexing, new name.
        return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

    def headers(method, path, extra=b""):
        return (literal(b":method", method) + literal(b":scheme", b"http") + literal(b":path", path)
                + literal(b":authority", b"localhost") + extra)

    settings = frame(4, 0, 0, b"")
    # HPACK: a 4,000-byte header into the dynamic table (index 62), then references to it.
    bomb_entry = b"\x40\x06x-bomb\x7f\xa1\x1e" + b"a" * 4000
    static_get = b"\x82\x86\x84\x01\x09localhost"  # GET, http, /, :authority

    def bomb(stream, entry=b"", flags=0x05):
        block = static_get + entry
        return frame(1, flags, stream, block + b"\xbe" * (16384 - len(block)))

    many_fields = b"".join(b"X-F%d: %s\r\n" % (i, b"v" * 60) for i in range(900))
    stalled = b"\xff"  # the client keeps its side open
    get = frame(1, 0x05, 1, headers(b"GET", b"/r"))
    post = frame(1, 0x04, 3, headers(b"POST", b"/e", literal(b"content-type", b"application/json")))
    body = frame(0, 0x01, 3, b'{"a":1}')
    return {
        "http1_get": b"GET /r HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "http1_keep_alive_two": b"GET /r HTTP/1.1\r\nHost: a\r\n\r\nGET /l?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
        "http1_post_json": (b"POST /e HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                            b"Content-Length: 7\r\n\r\n{\"a\":1}"),
        "http1_chunked": (b"POST /e HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n"),
        "http1_expect_continue": (b"POST /l HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                                  b"Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"),
        "http1_too_long_declared": (b"POST /e HTTP/1.1\r\nContent-Type: application/json\r\n"
                                    b"Content-Length: 99999999999\r\n\r\n{}"),
        "http1_wrong_type": b"POST /e HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
        "http1_options_cors": (b"OPTIONS /r HTTP/1.1\r\nOrigin: http://localhost:3000\r\n"
                               b"Access-Control-Request-Method: GET\r\n\r\n"),
        "http1_head_10": b"HEAD /r HTTP/1.0\r\n\r\n",
        "http1_throw_drop": b"GET /t HTTP/1.1\r\n\r\nGET /d HTTP/1.1\r\n\r\n",
        "http1_bad_method": b"G\x01T /r HTTP/1.1\r\n\r\n",
        "http1_unknown_path": b"DELETE /nowhere HTTP/1.1\r\n\r\n",
        "h2_get": preface + settings + get,
        "h2_post": preface + settings + post + body,
        "h2_two_streams_reset": preface + settings + get + post + frame(3, 0, 3, b"\x00\x00\x00\x08"),
        "h2_ping_goaway": preface + settings + frame(6, 0, 0, bytes(8)) + frame(7, 0, 0, bytes(8)),
        "h2_window_update": preface + settings + frame(8, 0, 0, b"\x00\x01\x00\x00") + get,
        "h2_bad_frame": preface + frame(0, 0, 0, b"x"),
        "preface_cut": preface[:10],
        "http1_many_fields": b"GET /r HTTP/1.1\r\nHost: localhost\r\n" + many_fields + b"\r\n",
        "http1_head_over_limit": b"GET /r HTTP/1.1\r\nHost: localhost\r\n" + many_fields * 2 + b"\r\n",
        "h2_hpack_bomb": preface + settings + bomb(1, bomb_entry) + b"".join(bomb(i) for i in (3, 5, 7)),
        "h2_continuation_flood": (preface + settings + bomb(1, bomb_entry, flags=0x01)
                                  + frame(9, 0, 1, b"\xbe" * 16384) * 12),
        "h2_many_literal_fields": preface + settings + frame(
            1, 0x05, 1, static_get + b"".join(literal(b"x-f%d" % i, b"v" * 20) for i in range(500))),
        "slow_http1_head": stalled + b"GET /r HTTP/1.1\r\nHost: localhost\r\nX-Slow: ",
        "slow_http1_body": stalled + (b"POST /e HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                      b"Content-Length: 1000\r\n\r\n{\"a\":"),
        "slow_http1_keep_alive": stalled + b"GET /r HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "slow_h2_idle": stalled + preface + settings + get,
        "slow_h2_body": stalled + preface + settings + post + frame(0, 0, 3, b'{"a":'),
        "slow_preface": stalled + preface[:20],
    }


TARGETS = {
    "msp_frames": msp_seeds,
    "dxl_status": dxl_seeds,
    "proto_wire": proto_seeds,
    "json_request": json_seeds,
    "config_toml": config_seeds,
    "http_connection": http_seeds,
}


def main():
    for target, seeds in TARGETS.items():
        folder = HERE / "corpus" / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds().items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
