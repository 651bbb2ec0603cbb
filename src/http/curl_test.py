"""The gateway HTTP core seen by curl (HTTP/1.1 and HTTP/2 prior knowledge) and h2load."""
import os
import re
import socket
import subprocess

import pytest

SERVER = os.environ["VEK_HTTP_TEST_SERVER"]
BODY_LIMIT = 2097152
VARY = "origin, access-control-request-method, access-control-request-headers"


class CoreServer:
    def __init__(self, *flags):
        self.proc = subprocess.Popen([SERVER, *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("port "), line
        self.port = int(line.split()[1])
        self.base = f"http://[::1]:{self.port}"

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=20) == 0


@pytest.fixture(scope="module")
def server():
    s = CoreServer()
    yield s
    s.stop()


PROTOCOLS = {"http1": ["--http1.1"], "h2c": ["--http2-prior-knowledge"]}


def curl(server, protocol, path, *args, body=None):
    """One URL per call: curl fails on a reused prior-knowledge connection with several."""
    command = ["curl", "-sS", "-i", "--max-time", "30", *PROTOCOLS[protocol], *args]
    if body is not None:
        command += ["--data-binary", "@-"]
    command.append(server.base + path)
    out = subprocess.run(command, input=body, capture_output=True, timeout=60, check=True).stdout
    return parse(out)


def parse(raw):
    # Skip interim answers (100 Continue).
    while True:
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        if status >= 200:
            break
        raw = rest
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return status, headers, rest


def values(headers, name):
    return [v for n, v in headers if n == name]


@pytest.fixture(params=sorted(PROTOCOLS))
def protocol(request):
    return request.param


def test_unknown_paths_are_404_with_an_empty_body(server, protocol):
    for path in ["/nowhere", "/t", "/", "/t/read/", "/t//read", "/t/READ", "/t/%72ead"]:
        status, headers, body = curl(server, protocol, path)
        assert (status, body) == (404, b""), path
        assert values(headers, "content-length") == ["0"]
        assert values(headers, "vary") == [VARY]


def test_query_plays_no_part(server, protocol):
    status, _, body = curl(server, protocol, "/t/read?x=1")
    assert (status, body) == (200, b'{"ok":true}')


def test_wrong_methods_are_405_with_allow(server, protocol):
    cases = [("POST", "/t/read", "GET,HEAD"), ("PUT", "/t/read", "GET,HEAD"), ("DELETE", "/t/read", "GET,HEAD"),
             ("PATCH", "/t/read", "GET,HEAD"), ("GET", "/t/echo", "POST"), ("HEAD", "/t/echo", "POST")]
    for method, path, allow in cases:
        args = ["-I"] if method == "HEAD" else ["-X", method]
        status, headers, body = curl(server, protocol, path, *args)
        assert status == 405, (method, path)
        assert values(headers, "allow") == [allow]
        assert values(headers, "content-length") == ["0"]
        assert body == b""


def test_head_runs_get_without_a_body(server, protocol):
    _, get_headers, get_body = curl(server, protocol, "/t/read")
    status, headers, body = curl(server, protocol, "/t/read", "-I")
    assert status == 200
    assert body == b""
    assert values(headers, "content-length") == [str(len(get_body))] == values(get_headers, "content-length")
    # The route's own vary is kept; the layer's is appended.
    assert values(headers, "vary") == ["x-route", VARY]


def test_options_is_the_preflight_on_any_path(server, protocol):
    for path, allow in [("/t/echo", ["POST"]), ("/t/read", ["GET,HEAD"]), ("/nowhere", [])]:
        for extra in ([], ["-H", "Origin: http://localhost:8080", "-H", "Access-Control-Request-Method: DELETE",
                           "-H", "Access-Control-Request-Headers: x-other"]):
            status, headers, body = curl(server, protocol, path, "-X", "OPTIONS", *extra)
            assert (status, body) == (200, b"")
            assert values(headers, "access-control-allow-methods") == ["GET,POST"]
            assert values(headers, "access-control-allow-headers") == ["content-type"]
            assert values(headers, "access-control-max-age") == ["3600"]
            assert values(headers, "vary") == [VARY]
            assert values(headers, "allow") == allow
            assert values(headers, "content-length") == ["0"]
            expected_origin = ["http://localhost:8080"] if extra else []
            assert values(headers, "access-control-allow-origin") == expected_origin


ORIGINS = [
    ("http://localhost", True), ("http://localhost:8080", True), ("http://127.0.0.1", True),
    ("http://127.0.0.1:3000", True), ("http://[::1]", True), ("http://[::1]:5173", True),
    ("http://localhos", False), ("https://localhost", False), ("http://LOCALHOST", False), ("null", False),
    ("http://localhost.attacker.example", False), ("http://127.0.0.1.attacker.example", False),
    ("http://localhost:80@evil.example", False),
]


def test_only_local_origins_are_allowed(server, protocol):
    for origin, allowed in ORIGINS:
        status, headers, body = curl(server, protocol, "/t/read", "-H", f"Origin: {origin}")
        assert (status, body) == (200, b'{"ok":true}'), origin
        assert values(headers, "access-control-allow-origin") == ([origin] if allowed else []), origin
        assert values(headers, "access-control-allow-methods") == []
        assert values(headers, "access-control-max-age") == []
    # Refusals carry the layer's headers too.
    status, headers, _ = curl(server, protocol, "/nowhere", "-H", "Origin: http://127.0.0.1")
    assert status == 404
    assert values(headers, "access-control-allow-origin") == ["http://127.0.0.1"]


def test_content_type_is_checked_before_the_body_limit(server, protocol):
    too_long = b" " * (BODY_LIMIT + 1)
    for args in ([], ["-H", "Content-Type: text/plain"]):
        status, headers, body = curl(server, protocol, "/t/echo", *args, body=too_long)
        assert status == 415
        assert body == b"Expected request with `Content-Type: application/json`"
        assert values(headers, "content-type") == ["text/plain; charset=utf-8"]
    for content_type in ["application/json; charset=utf-8", "Application/JSON", "application/vnd.x+json"]:
        status, _, body = curl(server, protocol, "/t/echo", "-H", f"Content-Type: {content_type}", body=b"{}")
        assert (status, body) == (200, b"2 bytes"), content_type


@pytest.mark.parametrize("chunked", [False, True])
def test_body_limit_is_exact(server, protocol, chunked):
    args = ["-H", "Content-Type: application/json"]
    if chunked and protocol == "http1":
        args += ["-H", "Transfer-Encoding: chunked"]
    status, _, body = curl(server, protocol, "/t/echo", *args, body=b" " * BODY_LIMIT)
    assert (status, body) == (200, b"2097152 bytes")
    status, headers, body = curl(server, protocol, "/t/echo", *args, body=b" " * (BODY_LIMIT + 1))
    assert status == 413
    assert body == b"Failed to buffer the request body: length limit exceeded"
    assert values(headers, "content-type") == ["text/plain; charset=utf-8"]
    assert values(headers, "vary") == [VARY]


def test_answers_from_another_thread(server, protocol):
    status, _, body = curl(server, protocol, "/t/later")
    assert (status, body) == (200, b"later")


def raw_exchange(server, data):
    with socket.create_connection(("::1", server.port), timeout=20) as s:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET /t/read HTTP/1.1\r\nbad header\r\n\r\n", 400),
    (b"GET /t/read HTTP/3.5\r\n\r\n", 400),
    (b"GET /t/" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n", 414),
    (b"GET /t/read HTTP/1.1\r\nx: " + b"b" * 70000 + b"\r\n\r\n", 431),
])
def test_malformed_http1_heads(server, request_bytes, status):
    out = raw_exchange(server, request_bytes)
    assert out.startswith(f"HTTP/1.1 {status} ".encode())
    assert out.endswith(b"\r\n\r\n")


