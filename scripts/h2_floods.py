"""What a hostile local program can do to a gRPC port below the level of calls: frames that
cost the server memory or time (header blocks that never end or expand without bound, resets,
frames that ask for answers it never reads) and connections that hold a place and do nothing.
Used by the end-to-end tests of the services' bounds."""
import selectors
import socket
import struct
import threading
import time

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 8, 9
END_STREAM, ACK, END_HEADERS = 0x01, 0x01, 0x04


def frame(type_, flags, stream, payload=b""):
    return (struct.pack(">I", len(payload))[1:] + bytes([type_, flags])
            + struct.pack(">I", stream) + payload)


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with a `prefix_bits` prefix, `first` holding the bits above it."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(index, value):
    """A literal field without indexing, its name from the static table."""
    return hpack_int(index, 4) + hpack_int(len(value), 7) + value


def call_block(path, port):
    """The header block of a unary call to `path`."""
    return (b"\x83\x86" + literal(4, path.encode()) + literal(1, f"[::1]:{port}".encode())
            + literal(31, b"application/grpc") + b"\x00\x02te\x08trailers")


def _hpack_bomb(state):
    # One entry of nearly the whole dynamic table, then blocks that name it thousands of times:
    # each byte sent asks for 4 KB of header.
    if state["stream"] == 1:
        value = b"x" * 4000
        block = call_block(state["path"], state["port"]) + b"\x40\x01b" + hpack_int(len(value), 7) + value
        state["stream"] += 2
        return frame(HEADERS, END_HEADERS, 1, block)  # the call waits: its request never comes
    if not state.get("open"):
        state["open"] = True
        return frame(HEADERS, END_STREAM, 3, b"\x83\x86" + b"\xbe" * 16000)
    return frame(CONTINUATION, 0, 3, b"\xbe" * 16000)


def _continuation(state):
    # A header block that never ends: its fields keep coming in CONTINUATION frames.
    if not state.get("open"):
        state["open"] = True
        return frame(HEADERS, 0, 1, call_block(state["path"], state["port"]))
    field = literal(15, b"y" * 1000)  # a field named by index 15, over and over
    return frame(CONTINUATION, 0, 1, field * 16)


def _zero_integer(state):
    # An HPACK integer whose continuation bytes are all zero: it never ends and never grows.
    if not state.get("open"):
        state["open"] = True
        return frame(HEADERS, 0, 1, b"\x83\x86\x7f")
    return frame(CONTINUATION, 0, 1, b"\x80" * 16000)


def _huge_literal(state):
    # A literal announced at 1 GiB, its bytes trickling in CONTINUATION frames.
    if not state.get("open"):
        state["open"] = True
        return frame(HEADERS, 0, 1, b"\x83\x86\x00" + hpack_int(1 << 30, 7) + b"z" * 1000)
    return frame(CONTINUATION, 0, 1, b"z" * 16000)


def _rapid_reset(state):
    # Calls started and reset at once, a batch at a time.
    out = b""
    for _ in range(50):
        stream = state["stream"]
        state["stream"] += 2
        if state["stream"] >= 1 << 31:
            raise OSError("streams used up")
        out += (frame(HEADERS, END_HEADERS, stream, call_block(state["path"], state["port"]))
                + frame(RST_STREAM, 0, stream, struct.pack(">I", 8)))
    return out


def _empty_data(state):
    # A call whose request never comes, only empty DATA frames.
    if not state.get("open"):
        state["open"] = True
        return frame(HEADERS, END_HEADERS, 1, call_block(state["path"], state["port"]))
    return frame(DATA, 0, 1) * 200


FLOODS = {
    "hpack_bomb": _hpack_bomb,
    "continuation": _continuation,
    "zero_integer": _zero_integer,
    "huge_literal": _huge_literal,
    "rapid_reset": _rapid_reset,
    "ping": lambda state: frame(PING, 0, 0, b"p" * 8) * 200,
    "settings": lambda state: frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100)) * 200,
    "window_update": lambda state: frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)) * 200,
    "empty_data": _empty_data,
}


class FrameFlood:
    """`connections` connections to `port`, each sending the flood `kind` as fast as the server
    takes it and reading nothing; a connection the server closes is opened again. `sent` counts
    the bytes sent."""

    def __init__(self, port, kind, connections=4, path="/vek.msp.MspService/GetAttitude"):
        self.port, self.kind, self.path = port, kind, path
        self.sent = self.reconnects = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(connections)]
        for t in self._threads:
            t.start()

    def _run(self):
        make = FLOODS[self.kind]
        while not self._stop.is_set():
            try:
                sock = socket.create_connection(("::1", self.port), timeout=2)
            except OSError:
                self._stop.wait(0.05)
                continue
            try:
                sock.settimeout(1)
                sock.sendall(H2_PREFACE + frame(SETTINGS, 0, 0) + frame(SETTINGS, ACK, 0))
                state = {"stream": 1, "path": self.path, "port": self.port}
                while not self._stop.is_set():
                    data = make(state)
                    try:
                        sock.sendall(data)
                        self.sent += len(data)
                    except socket.timeout:
                        continue  # the server stopped reading: it may, and the flood waits
            except OSError:
                pass
            finally:
                sock.close()
                self.reconnects += 1

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join()


