"""A real headless Chromium against the gateway: a page from this computer may read and command;
the same page from a look-alike host is denied by the browser's cross-origin check."""
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading

import pytest

from gateway_stack import GATEWAY_PORT, Stack

CHROMIUM = shutil.which("chromium")

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed (scripts/install-deps)")

# Synchronous requests, so that the results are in the DOM when the page has loaded.
PAGE = """<!doctype html>
<html><body><pre id="out">pending</pre>
<script>
const base = "http://[::1]:%d/vek-api/gateway";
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
document.getElementById("out").textContent = lines.join("\\n");
</script></body></html>
""" % GATEWAY_PORT


class PageServer:
    """Serves the page on an ephemeral loopback port, IPv4 and IPv6 alike."""

    def __init__(self):
        page = PAGE.encode()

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
    return dom[start:dom.index("</pre>", start)].replace("&quot;", '"').splitlines()


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    stack = Stack(tmp_path_factory.mktemp("browser"), debug=False).start_services().start_gateway()
    stack.stubs["msp"].reply("GetAttitude", b"\x08\x0c\x10\x05\x18\x8e\x02")  # roll 12, pitch 5, yaw 270
    stack.stubs["nav"].reply("CommandTakeoff", b"\x0a\x02ok")
    page = PageServer()
    yield stack, page
    page.close()
    stack.stop()


def test_a_local_page_reads_and_commands(stack):
    stack, page = stack
    lines = results(dump_dom(f"http://localhost:{page.port}/"))
    assert lines == ['read 200 {"pitch":5,"roll":12,"yaw":270}', 'command 200 {"status":"ok"}']
    calls = stack.stubs["nav"].take_calls()
    assert calls == [("/vek.nav.NavigationManager/CommandTakeoff", b"\x0d\x00\x00\x20\x40")]


def test_a_look_alike_origin_is_denied(stack):
    stack, page = stack
    stack.stubs["nav"].take_calls()
    rules = "--host-resolver-rules=MAP localhost.attacker.test 127.0.0.1"
    lines = results(dump_dom(f"http://localhost.attacker.test:{page.port}/", [rules]))
    assert lines == ["read denied", "command denied"]
    # The command's preflight was answered without the permission, so it was never sent.
    assert stack.stubs["nav"].take_calls() == []
