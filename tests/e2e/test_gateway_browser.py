"""A real headless Chromium against the gateway: a page from this computer may read and command;
the same page from a look-alike host is denied by the browser's cross-origin check, and a page of
a foreign name rebound to the loopback, which the browser takes for the gateway's own origin, is
refused by the gateway itself."""
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
from contextlib import closing

import pytest

from gateway_stack import GATEWAY_PORT, Stack

CHROMIUM = shutil.which("chromium")

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed (scripts/install-deps)")

# Synchronous requests, so that the results are in the DOM when the page has loaded.
PAGE = """<!doctype html>
<html><body><pre id="out">pending</pre>
<script>
const base = "%s/vek-api/gateway";
const lines = [];
function attempt(name, method, path, body) {
  try {
    const request = new XMLHttpRequest();
    request.open(method, base + path, false);
    if (body !== undefined) request.setRequestHeader("content-type", "application/json");
    request.send(body);
    lines.push(name + " " + request.status + " " + request.responseText);
  } catch (e) {
    lines.push(name + " denied");
  }
}
attempt("read", "GET", "/msp/attitude");
attempt("command", "POST", "/nav/cmd/takeoff", JSON.stringify({data: 2.5}));
attempt("head", "POST", "/msp/cmd/head", JSON.stringify({heading: 90}));
document.getElementById("out").textContent = lines.join("\\n");
</script></body></html>
"""


def page_for(base):
    return (PAGE % base).encode()


class PageServer:
    """Serves the page on an ephemeral loopback port, IPv4 and IPv6 alike."""

    def __init__(self):
        page = page_for(f"http://[::1]:{GATEWAY_PORT}")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("content-type", "text/html; charset=utf-8")
                self.send_header("content-length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6

            def server_bind(self):
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                super().server_bind()

        self.server = Server(("::", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RebindingFront:
    """What DNS rebinding makes of a foreign site: its name first leads to the site's own server,
    which serves the page, and then to the loopback, where the page's requests to its own origin
    reach the gateway. Here both are one listener at the gateway's port on 127.0.0.1 (the gateway
    listens on [::1]): a connection that asks for "/" gets the page, every other one is relayed to
    the gateway byte for byte, as the browser sent it."""

    def __init__(self):
        self.page = page_for("")  # the page's own origin
        self.listener = socket.create_server(("127.0.0.1", GATEWAY_PORT))
        self.threads = []
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        self.accepting.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            thread.start()
            self.threads.append(thread)

    def _serve(self, conn):
        with closing(conn):
            conn.settimeout(60)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    head += chunk
                if head.startswith(b"GET / "):
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
                                 b"content-length: %d\r\nconnection: close\r\n\r\n" % len(self.page) + self.page)
                    return
                with closing(socket.create_connection(("::1", GATEWAY_PORT), timeout=60)) as gateway:
                    gateway.sendall(head)
                    back = threading.Thread(target=self._pump, args=(gateway, conn), daemon=True)
                    back.start()
                    self._pump(conn, gateway)
                    back.join(60)
            except OSError:
                pass

    @staticmethod
    def _pump(source, sink):
        try:
            while chunk := source.recv(65536):
                sink.sendall(chunk)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        # Wakes the blocked accept; a plain close would leave the port listening until it returns.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.accepting.join(10)
        for thread in self.threads:
            thread.join(10)


def dump_dom(url, extra=()):
    with tempfile.TemporaryDirectory() as profile:
        command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", f"--user-data-dir={profile}", *extra, "--dump-dom", url]
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def results(dom):
    start = dom.index('<pre id="out">') + len('<pre id="out">')
    return [line.rstrip() for line in dom[start:dom.index("</pre>", start)].replace("&quot;", '"').splitlines()]


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    stack = Stack(tmp_path_factory.mktemp("browser"), debug=False).start_services().start_gateway()
    stack.stubs["msp"].reply("GetAttitude", b"\x08\x0c\x10\x05\x18\x8e\x02")  # roll 12, pitch 5, yaw 270
    stack.stubs["nav"].reply("CommandTakeoff", b"\x0a\x02ok")
    stack.stubs["msp"].reply("SetHeadCmd", b"")
    page = PageServer()
    yield stack, page
    page.close()
    stack.stop()


def test_a_local_page_reads_and_commands(stack):
    stack, page = stack
    stack.stubs["msp"].take_calls()
    lines = results(dump_dom(f"http://localhost:{page.port}/"))
    assert lines == ['read 200 {"pitch":5,"roll":12,"yaw":270}', 'command 200 {"status":"ok"}', "head 200 {}"]
    calls = stack.stubs["nav"].take_calls()
    assert calls == [("/vek.nav.NavigationManager/CommandTakeoff", b"\x0d\x00\x00\x20\x40")]
    assert stack.stubs["msp"].take_calls() == [("/vek.msp.MspService/GetAttitude", b""),
                                               ("/vek.msp.MspService/SetHeadCmd", b"\x08\x5a")]


def test_a_look_alike_origin_is_denied(stack):
    stack, page = stack
    stack.stubs["nav"].take_calls()
    rules = "--host-resolver-rules=MAP localhost.attacker.test 127.0.0.1"
    lines = results(dump_dom(f"http://localhost.attacker.test:{page.port}/", [rules]))
    assert lines == ["read denied", "command denied", "head denied"]
    # The command's preflight was answered without the permission, so it was never sent.
    assert stack.stubs["nav"].take_calls() == []


@pytest.fixture
def front():
    front = RebindingFront()
    yield front
    front.close()


@pytest.mark.parametrize("name, served", [("rebind.example", False), ("127.0.0.1", True)])
def test_a_page_of_a_rebound_name_is_refused_by_the_gateway(stack, front, name, served):
    stack, _ = stack
    for stub in stack.stubs.values():
        stub.take_calls()
    rules = [f"--host-resolver-rules=MAP {name} 127.0.0.1"] if name != "127.0.0.1" else []
    lines = results(dump_dom(f"http://{name}:{GATEWAY_PORT}/", rules))
    if served:
        # The same page through the same relay under a loopback name: only the name differs.
        assert lines == ['read 200 {"pitch":5,"roll":12,"yaw":270}', 'command 200 {"status":"ok"}', "head 200 {}"]
        assert len(stack.stubs["msp"].take_calls()) == 2
    else:
        # The browser sent every request as same-origin; the gateway refused each one.
        assert lines == ["read 403", "command 403", "head 403"]
        assert stack.stubs["msp"].take_calls() == []
        assert stack.stubs["nav"].take_calls() == []
