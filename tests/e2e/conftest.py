"""Shared helpers: the built module, and services started in subprocesses."""
import os
import signal
import subprocess
import sys
import threading
import time

import grpc
import pytest

MODULE_DIR = os.environ.get("VEK_MODULE_DIR", os.path.join(os.path.dirname(__file__), "../../build/python"))
SOURCE_DIR = os.environ.get("VEK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, MODULE_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))


def module_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR + os.pathsep + env.get("PYTHONPATH", "")
    return env


class Service:
    """One module function run in its own Python process (gRPC does not survive fork)."""

    def __init__(self, function, cwd=None, code=None):
        code = code or f"import vek_api_core\nvek_api_core.{function}()\n"
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-c", code],
            cwd=cwd,
            env=module_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.waited = False

    def interrupt(self, timeout=10):
        self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout=10):
        out, err = self.proc.communicate(timeout=timeout)
        self.waited = True
        return self.proc.returncode, out.decode(), err.decode()

    def stop(self):
        ended_by_itself = self.proc.poll() is not None and not self.waited
        if self.proc.poll() is None:
            self.proc.kill()
        out, err = self.proc.communicate()
        if ended_by_itself:
            # Shown by pytest when the test fails: a service that ended early says why.
            print(f"service ended with {self.proc.returncode}:\n{out.decode()}{err.decode()}")


# Ctrl+C also reaches Python's own handler, which raises KeyboardInterrupt once the function
# has returned; the launcher catches it to end with status 0, and prints how the function ended.
LAUNCHER = """
import vek_api_core
try:
    vek_api_core.{function}()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
except RuntimeError as e:
    print("RuntimeError", repr(e.args[0]), flush=True)
"""
CTRL_C_LINE = " INFO     Ctrl+C, остановка процесса...\n"


def launch(function, cwd=None):
    """A module function run through LAUNCHER."""
    return Service(function, cwd=cwd, code=LAUNCHER.format(function=function))


def text_field(number, text):
    """One short length-delimited field, as raw protobuf bytes."""
    data = text if isinstance(text, bytes) else text.encode()
    assert len(data) < 128
    return bytes([number << 3 | 2, len(data)]) + data


class RawPeer:
    """Raw-bytes calls to one service on [::1]:port; a failure comes back as (code, details)."""

    def __init__(self, service, port):
        self.service = service
        self.channel = grpc.insecure_channel(f"[::1]:{port}")

    def method(self, path):
        return self.channel.unary_unary(path, request_serializer=None, response_deserializer=None)

    def call(self, path, request=b"", **kwargs):
        try:
            return self.method(path)(request, **kwargs)
        except grpc.RpcError as error:
            return error.code(), error.details()

    def close(self):
        self.channel.close()


class Output:
    """A process's output stream, drained as it comes so that it never blocks."""

    def __init__(self, stream):
        self.changed = threading.Condition()
        self.lines = []
        self.thread = threading.Thread(target=self._drain, args=(stream,), daemon=True)
        self.thread.start()

    def _drain(self, stream):
        for line in iter(stream.readline, b""):
            with self.changed:
                self.lines.append(line.decode())
                self.changed.notify_all()

    def text(self):
        with self.changed:
            return "".join(self.lines)

    def count(self, part):
        return self.text().count(part)

    def wait_count(self, line, count, timeout=30.0):
        """Waits until the whole line (without its line break) has come `count` times; false
        when the stream ends or the time is up first."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.lines.count(line + "\n") < count:
                left = deadline - time.monotonic()
                if left <= 0 or not self.thread.is_alive():
                    return False
                self.changed.wait(min(left, 0.2))
            return True


def wait_for_port(port, host="::1", timeout=10.0):
    import socket

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on [{host}]:{port}")


@pytest.fixture
def services():
    started = []

    def start(function, **kwargs):
        s = Service(function, **kwargs)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
