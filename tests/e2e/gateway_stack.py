"""The gateway with everything it needs around it: the real observer and configuration service,
and stand-ins for the MSP, navigation and vision services (tests/sim/grpc_stub.py)."""
import http.client
import json
import os
import socket
import subprocess
import threading
import time

from conftest import launch, wait_for_port
from sim.grpc_stub import StubServer

GATEWAY_PORT = 50061
PREFIX = "/vek-api/gateway"


class Output:
    """A process's standard error, drained as it comes so that it never blocks."""

    def __init__(self, stream):
        self.lock = threading.Lock()
        self.lines = []
        self.thread = threading.Thread(target=self._drain, args=(stream,), daemon=True)
        self.thread.start()

    def _drain(self, stream):
        for line in iter(stream.readline, b""):
            with self.lock:
                self.lines.append(line.decode())

    def text(self):
        with self.lock:
            return "".join(self.lines)

    def count(self, part):
        return self.text().count(part)


class Stack:
    def __init__(self, folder, debug=True, level="debug"):
        self.folder = str(folder)
        if debug:
            with open(os.path.join(self.folder, "config.toml"), "w") as f:
                f.write(f'[logger]\nlog_level = "{level}"\n')
        self.processes = []
        self.stubs = {}
        self.gateway = None
        self.gateway_err = None

    def start_services(self):
        for function in ("observer_runtime", "config_runtime"):
            self.processes.append(launch(function, cwd=self.folder))
            wait_for_port(50060 if function == "observer_runtime" else 50059)
        for role in ("msp", "nav", "vision"):
            self.stubs[role] = StubServer(role).start()
        return self

    def start_gateway(self):
        self.gateway = launch("gateway_runtime", cwd=self.folder)
        self.processes.append(self.gateway)
        self.gateway_err = Output(self.gateway.proc.stderr)
        wait_for_port(GATEWAY_PORT, timeout=20)
        return self

    def stop(self):
        for stub in self.stubs.values():
            stub.stop()
        for process in reversed(self.processes):
            process.stop()


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    def json(self):
        return json.loads(self.body)


def http1(method, path, body=None, content_type="application/json", connection=None, headers=None):
    """One request over HTTP/1.1 (keep-alive when a connection is given)."""
    own = connection is None
    connection = connection or http.client.HTTPConnection("::1", GATEWAY_PORT, timeout=30)
    headers = dict(headers or {})
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        if content_type:
            headers["content-type"] = content_type
    connection.request(method, PREFIX + path, body=data, headers=headers)
    response = connection.getresponse()
    answer = Answer(response.status, {k.lower(): v for k, v in response.getheaders()}, response.read())
    if own:
        connection.close()
    return answer


def h2c(method, path, body=None, content_type="application/json", headers=None):
    """One request over cleartext HTTP/2 (prior knowledge), through curl; a Host header given
    here becomes the request's :authority."""
    command = ["curl", "-s", "--http2-prior-knowledge", "-X", method, "-D", "-", "-o", "-",
               "--max-time", "30"]
    for name, value in (headers or {}).items():
        command += ["-H", f"{name}: {value}"]
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        command += ["--data-binary", "@-"]
        if content_type:
            command += ["-H", f"content-type: {content_type}"]
    else:
        data = b""
    command.append(f"http://[::1]:{GATEWAY_PORT}{PREFIX}{path}")
    out = subprocess.run(command, input=data, capture_output=True, timeout=60, check=True).stdout
    head, _, rest = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0].startswith("HTTP/2 "), lines[0]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Answer(int(lines[0].split()[1]), headers, rest)


def raw_exchange(data, timeout=30):
    """Sends raw bytes on one connection and reads all the gateway sends until it closes."""
    received = []
    with socket.create_connection(("::1", GATEWAY_PORT), timeout=timeout) as s:
        s.sendall(data)
        try:
            while chunk := s.recv(65536):
                received.append(chunk)
        except (ConnectionResetError, TimeoutError):
            pass
    return b"".join(received)


def wait_until(predicate, timeout=20.0, pause=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(pause)
    return predicate()
