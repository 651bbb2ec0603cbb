"""The clients under load, each a loop in a thread of its own until the load stops: gRPC
readers and SET senders (raw bytes through grpcio), DXL readers and writers over gRPC, HTTP/1.1
keep-alive readers and SET senders, h2c readers (h2load); and the slow HTTP clients that hold
connections meanwhile."""
import collections
import http.client
import json
import re
import socket
import struct
import subprocess
import threading
import time

from vek_system import PORTS

from .record import UNCONFIRMED, fields_of
from .system import (CALL_TIMEOUT, DXL, DXL_DEVICES, GATEWAY, MSP, READS, SET_NAME,
                     SET_RAW_RC)


class Load:
    """Client threads under one stop: each client is called as client(load, index) and runs
    until `stop` is set; gRPC clients share `channels`, the index-th taking channel(index)."""

    def __init__(self, record, baseline, channels):
        self.record, self.baseline, self.channels = record, baseline, channels
        self.stop = threading.Event()
        self.threads = []

    def add(self, client, count):
        self.threads += [threading.Thread(target=client, args=(self, i), daemon=True)
                         for i in range(count)]

    def channel(self, index):
        return self.channels[index % len(self.channels)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def finish(self):
        """Stops every client and waits for it; one that does not end had a request hang."""
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=CALL_TIMEOUT + 10)
            if thread.is_alive():
                self.record.fault("a client thread never finished (a request hung)")


def read_baselines(baseline, channel, http=False):
    """Each read type's own answer, before any fault: through gRPC, and through the gateway
    with `http`. Returns None, or what went wrong."""
    import msp_pb2
    for name, message, route, _ in READS + VERSION_READS:
        raw = channel.unary_unary(MSP + name, request_serializer=None,
                                  response_deserializer=None)(b"", timeout=CALL_TIMEOUT)
        baseline.check(("grpc", name), fields_of(getattr(msp_pb2, message).FromString(raw)),
                       message)
        if http and route is not None:
            status, data = Http1().request("GET", route)
            if status != 200:
                return f"GET {route} answered {status} before any fault"
            baseline.check(("http", route), json.loads(data), message)
    return None


# -- gRPC ---------------------------------------------------------------------------------------

def status_kind(error):
    """The kind of a gRPC error: its code and the head of its message."""
    import grpc
    code = error.code()
    details = error.details() or ""
    if code == grpc.StatusCode.DEADLINE_EXCEEDED and details == "Deadline Exceeded":
        return None  # our own deadline: no answer came
    if code == grpc.StatusCode.UNAVAILABLE:
        return None  # the service could not be reached
    head = re.split(r"[:(]", details, maxsplit=1)[0].strip()
    return f"{code.name} {head}"[:70]


def said_unconfirmed(error):
    """Whether a gRPC error says the SET was written and may be applied."""
    return hasattr(error, "details") and error.details() == UNCONFIRMED


def count_error(record, road, call, error, ok=None):
    """Counts a failed gRPC call by its kind; one that got no answer is also a fault."""
    kind = status_kind(error) if hasattr(error, "code") else None
    if kind is None:
        record.count(f"{road}: NO ANSWER", ok=ok)
        record.fault(f"{call}: no answer: {error}")
    else:
        record.count(f"{road}: {kind}", ok=ok)


def reading(load, index, road, reads):
    """A reader's loop: `reads` in turn from the index-th, each (what it is called, its call,
    its check: check(raw answer, when it was asked) -> (what is wrong or None, the answer))."""
    record = load.record
    i = index
    while not load.stop.is_set():
        what, call, check = reads[i % len(reads)]
        i += 1
        start = time.monotonic()
        try:
            raw = call()
        except Exception as error:  # noqa: BLE001  (grpc.RpcError and nothing else, in practice)
            record.call_done(start, time.monotonic(), what)
            record.read_outcome(start, time.monotonic(), False)
            count_error(record, road, what, error, ok=False)
            continue
        end = time.monotonic()
        record.call_done(start, end, what)
        wrong, answer = check(raw, start)
        record.read_outcome(start, end, not wrong)
        if wrong:
            record.count(f"{road}: WRONG DATA", ok=False)
            answer = " ".join(str(answer).split())
            record.fault(f"{what} issued {record.when(start)}, answered after "
                         f"{end - start:.2f} s: {wrong}: {answer}", kind=f"{road}: wrong data")
        else:
            record.count(f"{road}: OK", ok=True)
            record.read_done(start, end)