def test_slow_head_is_dropped_while_others_are_served():
    s = CoreServer("--head-timeout-ms", "500")
    try:
        with socket.create_connection(("::1", s.port), timeout=20) as slow:
            slow.sendall(b"GET /t/read HTTP/1.1\r\nHost: x\r\n")
            for protocol in PROTOCOLS:
                assert curl(s, protocol, "/t/read")[0] == 200
            assert slow.recv(100) == b""
    finally:
        s.stop()


def test_h2load_streams_are_served_concurrently():
    # Each answer waits until 50 requests wait together: only concurrent streams finish.
    s = CoreServer("--gather", "50")
    try:
        out = subprocess.run(["h2load", "-n", "200", "-c", "1", "-m", "50", s.base + "/t/gather"],
                             capture_output=True, timeout=120, check=True).stdout.decode()
        assert re.search(r"requests: 200 total, 200 started, 200 done, 200 succeeded, 0 failed", out), out
        assert "status codes: 200 2xx" in out
        status, _, body = curl(s, "http1", "/t/stats")
        assert status == 200 and b'"most_gathered":50' in body
    finally:
        s.stop()


def test_a_closed_connection_cancels_its_handler(server, protocol):
    before = int(re.search(rb'"cancelled":(\d+)', curl(server, "http1", "/t/stats")[2]).group(1))
    result = subprocess.run(["curl", "-sS", "--max-time", "1", *PROTOCOLS[protocol], server.base + "/t/never"],
                            capture_output=True, timeout=30)
    assert result.returncode == 28  # curl's own time-out: the request was never answered
    for _ in range(200):
        after = int(re.search(rb'"cancelled":(\d+)', curl(server, "http1", "/t/stats")[2]).group(1))
        if after == before + 1:
            break
        subprocess.run(["sleep", "0.05"])
    assert after == before + 1
