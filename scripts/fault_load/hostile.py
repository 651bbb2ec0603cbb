"""Hostile clients, each run alone after the load, and the probe of normal requests that must
be answered meanwhile."""
import collections
import http.client
import os
import socket
import subprocess
import tempfile
import threading
import time
from concurrent import futures

from gateway_floods import RapidReset
from msp_floods import H2_PREFACE, h2_frame, unread_calls
from vek_system import PORTS

from .system import GATEWAY

PROBE_REQUESTS, PROBE_WITHIN, PROBE_SHARE = 200, 2.0, 0.95


def header_bomb():
    """Bytes of one bombing connection: ten streams, each one HEADERS frame of HPACK
    references to a 4,000-byte header (64 MB decoded apiece), then a header block that goes
    on in CONTINUATION frames."""
    entry = b"\x40\x06x-bomb\x7f\xa1\x1e" + b"a" * 4000  # into the dynamic table: index 62
    get = b"\x82\x86\x84\x01\x09localhost"             # GET, http, /, :authority
    out = H2_PREFACE + h2_frame(4, 0, 0, b"")
    for stream in range(1, 21, 2):
        block = get + (entry if stream == 1 else b"")
        out += h2_frame(1, 0x05, stream, block + b"\xbe" * (16384 - len(block)))
    out += h2_frame(1, 0x01, 21, get + b"\xbe" * (16384 - len(get)))
    return out + h2_frame(9, 0, 21, b"\xbe" * 16384) * 40


class Hostile:
    """`count` connections playing one kind of hostile client from one thread: each is opened,
    sent its opening bytes, then one more byte of `drip` every `pause` seconds; a connection
    the gateway closes is opened again at once; `held` of them are open."""

    def __init__(self, count, opening, drip=b"", pause=1.0):
        self.count, self.opening, self.drip, self.pause = count, opening, drip, pause
        self.stop = threading.Event()
        self.opened = self.closed_by_gateway = self.held = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        import selectors
        sel = selectors.DefaultSelector()
        conns = {}  # socket -> [bytes still to send, drip position]
        next_drip = time.monotonic() + self.pause

        def drop(sock):
            sel.unregister(sock)
            del conns[sock]
            sock.close()

        while not self.stop.is_set():
            for _ in range(min(self.count - len(conns), 500)):
                try:
                    sock = socket.create_connection(("::1", PORTS["gateway"]), timeout=3)
                except OSError:
                    break
                sock.setblocking(False)
                conns[sock] = [self.opening, 0]
                sel.register(sock, selectors.EVENT_READ)
                self.opened += 1
            now = time.monotonic()
            drip = bool(self.drip) and now >= next_drip
            if drip:
                next_drip = now + self.pause
            for sock, state in list(conns.items()):
                if not state[0] and not drip:
                    continue
                try:
                    if state[0]:
                        state[0] = state[0][sock.send(state[0]):]
                    else:
                        at = state[1] % len(self.drip)
                        sock.send(self.drip[at:at + 1])
                        state[1] += 1
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    self.closed_by_gateway += 1
                    drop(sock)
            for key, _ in sel.select(timeout=0.05):
                try:
                    if key.fileobj.recv(65536):
                        continue
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    pass
                self.closed_by_gateway += 1
                drop(key.fileobj)
            self.held = len(conns)
        for sock in list(conns):
            drop(sock)
        sel.close()

    def close(self):
        self.stop.set()
        self.thread.join()


class H2loadFlood:
    """h2load with these arguments for a while; `out` is what it printed, once closed."""

    def __init__(self, argv):
        self.out = ""
        self.proc = subprocess.Popen(["h2load", *argv], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)

    def close(self, timeout):
        try:
            self.out = self.proc.communicate(timeout=timeout)[0]
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


# -- HTTP/2 rapid reset --------------------------------------------------------------------------

def rapid_reset(workers):
    """RapidReset workers on the attitude route, which starts a gRPC call for each stream."""
    return RapidReset(PORTS["gateway"], GATEWAY + "/attitude", workers=workers)


# -- unread gRPC streams --------------------------------------------------------------------------

UNREAD_CONNECTIONS, UNREAD_STREAMS = 12, 10000