def grpc_reader(load, index, reads=READS):
    import msp_pb2
    channel = load.channel(index)

    def read(name, message):
        message = getattr(msp_pb2, message)
        call = channel.unary_unary(MSP + name, request_serializer=None,
                                   response_deserializer=None)

        def check(raw, start):
            value = message.FromString(raw)
            return load.baseline.check(("grpc", name), fields_of(value),
                                       message.DESCRIPTOR.name, start), value
        return f"gRPC {name}", lambda: call(b"", timeout=CALL_TIMEOUT), check
    reading(load, index, "gRPC read", [read(name, message) for name, message, _, _ in reads])


def attitude_reader(load, index):
    """A reader of the attitude alone, so that the exchange after a lost one is often of its id."""
    grpc_reader(load, index, READS[:1])


def rc_payload(sender, seq):
    """The channels and payload of a SetRawRC no other SET has: its sender and its sequence
    number in the channels (see checks.set_order)."""
    channels = [1000 + sender, 1000 + (seq >> 9), 1000 + (seq & 0x1FF), 1500]
    return channels, b"".join(struct.pack("<H", c) for c in channels)


def grpc_setter(load, index):
    """SETs one after another, each once the last was answered."""
    import msp_pb2
    record = load.record
    set_rc = load.channel(index).unary_unary(MSP + "SetRawRCCmd", request_serializer=None,
                                             response_deserializer=None)
    seq = 0
    while not load.stop.is_set():
        seq += 1
        channels, payload = rc_payload(index, seq)
        start = time.monotonic()
        try:
            set_rc(msp_pb2.SetRawRC(rc_channels=channels).SerializeToString(),
                   timeout=CALL_TIMEOUT)
            acknowledged, unconfirmed = True, False
            record.count("gRPC SET: OK")
        except Exception as error:  # noqa: BLE001
            acknowledged, unconfirmed = False, said_unconfirmed(error)
            count_error(record, "gRPC SET", "gRPC SetRawRCCmd", error)
        record.set_sent(SET_RAW_RC, payload, acknowledged, start, time.monotonic(), unconfirmed)
        time.sleep(0.01)


# A ground station's command loop: a SET every LOOP_EVERY seconds, each not waiting for the
# last, each with the deadline the link must answer any caller within, even in a stall. Its
# senders are numbered from LOOP_SENDERS in the payloads.
LOOP_EVERY, LOOP_DEADLINE, LOOP_SENDERS = 0.2, 5.0, 64


def set_loop(load, index):
    import msp_pb2
    record = load.record
    set_rc = load.channel(index).unary_unary(MSP + "SetRawRCCmd", request_serializer=None,
                                             response_deserializer=None)
    answered = []  # an event per SET, set once its answer is recorded

    def record_answer(future, payload, start, done):
        end = time.monotonic()
        error = future.exception()
        if error is None:
            record.count("gRPC SET loop: OK")
        else:
            count_error(record, "gRPC SET loop", "gRPC SetRawRCCmd (command loop)", error)
        record.set_sent(SET_RAW_RC, payload, error is None, start, end,
                        error is not None and said_unconfirmed(error))
        done.set()

    seq = 0
    next_at = time.monotonic()
    while not load.stop.wait(max(next_at - time.monotonic(), 0)):
        seq += 1
        channels, payload = rc_payload(LOOP_SENDERS + index, seq)
        done = threading.Event()
        start = time.monotonic()
        future = set_rc.future(msp_pb2.SetRawRC(rc_channels=channels).SerializeToString(),
                               timeout=LOOP_DEADLINE)
        future.add_done_callback(lambda f, p=payload, s=start, d=done: record_answer(f, p, s, d))
        answered = [event for event in answered if not event.is_set()] + [done]
        next_at = max(next_at + LOOP_EVERY, time.monotonic())
    for event in answered:
        event.wait(LOOP_DEADLINE + 5)


