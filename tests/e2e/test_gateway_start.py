"""The gateway's start against an observer stand-in that holds its answer to NotifyReady: the
listener is bound first, connections wait in its backlog, and they are served only once the
observer has answered. The gateway also lifts its open-file limit so that its own connection
bound is what limits."""
import resource
import select
import socket
import threading
from concurrent import futures

import grpc

from conftest import LAUNCHER, Service
from gateway_stack import GATEWAY_PORT, PREFIX
from sim.grpc_stub import StubServer

OBSERVER = "/vek.observer.ObserverService/"


class HeldObserver:
    """Grants WaitForService at once; holds NotifyReady until released."""

    def __init__(self):
        self.notified = threading.Event()
        self.release = threading.Event()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                                  options=[("grpc.so_reuseport", 0)])
        observer = self

        class Handler(grpc.GenericRpcHandler):
            def service(self, details):
                if details.method == OBSERVER + "WaitForService":
                    return grpc.unary_unary_rpc_method_handler(lambda request, context: b"")
                if details.method == OBSERVER + "NotifyReady":
                    return grpc.unary_unary_rpc_method_handler(observer._notify_ready)
                return None

        self.server.add_generic_rpc_handlers((Handler(),))
        assert self.server.add_insecure_port("[::1]:50060") == 50060
        self.server.start()

    def _notify_ready(self, request, context):
        self.notified.set()
        self.release.wait(60)
        return b""

    def stop(self):
        self.release.set()
        self.server.stop(grace=0).wait()


def soft_open_file_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return soft, hard
    raise AssertionError("no open-file limit in /proc")


def test_connections_wait_for_the_ready_answer_and_the_file_limit_is_lifted(tmp_path):
    observer = HeldObserver()
    stubs = [StubServer(role, handshake=False).listen() for role in ("msp", "nav", "vision")]
    # Started with a low soft limit, as a login shell would give it.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    low = min(hard, 256)
    code = (f"import resource\nresource.setrlimit(resource.RLIMIT_NOFILE, ({low}, {hard}))\n"
            + LAUNCHER.format(function="gateway_runtime"))
    gateway = Service("gateway_runtime", cwd=str(tmp_path), code=code)
    try:
        assert observer.notified.wait(30), "the gateway never reported ready"
        # Bound by now: the connection is taken into the backlog, and not served yet.
        with socket.create_connection(("::1", GATEWAY_PORT), timeout=20) as sock:
            sock.sendall(f"GET {PREFIX}/nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
            readable, _, _ = select.select([sock], [], [], 1.0)
            assert not readable, "answered before the observer answered NotifyReady"
            observer.release.set()
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = sock.recv(4096)
                assert chunk, answer
                answer += chunk
            assert answer.startswith(b"HTTP/1.1 404 "), answer

        soft, hard_seen = soft_open_file_limit(gateway.proc.pid)
        assert soft == hard_seen, (soft, hard_seen)
        code, out, _ = gateway.interrupt(timeout=20)
        assert out == "interrupted\n"
    finally:
        gateway.stop()
        for stub in stubs:
            stub.stop()
        observer.stop()
