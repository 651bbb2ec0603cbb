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