# The version reads: constant, and the ids the link's markers take.
VERSION_READS = [("GetApiVersion", "ApiVersion", None, 1),
                 ("GetFCVersion", "FCVersion", None, 3)]


def version_reader(load, index):
    grpc_reader(load, index, VERSION_READS)


def dxl_reader(load, index):
    """ReadDriverDc1Ch of the devices in turn: the preset speed tells whose answer it is, the
    encoder moves with time."""
    import dxl_pb2
    call = load.channel(index).unary_unary(DXL + "ReadDriverDc1Ch", request_serializer=None,
                                           response_deserializer=None)

    def read(device):
        request = dxl_pb2.DxlDeviceRequest(id=device).SerializeToString()

        def check(raw, start):
            fields = fields_of(dxl_pb2.DriverDc1ChData.FromString(raw))
            if fields["preset_speed"] != DXL_DEVICES[device]:
                return f"answer of device {fields['preset_speed']:#x}", fields
            return load.baseline.check(("dxl", device), fields, "DriverDc1ChData", start), fields
        return f"DXL ReadDriverDc1Ch {device}", lambda: call(request, timeout=CALL_TIMEOUT), check
    reading(load, index, "DXL read", [read(device) for device in DXL_DEVICES])


def dxl_writer(load, index):
    """WriteLed to the devices in turn, on the last channel."""
    import dxl_pb2
    record = load.record
    call = load.channels[-1].unary_unary(DXL + "WriteLed", request_serializer=None,
                                         response_deserializer=None)
    devices = list(DXL_DEVICES)
    seq = 0
    while not load.stop.is_set():
        seq += 1
        request = dxl_pb2.WriteLedRequest(id=devices[seq % len(devices)], value=seq & 0xFF)
        start = time.monotonic()
        try:
            call(request.SerializeToString(), timeout=CALL_TIMEOUT)
            record.count("DXL write: OK")
        except Exception as error:  # noqa: BLE001
            count_error(record, "DXL write", "DXL WriteLed", error)
        record.call_done(start, time.monotonic(), "DXL WriteLed")
        time.sleep(0.02)


# -- HTTP/1.1 and h2c -------------------------------------------------------------------------

