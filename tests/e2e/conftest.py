"""Shared helpers: the built module, and services started in subprocesses."""
import os
import signal
import subprocess
import sys
import time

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

    def interrupt(self, timeout=10):
        self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout=10):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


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
