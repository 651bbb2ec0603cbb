"""Floods of HTTP/2 streams that a hostile local client can throw at the gateway, on raw sockets
with the frames written by hand: streams reset as soon as they are opened, on connections opened
again whenever the gateway closes them (rapid reset), or paced so that each connection stays
within its share; answers asked for and never read (a zero stream window, the connection kept
alive by pings); and a crowd of connections arriving at once. Beside them, a normal HTTP/2
client that cancels a request now and then. Used by scripts/fault_load and the end-to-end tests
of the gateway's bounds."""
import select
import selectors
import socket
import struct
import threading
import time

from msp_floods import H2_PREFACE, h2_frame

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS = 0x01, 0x04
CANCEL = 0x8


def get_block(path):
    """The header block of a GET of `path` for localhost: static-table references and literals
    without indexing, so that every stream's block is the same bytes."""
    def literal(index, value):
        return bytes([index, len(value)]) + value

    return b"\x82\x86" + literal(4, path.encode()) + literal(1, b"localhost")


def get_stream(block, stream):
    return h2_frame(HEADERS, END_STREAM | END_HEADERS, stream, block)


def reset(stream):
    return h2_frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL))


class RapidReset:
    """`workers` threads, each on one connection to the gateway at `port` at a time: streams
    opened with a GET of `path` (a route that starts a gRPC call) and reset at once, `batch`
    pairs a write. Every other worker sends a batch's resets in a write of their own a moment
    after its requests, so that the requests are taken in before their resets. A connection the
    gateway closes (GOAWAY, or a write that cannot go on) is opened again at once."""

    def __init__(self, port, path, workers=10, batch=50):
        self.port, self.block, self.batch = port, get_block(path), batch
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.opened = self.closed_by_gateway = self.refused = self.streams = 0
        self.threads = [threading.Thread(target=self._run, args=(n % 2 == 1,), daemon=True)
                        for n in range(workers)]
        for thread in self.threads:
            thread.start()

    def _count(self, **figures):
        with self.lock:
            for name, n in figures.items():
                setattr(self, name, getattr(self, name) + n)

    def _run(self, split):
        while not self.stop.is_set():
            try:
                sock = socket.create_connection(("::1", self.port), timeout=1)
            except OSError:
                self._count(refused=1)
                self.stop.wait(0.01)
                continue
            self._count(opened=1)
            try:
                self._attack(sock, split)
            except OSError:
                self._count(closed_by_gateway=1)
            finally:
                sock.close()

    def _attack(self, sock, split):
        sock.sendall(H2_PREFACE + h2_frame(SETTINGS, 0, 0, b""))
        stream = 1
        while not self.stop.is_set():
            ids = range(stream, stream + 2 * self.batch, 2)
            stream += 2 * self.batch
            if split:
                sock.sendall(b"".join(get_stream(self.block, i) for i in ids))
                time.sleep(0.001)
                sock.sendall(b"".join(reset(i) for i in ids))
            else:
                sock.sendall(b"".join(get_stream(self.block, i) + reset(i) for i in ids))
            self._count(streams=self.batch)
            # What the gateway sends is read and dropped; its close ends the connection.
            while select.select([sock], [], [], 0)[0]:
                if not sock.recv(65536):
                    raise ConnectionResetError("closed by the gateway")

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()


class UnreadAnswers:
    """`connections` connections to the gateway at `port`, each asking for `streams` GETs of
    `path` with a stream window of zero, so that no answer's body can come; what the gateway
    sends is read (its frames, never a body), and a ping goes every second. A connection the
    gateway closes is opened again at once."""

    def __init__(self, port, path, connections=500, streams=100):
        settings = h2_frame(SETTINGS, 0, 0, struct.pack(">HI", 0x4, 0))  # INITIAL_WINDOW_SIZE 0
        block = get_block(path)
        self.opening = H2_PREFACE + settings + b"".join(
            get_stream(block, stream) for stream in range(1, 2 * streams, 2))
        self.port, self.count = port, connections
        self.stop = threading.Event()
        self.opened = self.closed_by_gateway = self.held = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        sock = socket.create_connection(("::1", self.port), timeout=3)
        sock.sendall(self.opening)
        sock.setblocking(False)
        self.opened += 1
        return sock

    def _run(self):
        sel = selectors.DefaultSelector()
        conns = set()
        next_ping = time.monotonic() + 1.0

        def drop(sock):
            sel.unregister(sock)
            conns.discard(sock)
            sock.close()
            self.closed_by_gateway += 1

        while not self.stop.is_set():
            for _ in range(min(self.count - len(conns), 100)):
                try:
                    sock = self._open()
                except OSError:
                    break
                conns.add(sock)
                sel.register(sock, selectors.EVENT_READ)
            self.held = len(conns)
            if time.monotonic() >= next_ping:
                next_ping = time.monotonic() + 1.0
                for sock in list(conns):
                    try:
                        sock.send(h2_frame(PING, 0, 0, b"\0" * 8))
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        drop(sock)
            for key, _ in sel.select(timeout=0.05):
                try:
                    if key.fileobj.recv(65536):
                        continue
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    pass
                drop(key.fileobj)
        for sock in list(conns):
            sel.unregister(sock)
            sock.close()
        sel.close()

    def close(self):
        self.stop.set()
        self.thread.join()


