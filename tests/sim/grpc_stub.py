"""A stand-in for a gRPC service of the system or around it (MSP and DXL, navigation, vision).

It serves every method of its services over raw bytes, records each call (request path and
request bytes; the latest 10,000, so that a long run stays its size), and answers a canned reply (all fields zero unless set) or a chosen status.
With `handshake` it starts as the real service does: WaitForService with its name at the
observer, serve, then NotifyReady; the MSP stand-in also reports a board to the configuration
service, which lets the observer release the services that wait for a selected drone.

From pytest:

    nav = StubServer("nav").start()
    nav.reply("CommandTakeoff", message("vek.nav.NavStatusResponse")(status="ok"))
    nav.fail("CommandLand", grpc.StatusCode.INVALID_ARGUMENT, "refused")
    nav.reply("CommandYaw", b"", times=2)   # the reply sent twice, as a misbehaving peer might
    ... nav.calls ...
    nav.stop()

As a process: python3 tests/sim/grpc_stub.py nav|vision|msp [--port N] [--no-handshake]
prints "ready" once serving and serves until its standard input closes.
"""
import argparse
import os
import sys
import threading
from concurrent import futures

import grpc

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from sim.proto_messages import message, service  # noqa: E402
from sim.recent import RecentWindow  # noqa: E402

OBSERVER = "[::1]:50060"
CONFIG = "[::1]:50059"

# Who each stand-in is: its services, its port and the name it gives the observer.
ROLES = {
    "msp": (["vek.msp.MspService", "vek.dxl.DxlService"], 50051, "msp"),
    "nav": (["vek.nav.NavigationManager"], 50052, "nav"),
    "vision": (["vek.vis.VisionManager"], 50053, "vision"),
}


def unary(channel, path, request):
    return channel.unary_unary(path, request_serializer=None, response_deserializer=None)(
        request.SerializeToString(), timeout=30)


class StubServer:
    def __init__(self, role, port=None, handshake=True, board="FAKE"):
        self.services, default_port, self.name = ROLES[role]
        self.port = default_port if port is None else port
        self.handshake = handshake
        self.board = board
        self.paths = {}
        for name in self.services:
            for method in service(name).methods:
                self.paths[f"/{name}/{method.name}"] = method
        self.lock = threading.Lock()
        self.calls = RecentWindow(10000)  # (path, request bytes), in arrival order
        self.replies = {}  # method name -> reply bytes
        self.statuses = {}  # method name -> (code, details)
        self.times = {}  # method name -> how many times its reply is sent, when not once
        self.called = threading.Condition(self.lock)
        self.server = None

    # What to answer ---------------------------------------------------------------------

    def reply(self, method, reply, times=1):
        """A reply sent `times` times (before the status, when one is chosen afterwards)."""
        with self.lock:
            self.replies[method] = reply if isinstance(reply, bytes) else reply.SerializeToString()
            self.statuses.pop(method, None)
            self.times.pop(method, None)
            if times != 1:
                self.times[method] = times

    def fail(self, method, code, details=""):
        with self.lock:
            self.statuses[method] = (code, details)

    def clear(self):
        with self.lock:
            self.calls.clear()
            self.replies.clear()
            self.statuses.clear()
            self.times.clear()

    def take_calls(self):
        """The calls since the last take (the latest of them)."""
        with self.lock:
            calls = list(self.calls)
            self.calls.clear()
            return calls

    def wait_calls(self, count, timeout=20):
        with self.called:
            return self.called.wait_for(lambda: len(self.calls) >= count, timeout)

    # Serving ----------------------------------------------------------------------------

    def _answer(self, path):
        method = self.paths[path]

        def take(request):
            with self.lock:
                self.calls.append((path, request))
                self.called.notify_all()
                return (self.statuses.get(method.name), self.replies.get(method.name, b""),
                        self.times.get(method.name))

        def answer(request, context):
            status, reply, _ = take(request)
            if status is not None:
                context.abort(*status)
            return reply

        def answer_times(request, context):
            status, reply, times = take(request)
            for _ in range(1 if times is None else times):
                yield reply
            if status is not None:
                context.abort(*status)

        return answer, answer_times

    def _handler(self):
        stub = self

        class Handler(grpc.GenericRpcHandler):
            def service(self, details):
                if details.method not in stub.paths:
                    return None
                answer, answer_times = stub._answer(details.method)
                with stub.lock:
                    once = stub.paths[details.method].name not in stub.times
                if once:
                    return grpc.unary_unary_rpc_method_handler(answer)
                return grpc.unary_stream_rpc_method_handler(answer_times)

        return Handler()

    def start(self):
        if self.handshake:
            with grpc.insecure_channel(OBSERVER) as observer:
                unary(observer, "/vek.observer.ObserverService/WaitForService",
                      message("vek.observer.ServiceRequest")(service_name=self.name))
        self.listen()
        if self.handshake:
            if self.name == "msp":
                with grpc.insecure_channel(CONFIG) as config:
                    unary(config, "/vek.config.ConfigService/SelectConfigByDrone",
                          message("vek.config.SelectedDroneRequest")(name=self.board))
            with grpc.insecure_channel(OBSERVER) as observer:
                unary(observer, "/vek.observer.ObserverService/NotifyReady",
                      message("vek.observer.NotifyRequest")(service_name=self.name))
        return self

    def listen(self):
        """Serves again on the same port (after stop()), without the observer."""
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=16),
                                  options=[("grpc.so_reuseport", 0),
                                           ("grpc.keepalive_permit_without_calls", 1),
                                           ("grpc.http2.min_ping_interval_without_data_ms", 5000)])
        self.server.add_generic_rpc_handlers((self._handler(),))
        bound = self.server.add_insecure_port(f"[::1]:{self.port}")
        if bound == 0:
            raise OSError(f"cannot listen on [::1]:{self.port}")
        self.port = bound
        self.server.start()
        return self

    def stop(self):
        if self.server is not None:
            self.server.stop(grace=0).wait()
            self.server = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=sorted(ROLES))
    parser.add_argument("--port", type=int)
    parser.add_argument("--no-handshake", action="store_true")
    args = parser.parse_args()
    stub = StubServer(args.role, port=args.port, handshake=not args.no_handshake)
    try:
        stub.start()
    except KeyboardInterrupt:
        stub.stop()
        return 0
    except (grpc.RpcError, OSError) as error:
        # One line that says why, instead of a traceback: a launcher shows it as the reason.
        detail = error.details() if isinstance(error, grpc.RpcError) else str(error)
        print(f"{args.role} stub failed to start: {detail}", file=sys.stderr, flush=True)
        stub.stop()
        return 1
    print("ready", flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass  # Ctrl+C ends the stand-in as quietly as the services end
    finally:
        stub.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
