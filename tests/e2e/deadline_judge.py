"""A baseline, from the same run, for the tests of answers given before a caller's deadline.

The service answers a caller a margin before its deadline (kAnswerMargin). On a busy machine
carrying a call there and back may itself take longer than that margin: the caller then hears
only DEADLINE_EXCEEDED though the service answered in time. Beside such a test a thread calls a
method the service does not have (answered at once, without the link) every 20 ms: the share of
those round trips longer than the margin, or one call in a hundred when that is more, is how
many of the test's calls the machine alone may leave to gRPC's deadline. A service that answers
after its callers' deadlines fails however busy the machine, since then every such call is left
to it."""
import math
import os
import pathlib
import re
import threading
import time

import grpc


def answer_margin():
    """kAnswerMargin in seconds, as the link's source defines it."""
    source = pathlib.Path(os.environ.get("VEK_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
    text = (source / "src/msp/link/command.hpp").read_text()
    found = re.search(r"kAnswerMargin\{(\d+)\}", text)
    assert found, "kAnswerMargin not found in command.hpp"
    return int(found.group(1)) / 1000


MARGIN = answer_margin()
# The share of calls a busy machine may leave to gRPC's deadline however its baseline went.
RARE = 0.01


class Delivery:
    """Round trips of calls answered at once by the service on [::1]:port, measured in a thread
    of their own while the block runs (see the module text)."""

    def __init__(self, port, every=0.02):
        self.port, self.every = port, every
        self.trips = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        with grpc.insecure_channel(f"[::1]:{self.port}",
                                   options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            call = channel.unary_unary("/vek.msp.MspService/NoSuchMethod",
                                       request_serializer=None, response_deserializer=None)
            while not self._stop.is_set():
                issued = time.monotonic()
                try:
                    call(b"", timeout=10)
                except grpc.RpcError:
                    pass  # Unimplemented: the answer is all it measures
                self.trips.append(time.monotonic() - issued)
                self._stop.wait(self.every)

    def slow_share(self):
        """The share of round trips that took longer than the margin."""
        trips = list(self.trips)
        return sum(1 for t in trips if t > MARGIN) / len(trips) if trips else 0.0

    def allowed(self, calls):
        """How many of `calls` calls the machine alone may leave to gRPC's deadline: the share
        the baseline measured, and at least one in a hundred (one of a few calls), since a rare
        stall of a busy machine's scheduler may fall between two of its round trips. A service
        that answers after its callers' deadlines leaves them all."""
        return math.ceil(calls * max(self.slow_share(), RARE))

    def summary(self):
        trips = sorted(self.trips)
        if not trips:
            return "no round trips measured"
        return (f"{len(trips)} round trips beside, longest {trips[-1]:.3f} s, "
                f"{self.slow_share():.2%} over the {MARGIN:.3f} s margin")