class PacedResets:
    """`per_second` streams a second opened with a GET of `path` and reset a moment later (so
    that each starts its call), spread over `connections` connections to the gateway at `port`:
    a client that cancels much, each connection within its own share."""

    def __init__(self, port, path, per_second=100, connections=10):
        self.port, self.block = port, get_block(path)
        self.pause = connections / per_second
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.streams = self.closed_by_gateway = 0
        self.threads = [threading.Thread(target=self._run, args=(n,), daemon=True)
                        for n in range(connections)]
        for thread in self.threads:
            thread.start()

    def _run(self, n):
        self.stop.wait(self.pause * n / len(self.threads))  # spread over the period
        while not self.stop.is_set():
            try:
                with socket.create_connection(("::1", self.port), timeout=3) as sock:
                    sock.sendall(H2_PREFACE + h2_frame(SETTINGS, 0, 0, b""))
                    stream = 1
                    while not self.stop.wait(self.pause):
                        sock.sendall(get_stream(self.block, stream))
                        time.sleep(0.005)
                        sock.sendall(reset(stream))
                        stream += 2
                        with self.lock:
                            self.streams += 1
                        while select.select([sock], [], [], 0)[0]:
                            if not sock.recv(65536):
                                raise ConnectionResetError("closed by the gateway")
            except OSError:
                with self.lock:
                    self.closed_by_gateway += 1

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()


class CancellingClient:
    """A normal HTTP/2 client on one connection, as a browser tab is: GETs of `path` one after
    another, and once a second one more that it cancels a moment after sending it. Keeps
    (start, seconds, outcome) of each request it waited for, and counts the GOAWAYs it got and
    the requests it lost (reset by the gateway, or cut short by the connection's end)."""

    def __init__(self, port, path, cancel_every=1.0):
        self.port, self.block, self.cancel_every = port, get_block(path), cancel_every
        self.results = []
        self.goaways = self.lost = self.cancelled = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection(("::1", self.port), timeout=30) as sock:
                    self._serve(sock)
            except OSError:
                pass

    def _serve(self, sock):
        sock.sendall(H2_PREFACE + h2_frame(SETTINGS, 0, 0, b""))
        self.buffer = b""
        stream, next_cancel = 1, time.monotonic() + self.cancel_every
        while not self.stop.is_set():
            if time.monotonic() >= next_cancel:
                next_cancel += self.cancel_every
                sock.sendall(get_stream(self.block, stream))
                time.sleep(0.005)
                sock.sendall(reset(stream))
                self.cancelled += 1
                stream += 2
            start = time.monotonic()
            sock.sendall(get_stream(self.block, stream))
            outcome = self._answer(sock, stream)
            with self.lock:
                self.results.append((start, time.monotonic() - start, outcome))
            stream += 2
            if outcome != 200:
                self.lost += 1
                return
            self.stop.wait(0.02)

    def _answer(self, sock, stream):
        """200 once the stream's answer has ended with that status; else what ended it."""
        status = None
        while True:
            while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
                data = sock.recv(65536)
                if not data:
                    return "closed"
                self.buffer += data
            length = int.from_bytes(self.buffer[:3], "big")
            type_, flags = self.buffer[3], self.buffer[4]
            sid = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            if type_ == SETTINGS and not flags & 0x1:
                sock.sendall(h2_frame(SETTINGS, 0x1, 0, b""))
            elif type_ == PING and not flags & 0x1:
                sock.sendall(h2_frame(PING, 0x1, 0, payload))
            elif type_ == GOAWAY:
                self.goaways += 1
                return "GOAWAY"
            elif sid == stream and type_ == RST_STREAM:
                return "reset"
            elif type_ == DATA and length:
                # The connection's window is given back; the stream's is far from used.
                sock.sendall(h2_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", length)))
            if sid == stream and type_ == HEADERS:
                # nghttp2 sends ":status 200" as the static table's entry 8.
                status = 200 if payload[:1] == b"\x88" else payload[:1].hex()
            if sid == stream and type_ in (HEADERS, DATA) and flags & END_STREAM:
                return status

    def between(self, start, end):
        with self.lock:
            return [r for r in self.results if start <= r[0] < end]

    def close(self):
        self.stop.set()
        self.thread.join(timeout=60)


class ConnectionBurst:
    """`count` connections to the gateway at `port` opened at once, as fast as they go, and
    held silent until closed: a crowd arriving together. Counts those opened and refused."""

    def __init__(self, port, count=1000):
        self.socks = []
        self.refused = 0
        for _ in range(count):
            try:
                sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex(("::1", port))
                self.socks.append(sock)
            except OSError:
                self.refused += 1

    def close(self):
        for sock in self.socks:
            sock.close()


class TrickledUploads:
    """`count` HTTP/1.1 connections to the gateway at `port`, each sending a POST of `path` whose
    body of `length` bytes comes one byte every `pause` seconds: slow, but whole in the end. A
    connection the gateway closes is opened again. Counts those opened and closed."""

    def __init__(self, port, path, count=60, length=1000, pause=0.15):
        self.port, self.count, self.pause = port, count, pause
        self.head = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     f"Content-Length: {length}\r\n\r\n").encode()
        self.opened = self.closed_by_gateway = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        sock = socket.create_connection(("::1", self.port), timeout=3)
        sock.sendall(self.head)
        self.opened += 1
        return sock

    def _run(self):
        socks = []
        while not self.stop.is_set():
            while len(socks) < self.count:
                try:
                    socks.append(self._open())
                except OSError:
                    break
            for sock in list(socks):
                try:
                    sock.sendall(b" ")
                except OSError:
                    socks.remove(sock)
                    sock.close()
                    self.closed_by_gateway += 1
            self.stop.wait(self.pause)
        for sock in socks:
            sock.close()

    def close(self):
        self.stop.set()
        self.thread.join()
