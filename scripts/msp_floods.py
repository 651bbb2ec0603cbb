"""Floods of gRPC calls that a hostile local client can throw at the MSP service: connections
full of calls whose replies are never read, and calls of the largest request that never end
their side of the stream. Used by scripts/fault_load and the end-to-end tests of the service's
memory bound."""
import array
import collections
import fcntl
import socket
import struct
import termios
import threading
import time

MSP = "/vek.msp.MspService/"
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(type_, flags, stream, payload):
    return (struct.pack(">I", len(payload))[1:] + bytes([type_, flags])
            + struct.pack(">I", stream) + payload)


def unread_calls(count, port):
    """The bytes of `count` GetAttitude calls on one HTTP/2 connection to the service at
    `port`, each a HEADERS frame and a DATA frame with the empty request that ends the stream."""
    def literal(index, value):  # a literal field without indexing, its name from the static table
        name = bytes([index]) if index < 15 else bytes([0x0F, index - 15])
        return name + bytes([len(value)]) + value

    block = (b"\x83\x86" + literal(4, (MSP + "GetAttitude").encode())
             + literal(1, f"[::1]:{port}".encode())
             + literal(31, b"application/grpc") + b"\x00\x02te\x08trailers")
    return b"".join(h2_frame(1, 0x04, stream, block) + h2_frame(0, 0x01, stream, b"\x00" * 5)
                    for stream in range(1, 2 * count, 2))


class UnreadConnections:
    """`connections` connections to the service at `port`, all opened first, then each sent
    `calls` unread_calls after its settings' acknowledgement; no reply is ever read."""

    def __init__(self, port, connections, calls):
        self.socks = []
        self._queued, self._since = -1, 0.0
        try:
            for _ in range(connections):
                sock = socket.create_connection(("::1", port), timeout=10)
                self.socks.append(sock)
                sock.sendall(H2_PREFACE + h2_frame(4, 0, 0, b""))
            frames = h2_frame(4, 0x01, 0, b"") + unread_calls(calls, port)
            for sock in self.socks:  # then the calls, connection after connection
                sock.sendall(frames)
        except OSError:
            self.close()
            raise

    def queued(self):
        """The bytes the service wrote back that are left unread, over all the connections."""
        total = 0
        for sock in self.socks:
            count = array.array("i", [0])
            fcntl.ioctl(sock.fileno(), termios.FIONREAD, count)
            total += count[0]
        return total

    def settled(self):
        """Whether what the service wrote back has stopped growing for a second."""
        queued = self.queued()
        if queued != self._queued:
            self._queued, self._since = queued, time.monotonic()
        return queued > 0 and time.monotonic() - self._since >= 1.0

    def close(self):
        for sock in self.socks:
            sock.close()
        self.socks = []


def largest_motor_request():
    """A SetMotor request of 4,194,304 bytes: one-byte motor values, 16 MB once decoded."""
    n = 4194304 - 5
    return (b"\x0a" + bytes([0x80 | (n & 0x7F), 0x80 | ((n >> 7) & 0x7F),
                             0x80 | ((n >> 14) & 0x7F), n >> 21]) + b"\x01" * n)


class NeverEnded:
    """`channels` channels to the service at `port`, each its own connection, each with `calls`
    SetMotorCmd calls that send the largest request and never end their side of the stream."""

    def __init__(self, port, channels, calls, timeout=120):
        import grpc
        message = largest_motor_request()
        self._hold = threading.Event()

        def requests():
            yield message
            self._hold.wait()

        self.channels, self.calls = [], []
        for i in range(channels):
            channel = grpc.insecure_channel(f"[::1]:{port}",
                                            options=[("grpc.use_local_subchannel_pool", 1),
                                                     ("vek.flood", i)])
            self.channels.append(channel)
            method = channel.stream_unary(MSP + "SetMotorCmd")
            self.calls += [method.future(requests(), timeout=timeout) for _ in range(calls)]

    def done(self):
        return all(call.done() for call in self.calls)

    def codes(self):
        """How many of the ended calls ended with each status code (its name)."""
        return collections.Counter(call.code().name for call in self.calls if call.done())

    def close(self):
        self._hold.set()
        for channel in self.channels:
            channel.close()


def idle_call(stream, port):
    """The HEADERS frame of a GetAttitude call on `stream` whose request never comes: the
    stream is left open, with no DATA frame and no end."""
    def literal(index, value):
        name = bytes([index]) if index < 15 else bytes([0x0F, index - 15])
        return name + bytes([len(value)]) + value

    block = (b"\x83\x86" + literal(4, (MSP + "GetAttitude").encode())
             + literal(1, f"[::1]:{port}".encode())
             + literal(31, b"application/grpc") + b"\x00\x02te\x08trailers")
    return h2_frame(1, 0x04, stream, block)


class IdleCalls:
    """`connections` connections to the service at `port`, each holding one call whose request
    never comes; a call the service ends is replaced at once on its connection, and a
    connection the service closes is opened again. One thread runs them all; `ended` counts
    the calls the service ended."""

    def __init__(self, port, connections):
        import selectors
        self.port, self.count = port, connections
        self.ended = self.opened = 0
        self._sel = selectors.DefaultSelector()
        self._conns = {}  # socket -> [bytes read and not parsed, stream of its call]
        self._stop = threading.Event()
        for _ in range(connections):
            self._open()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self):
        import selectors
        try:
            sock = socket.create_connection(("::1", self.port), timeout=10)
            sock.sendall(H2_PREFACE + h2_frame(4, 0, 0, b"") + idle_call(1, self.port))
        except OSError:
            return
        sock.setblocking(False)
        self._conns[sock] = [b"", 1]
        self._sel.register(sock, selectors.EVENT_READ)
        self.opened += 1

    def _drop(self, sock):
        self._sel.unregister(sock)
        del self._conns[sock]
        sock.close()

    def _frames(self, sock, state):
        """Answers what the service sent: acknowledges its settings and pings, and replaces the
        call once its stream has ended. False when the connection is to go."""
        data = state[0]
        out = b""
        while len(data) >= 9:
            length = int.from_bytes(data[:3], "big")
            if len(data) < 9 + length:
                break
            type_, flags = data[3], data[4]
            stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
            payload = data[9:9 + length]
            data = data[9 + length:]
            if type_ == 4 and not flags & 0x01:
                out += h2_frame(4, 0x01, 0, b"")
            elif type_ == 6 and not flags & 0x01:
                out += h2_frame(6, 0x01, 0, payload)
            elif type_ == 7:
                return False
            elif stream == state[1] and (type_ == 3 or (type_ in (0, 1) and flags & 0x01)):
                self.ended += 1
                state[1] += 2
                if state[1] >= 2 ** 31 - 1:
                    return False
                out += idle_call(state[1], self.port)
        state[0] = data
        if out:
            try:
                sock.settimeout(5)
                sock.sendall(out)
                sock.setblocking(False)
            except OSError:
                return False
        return True

    def _run(self):
        while not self._stop.is_set():
            for key, _ in self._sel.select(timeout=0.1):
                sock = key.fileobj
                state = self._conns[sock]
                try:
                    chunk = sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                state[0] += chunk
                if not chunk or not self._frames(sock, state):
                    self._drop(sock)
            for _ in range(min(self.count - len(self._conns), 100)):
                self._open()

    def held(self):
        return len(self._conns)

    def close(self):
        self._stop.set()
        self._thread.join()
        for sock in list(self._conns):
            self._drop(sock)