class Http1:
    def __init__(self):
        self.conn = None

    def request(self, method, path, body=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("::1", PORTS["gateway"], timeout=CALL_TIMEOUT)
        headers = {"content-type": "application/json"} if body is not None else {}
        try:
            self.conn.request(method, GATEWAY + path, body=body, headers=headers)
            answer = self.conn.getresponse()
            data = answer.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        if answer.will_close:
            self.close()
        return answer.status, data

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def http_reader(load, index):
    record = load.record
    client = Http1()
    i = index
    while not load.stop.is_set():
        _, message, route, _ = READS[i % len(READS)]
        i += 1
        start = time.monotonic()
        try:
            status, data = client.request("GET", route)
        except (OSError, http.client.HTTPException) as error:
            record.count("HTTP/1.1 read: NO ANSWER", ok=False)
            record.fault(f"HTTP/1.1 GET {route}: no answer: {error!r}")
            continue
        if status == 200:
            end = time.monotonic()
            try:
                value = json.loads(data)
            except ValueError:
                value = {"": data}
            wrong = load.baseline.check(("http", route), value if isinstance(value, dict)
                                        else {"": value}, message, start)
            if wrong:
                record.count("HTTP/1.1 read: WRONG DATA", ok=False)
                record.fault(f"HTTP/1.1 GET {route} issued {record.when(start)}: {wrong}: "
                             f"{data[:200]!r}", kind="HTTP/1.1 read: wrong data")
            else:
                record.count("HTTP/1.1 read: 200", ok=True)
                record.read_done(start, end)
        elif status == 500:
            record.count("HTTP/1.1 read: 500", ok=False)
        else:
            record.count(f"HTTP/1.1 read: UNEXPECTED {status}", ok=False)
            record.fault(f"HTTP/1.1 GET {route}: status {status}: {data[:200]!r}")
    client.close()


def http_setter(load, index):
    record = load.record
    client = Http1()
    seq = 0
    while not load.stop.is_set():
        seq += 1
        name = f"h{index}-{seq}"
        start = time.monotonic()
        try:
            status, data = client.request("POST", "/cmd/name",
                                          json.dumps({"craft_name": name}).encode())
        except (OSError, http.client.HTTPException) as error:
            status, data = None, repr(error).encode()
        if status == 200:
            record.count("HTTP/1.1 SET: 200")
        elif status == 500:
            record.count("HTTP/1.1 SET: 500")
        else:
            record.count(f"HTTP/1.1 SET: {'NO ANSWER' if status is None else status}")
            record.fault(f"HTTP/1.1 POST /cmd/name: {status}: {data[:200]!r}")
        record.set_sent(SET_NAME, name.encode(), status == 200, start, time.monotonic(),
                        status == 500 and UNCONFIRMED.encode() in (data or b""))
        time.sleep(0.01)


class H2Readers:
    """h2c readers: h2load rounds of a few seconds each until stopped, figures summed."""

    def __init__(self, clients, round_seconds, stop):
        self.argv = ["h2load", "-c", str(clients), "-m", "2", "-t", "1", "-D",
                     str(max(int(round_seconds), 1)),
                     f"http://[::1]:{PORTS['gateway']}{GATEWAY}/attitude"]
        self.stop = stop
        self.figures = collections.Counter()
        self.missing = []  # outputs without figures
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stop.is_set():
            out = subprocess.run(self.argv, capture_output=True, text=True,
                                 timeout=CALL_TIMEOUT * 4).stdout
            figures = h2load_figures(out)
            if figures is None:
                self.missing.append(out[-300:])
            else:
                self.figures.update(figures)

    def join(self):
        self.thread.join()


def h2load_figures(out):
    done = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                     r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if not done or not codes:
        return None
    return {"done": int(done.group(3)), "failed": int(done.group(5)),
            "errored": int(done.group(6)), "timeout": int(done.group(7)),
            "2xx": int(codes.group(1)), "4xx": int(codes.group(3)), "5xx": int(codes.group(4))}


# -- slow HTTP clients --------------------------------------------------------------------------

class SlowClients:
    """Idle connections, heads a byte a second, bodies never finished; all held open."""

    HEAD = (f"POST {GATEWAY}/cmd/name HTTP/1.1\r\nhost: localhost\r\n"
            "content-type: application/json\r\ncontent-length: 100000\r\n\r\n"
            "{\"craft_name\": \"").encode()

    def __init__(self, idle, trickle, unfinished):
        self.socks = []     # (kind, socket)
        self.trickling = []
        self.stop = threading.Event()
        self.refused = 0
        for kind, n in (("idle", idle), ("trickle", trickle), ("unfinished", unfinished)):
            for _ in range(n):
                try:
                    sock = socket.create_connection(("::1", PORTS["gateway"]), timeout=5)
                except OSError:
                    self.refused += 1
                    continue
                sock.setblocking(False)
                self.socks.append((kind, sock))
                if kind == "unfinished":
                    try:
                        sock.send(self.HEAD)
                    except OSError:
                        pass
                elif kind == "trickle":
                    self.trickling.append(sock)
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()

    def _trickle(self):
        head = f"GET {GATEWAY}/attitude HTTP/1.1\r\nhost: localhost\r\n".encode()
        i = 0
        while not self.stop.wait(1.0):
            byte = head[i % len(head):i % len(head) + 1]
            i += 1
            for sock in self.trickling:
                try:
                    sock.send(byte, socket.MSG_DONTWAIT)
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.thread.join()
        for _, sock in self.socks:
            sock.close()

    def still_open(self):
        held = collections.Counter()
        for kind, sock in self.socks:
            held[kind] += _open(sock)
        return ", ".join(f"{kind} {n}" for kind, n in held.items())


def _open(sock):
    try:
        return sock.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