class UnreadStreams:
    """UNREAD_CONNECTIONS connections to the MSP service, each sending UNREAD_STREAMS calls and
    never reading a reply; a connection the service closes is opened again at once. Only the
    service's first SETTINGS frame is read, to acknowledge it as any HTTP/2 client does."""

    def __init__(self):
        self.stop = threading.Event()
        self.opened = self.closed_by_service = 0
        self.calls = unread_calls(UNREAD_STREAMS, PORTS["msp"])
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        sock = socket.create_connection(("::1", PORTS["msp"]), timeout=3)
        sock.sendall(H2_PREFACE + h2_frame(4, 0, 0, b""))
        head = b""
        while len(head) < 9:
            chunk = sock.recv(9 - len(head))
            if not chunk:
                raise OSError("closed before its settings")
            head += chunk
        left = int.from_bytes(head[:3], "big")
        while left:
            chunk = sock.recv(left)
            if not chunk:
                raise OSError("closed in its settings")
            left -= len(chunk)
        sock.sendall(h2_frame(4, 0x01, 0, b""))  # acknowledged: its stream bound applies
        sock.setblocking(False)
        return sock

    def _run(self):
        import select
        poller = select.poll()
        conns = {}  # fd -> [socket, bytes still to send]
        while not self.stop.is_set():
            while len(conns) < UNREAD_CONNECTIONS and not self.stop.is_set():
                try:
                    sock = self._open()
                except OSError:
                    time.sleep(0.05)
                    break
                conns[sock.fileno()] = [sock, self.calls]
                self.opened += 1
            for fd, state in list(conns.items()):
                events = select.POLLRDHUP | (select.POLLOUT if state[1] else 0)
                poller.register(fd, events)
            for fd, event in poller.poll(50):
                sock, rest = conns[fd]
                if event & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                    self.closed_by_service += 1
                elif rest:
                    try:
                        conns[fd][1] = rest[sock.send(rest[:65536]):]
                        continue
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        self.closed_by_service += 1
                else:
                    continue
                poller.unregister(fd)
                del conns[fd]
                sock.close()
            for fd in conns:
                poller.unregister(fd)
        for sock, _ in conns.values():
            sock.close()

    def close(self):
        self.stop.set()
        self.thread.join()


# -- the probe ----------------------------------------------------------------------------------

def probe(route, body=None):
    """PROBE_REQUESTS GETs (with `body`, POSTs of it), each on a fresh connection, ten at a
    time: how many were answered within PROBE_WITHIN seconds, and what became of the others."""
    missed = collections.Counter()
    lock = threading.Lock()

    def one(n):
        start = time.monotonic()
        try:
            conn = http.client.HTTPConnection("::1", PORTS["gateway"], timeout=PROBE_WITHIN)
            try:
                conn.connect()
            except OSError as error:
                raise ConnectionError(f"connect: {type(error).__name__}") from error
            if body is None:
                conn.request("GET", GATEWAY + route, headers={"host": "localhost"})
            else:
                conn.request("POST", GATEWAY + route, body=body,
                             headers={"host": "localhost", "content-type": "application/json"})
            conn.getresponse().read()
            conn.close()
            kind = None if time.monotonic() - start <= PROBE_WITHIN else "late"
        except ConnectionError as error:
            kind = str(error) if str(error).startswith("connect") else type(error).__name__
        except (OSError, http.client.HTTPException) as error:
            kind = type(error).__name__
        if kind:
            with lock:
                missed[kind] += 1

    with futures.ThreadPoolExecutor(10) as pool:
        list(pool.map(one, range(PROBE_REQUESTS)))
    return PROBE_REQUESTS - sum(missed.values()), missed


def h2c_probe(route, body):
    """PROBE_REQUESTS POSTs of `body` over h2c, ten connections of one stream at a time
    (h2load): how many were answered 200 within PROBE_WITHIN seconds, and what became of the
    others."""
    missed = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="vek-h2c-probe-") as tmp:
        data, log = os.path.join(tmp, "body.json"), os.path.join(tmp, "log")
        with open(data, "wb") as f:
            f.write(body)
        try:
            subprocess.run(["h2load", "-c", "10", "-m", "1", "-n", str(PROBE_REQUESTS),
                            "-d", data, "-H", "content-type: application/json",
                            f"--log-file={log}",
                            f"http://[::1]:{PORTS['gateway']}{GATEWAY}{route}"],
                           capture_output=True, timeout=PROBE_REQUESTS * PROBE_WITHIN)
        except subprocess.TimeoutExpired:
            pass  # what it did not log counts as unanswered
        rows = []
        if os.path.exists(log):
            with open(log) as f:  # start time, status, microseconds to the answer's end
                rows = [line.split("\t") for line in f if line.count("\t") >= 2]
    for _, status, took in (row[:3] for row in rows):
        if status != "200":
            missed[f"status {status}"] += 1
        elif int(took) > PROBE_WITHIN * 1e6:
            missed["late"] += 1
    if len(rows) < PROBE_REQUESTS:
        missed["no answer"] += PROBE_REQUESTS - len(rows)
    return PROBE_REQUESTS - sum(missed.values()), missed


def probe_words(answered, missed, what="normal requests"):
    """What became of the probe, for a phase's line, beside its bound."""
    words = (f"{what} answered within {PROBE_WITHIN:.0f} s: {answered} of {PROBE_REQUESTS} "
             f"(at least {PROBE_SHARE * PROBE_REQUESTS:.0f})")
    if missed:
        words += " (" + ", ".join(f"{k} {n}" for k, n in missed.items()) + ")"
    return words
