"""Stand-ins for the system's own services, for tests that need to see exactly what a service
under test asks of its peers.

    observer = ObserverStub()           # vek.observer.ObserverService on [::1]:50060
    ...
    observer.wait_for(lambda calls: ("NotifyReady", "msp") in calls)
    observer.calls                      # ("WaitForService", "config"), ..., in arrival order
                                        # (the latest 10,000)
    observer.stop()

Every call is answered at once: WaitForService grants, the others answer the empty message.
`on_call(method, name)` may be given to run something when a call arrives (before it is
answered), e.g. to look at the world at the moment a service reports ready.
"""
import threading
import time
from concurrent import futures

import grpc

from sim.recent import RecentWindow

OBSERVER = "/vek.observer.ObserverService/"
GRANTED = b"\x08\x01"  # ReadyResponse{ready: true}


def first_text_field(data):
    """Field 1 of a message that holds one short text (ServiceRequest, SelectRequest...)."""
    if len(data) >= 2 and data[0] == 0x0A and data[1] < 128:
        return data[2:2 + data[1]].decode(errors="replace")
    return ""


class ObserverStub(grpc.GenericRpcHandler):
    def __init__(self, port=50060, on_call=None):
        self.calls = RecentWindow(10000)
        self.on_call = on_call
        self._changed = threading.Condition()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[self])
        if self.server.add_insecure_port(f"[::1]:{port}") == 0:
            raise OSError(f"cannot listen on [::1]:{port}")
        self.server.start()

    def service(self, details):
        if not details.method.startswith(OBSERVER):
            return None
        method = details.method[len(OBSERVER):]

        def answer(request, context):
            name = first_text_field(request)
            if self.on_call is not None:
                self.on_call(method, name)
            with self._changed:
                self.calls.append((method, name))
                self._changed.notify_all()
            return GRANTED if method == "WaitForService" else b""

        return grpc.unary_unary_rpc_method_handler(answer)

    def wait_for(self, predicate, timeout=30.0):
        """Waits until predicate(calls) holds; returns whether it did."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate(list(self.calls)):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    def stop(self):
        self.server.stop(grace=None).wait()