class HeldConnections:
    """`count` connections to `port` that hold a place and do nothing useful: `silent` ones send
    nothing, `preface` ones the HTTP/2 preface and nothing more, `trickle` ones their preface a
    byte at a time. A connection the server closes is opened again; `opened` counts them all."""

    def __init__(self, port, count, mode):
        self.port, self.count, self.mode = port, count, mode
        self.opened = 0
        self._sel = selectors.DefaultSelector()
        self._socks = {}  # socket -> bytes still to trickle
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self):
        try:
            sock = socket.socket(socket.AF_INET6)
            sock.setblocking(False)
            sock.connect_ex(("::1", self.port))
        except OSError:
            return False
        # preface: sent whole once connected; trickle: a byte every 0.2 s
        self._socks[sock] = b"" if self.mode == "silent" else H2_PREFACE + frame(SETTINGS, 0, 0)
        events = selectors.EVENT_READ
        if self.mode == "preface":
            events |= selectors.EVENT_WRITE
        self._sel.register(sock, events)
        self.opened += 1
        return True

    def _drop(self, sock):
        self._sel.unregister(sock)
        del self._socks[sock]
        sock.close()

    def _run(self):
        last_trickle = 0.0
        while not self._stop.is_set():
            for _ in range(min(self.count - len(self._socks), 200)):
                if not self._open():
                    break
            trickle_now = time.monotonic() - last_trickle >= 0.2
            if trickle_now:
                last_trickle = time.monotonic()
            for key, events in self._sel.select(timeout=0.05):
                sock = key.fileobj
                if events & selectors.EVENT_READ:
                    try:
                        if not sock.recv(65536):
                            self._drop(sock)
                            continue
                    except BlockingIOError:
                        pass
                    except OSError:
                        self._drop(sock)
                        continue
                if events & selectors.EVENT_WRITE:
                    pending = self._socks[sock]
                    if self.mode == "preface" and pending:
                        try:
                            sock.send(pending)
                        except OSError:
                            self._drop(sock)
                            continue
                        self._socks[sock] = b""
                    self._sel.modify(sock, selectors.EVENT_READ)
            if trickle_now and self.mode == "trickle":
                for sock, pending in list(self._socks.items()):
                    if pending:
                        try:
                            sock.send(pending[:1])
                            self._socks[sock] = pending[1:]
                        except BlockingIOError:
                            pass
                        except OSError:
                            self._drop(sock)

    def held(self):
        return len(self._socks)

    def close(self):
        self._stop.set()
        self._thread.join()
        for sock in list(self._socks):
            self._drop(sock)


def grpc_message(data):
    """A request body: one uncompressed gRPC message."""
    return b"\x00" + struct.pack(">I", len(data)) + data


class HeldCalls:
    """`connections` connections to `port`, each keeping `per_connection` calls of `path` open:
    a call that ends (answered or refused) is made again at once on its connection, and a
    connection the server closes is opened again. What one program does to hold a server with
    calls that wait. Reads no answer beyond where its stream ends. `sent` counts the calls made,
    `ended` those that ended, `opened` the connections."""

    def __init__(self, port, path, message, connections, per_connection):
        self.port, self.path = port, path
        self.connections, self.per_connection = connections, per_connection
        self.request = grpc_message(message)
        self.sent = self.ended = self.opened = 0
        self._sel = selectors.DefaultSelector()
        self._socks = {}  # socket -> [next stream id, calls open, bytes unread]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _calls(self, state, count):
        out = b""
        for _ in range(count):
            stream = state[0]
            state[0] += 2
            out += (frame(HEADERS, END_HEADERS, stream, call_block(self.path, self.port))
                    + frame(DATA, END_STREAM, stream, self.request))
        state[1] += count
        self.sent += count
        return out

    def _send(self, sock, data):
        try:
            sock.setblocking(True)
            sock.settimeout(5)
            sock.sendall(data)
            sock.setblocking(False)
            return True
        except OSError:
            self._drop(sock)
            return False

    def _open(self):
        try:
            sock = socket.create_connection(("::1", self.port), timeout=5)
        except OSError:
            return False
        state = [1, 0, b""]
        self._socks[sock] = state
        self._sel.register(sock, selectors.EVENT_READ)
        self.opened += 1
        return self._send(sock, H2_PREFACE + frame(SETTINGS, 0, 0)
                          + self._calls(state, self.per_connection))

    def _drop(self, sock):
        if sock in self._socks:
            self._sel.unregister(sock)
            del self._socks[sock]
        sock.close()

    def _read(self, sock):
        state = self._socks[sock]
        try:
            data = sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            return self._drop(sock)
        buffer, ended = state[2] + data, 0
        while len(buffer) >= 9:
            length = int.from_bytes(buffer[:3], "big")
            if len(buffer) < 9 + length:
                break
            type_, flags = buffer[3], buffer[4]
            if type_ == SETTINGS and not flags & ACK:
                self._send(sock, frame(SETTINGS, ACK, 0))
            elif type_ == PING and not flags & ACK:
                self._send(sock, frame(PING, ACK, 0, buffer[9:9 + length]))
            elif type_ == RST_STREAM or (type_ in (HEADERS, DATA) and flags & END_STREAM):
                ended += 1
            buffer = buffer[9 + length:]
        if sock not in self._socks:
            return
        state[2] = buffer
        if ended:
            self.ended += ended
            state[1] -= ended
            self._send(sock, self._calls(state, ended))

    def _run(self):
        while not self._stop.is_set():
            for _ in range(min(self.connections - len(self._socks), 100)):
                if not self._open():
                    break
            for key, _ in self._sel.select(timeout=0.05):
                if key.fileobj in self._socks:
                    self._read(key.fileobj)

    def held(self):
        return len(self._socks)

    def close(self):
        self._stop.set()
        self._thread.join()
        for sock in list(self._socks):
            self._drop(sock)
