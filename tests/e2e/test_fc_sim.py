"""The flight-controller simulator that the MSP, DXL and gateway tests stand on."""
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import termios
import time

import pytest

from conftest import SOURCE_DIR
from sim.fc_sim import (READS, FcSim, FrameParser, dxl_instruction, dxl_status_packet,
                        encode_v1, encode_v2, led_strip_word)
from sim.recent import RecentWindow


class Client:
    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=2)
        self.parser = FrameParser()

    def request(self, code, payload=b"", version=None, flag=0, timeout=1.0):
        """Writes one frame and returns the frames that arrive within the time (first complete)."""
        version = version or (1 if code < 255 and len(payload) < 255 else 2)
        frame = encode_v1(code, payload, "<") if version == 1 else encode_v2(code, payload, "<", flag)
        self.sock.sendall(frame)
        return self.read(timeout)

    def read(self, timeout=1.0):
        """The frames of the first chunk that completes one; [] on time-out, None when closed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                break
            data = self.sock.recv(65536)
            if not data:
                return None
            frames = self.parser.feed(data)
            if frames:
                return frames
        return []

    def collect(self, duration):
        """Every byte that arrives within the duration."""
        raw = b""
        deadline = time.monotonic() + duration
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if ready:
                raw += self.sock.recv(65536)
        return raw

    def close(self):
        self.sock.close()


# Faults shape the replies alike at full speed and at a serial line's pace.
PACES = pytest.mark.parametrize("sim", [None, 115200], indirect=True, ids=["fast", "115200"])


@pytest.fixture
def sim(request):
    s = FcSim(baud=getattr(request, "param", None))
    s.start_tcp()
    yield s
    s.stop()


@pytest.fixture
def client(sim):
    c = Client(sim.port)
    yield c
    c.close()


# The shortest payload the layout of each record read needs (every read the simulator answers
# is asked for; the service's tests check each answer against the read rows).
READ_LENGTHS = {
    1: 3, 3: 3, 4: 18, 5: 26, 12: 13, 58: 4, 101: 11, 102: 18, 108: 6, 109: 10, 110: 7,
    121: 7, 130: 11, 150: 16, 151: 9, 160: 12, 222: 12, 223: 12,
    0x1F01: 5, 0x1F02: 9, 0x1F05: 13, 0x2001: 9, 0x2002: 20, 0x2220: 24,
}
# List reads: id and group size.
LIST_GROUPS = {46: 4, 48: 4, 104: 2, 105: 2, 127: 3}


def test_every_read_has_an_answer_at_its_layout(client):
    assert set(READ_LENGTHS) | set(LIST_GROUPS) | {10} <= set(READS)
    for code in READS:
        (frame,) = client.request(code)
        assert (frame.code, frame.direction, frame.checksum_ok) == (code, ">", True)
        assert len(frame.payload) >= READ_LENGTHS.get(code, 0), code
        assert frame.version == (1 if code < 255 else 2)
    for code, group in LIST_GROUPS.items():
        (frame,) = client.request(code)
        assert frame.payload and len(frame.payload) % group == 0, code
    (name,) = client.request(10)
    assert name.payload == b"VEKSIM"


def test_board_info_layout_and_configurable_identifier():
    with FcSim(board_identifier="PELL") as s:
        c = Client(s.start_tcp("::1"), "::1")
        (frame,) = c.request(4)
        p = frame.payload
        assert p[:4] == b"PELL"
        assert p[9:9 + p[8]] == b"VEKSIMF722"
        c.close()


def test_v2_request_gets_a_v2_reply_and_unknown_ids_an_error(client):
    (frame,) = client.request(108, version=2)
    assert (frame.version, frame.code, len(frame.payload)) == (2, 108, 6)
    (unknown,) = client.request(0x4242)
    assert (unknown.direction, unknown.payload) == ("!", b"")


@pytest.mark.parametrize("set_code,payload,read_code,check", [
    (11, "Дрон".encode(), 10, lambda p: p == "Дрон".encode()),
    (47, bytes([2, 0x2C, 0x01, 0xFF, 0x80]), 46, lambda p: p[8:12] == bytes([0x2C, 0x01, 0xFF, 0x80])),
    (49, bytes([1]) + led_strip_word(x=2, y=1, color=9).to_bytes(4, "little"), 48,
     lambda p: p[4:8] == led_strip_word(x=2, y=1, color=9).to_bytes(4, "little")),
    (200, bytes.fromhex("e803d007"), 105, lambda p: p[:4] == bytes.fromhex("e803d007")),
    (211, bytes.fromhex("2c01"), 108, lambda p: p[4:6] == bytes.fromhex("2c01")),
    (214, bytes.fromhex("d007"), 104, lambda p: p[:2] == bytes.fromhex("d007")),
    (221, bytes([1, 2, 15]), 127, lambda p: bytes([1, 2, 15]) in [p[i:i + 3] for i in range(0, len(p), 3)]),
])
def test_set_changes_the_matching_read(client, set_code, payload, read_code, check):
    # Flag 1 asks for no reply: nothing comes back for the SET itself.
    assert client.request(set_code, payload, version=2, flag=1, timeout=0.2) == []
    (frame,) = client.request(read_code)
    assert check(frame.payload)


def test_a_set_with_an_error_fault_is_refused_with_an_error_reply(sim, client):
    """Refused as a firmware refuses a name over its limit: '$M!' of its id, though its flag
    asks for no reply, and not acted on; the next one is taken."""
    sim.inject(11, "error", count=1)
    (refusal,) = client.request(11, b"N" * 17, version=2, flag=1)
    assert (refusal.version, refusal.direction, refusal.code, refusal.payload) == (1, "!", 11, b"")
    assert client.request(10)[0].payload == b"VEKSIM"
    assert client.request(11, b"NEXT", version=2, flag=1, timeout=0.2) == []
    assert client.request(10)[0].payload == b"NEXT"


def test_set_without_the_no_reply_flag_is_acknowledged(client):
    (ack,) = client.request(68)
    assert (ack.code, ack.payload) == (68, b"")


def test_dxl_devices_behind_forward_and_fetch(client):
    def transact(packet):
        assert client.request(0x3000, packet, version=2, flag=1, timeout=0.1) == []
        (fetched,) = client.request(0x3001)
        return fetched.payload

    assert transact(dxl_instruction(1, 1)) == dxl_status_packet(1)
    assert transact(dxl_instruction(5, 1)) == b""  # nobody at id 5
    assert transact(dxl_instruction(7, 3, bytes([26, 5]))) == bytes.fromhex("ffff070200f6")
    read = transact(dxl_instruction(7, 2, bytes([26, 2])))
    assert read[:5] == bytes([0xFF, 0xFF, 7, 4, 0]) and read[5:7] == bytes([5, (27 * 7) & 0xFF])
    bad = bytearray(dxl_instruction(1, 1))
    bad[-1] ^= 0xFF
    assert transact(bytes(bad)) == b""



def _transact(client, packet):
    assert client.request(0x3000, packet, version=2, flag=1, timeout=0.1) == []
    (fetched,) = client.request(0x3001)
    return fetched.payload


@pytest.mark.parametrize("kind,value,instruction,status", [
    ("error", None, dxl_instruction(7, 1), dxl_status_packet(7, 0x20)),
    ("error", "4", dxl_instruction(7, 1), dxl_status_packet(7, 4)),
    ("bad_checksum", None, dxl_instruction(7, 1), bytes.fromhex("ffff07020009")),
    ("short", None, dxl_instruction(7, 1), bytes.fromhex("ffff0702")),
    ("short", "2", dxl_instruction(7, 1), bytes.fromhex("ffff")),
    ("malformed", None, dxl_instruction(7, 1), bytes.fromhex("ff00070200f6")),
    ("malformed", "length", dxl_instruction(7, 1), bytes.fromhex("ffff070100f7")),
    ("malformed", "overlong", dxl_instruction(7, 1), bytes.fromhex("ffff070400f6")),
    ("silent", None, dxl_instruction(7, 1), b""),
    ("params", "1", dxl_instruction(7, 2, bytes([26, 4])), dxl_status_packet(7, 0, bytes([182]))),
])
def test_dxl_device_faults_shape_its_status_packet_once(sim, client, kind, value, instruction,
                                                       status):
    sim.dxl_fault(7, kind, value, count=1)
    assert _transact(client, dxl_instruction(1, 1)) == dxl_status_packet(1)  # another device
    assert _transact(client, instruction) == status
    assert _transact(client, dxl_instruction(7, 1)) == dxl_status_packet(7)


def test_dxl_devices_log_their_instructions(sim, client):
    _transact(client, dxl_instruction(7, 3, bytes([26, 9, 8])))
    _transact(client, dxl_instruction(7, 1))
    _transact(client, dxl_instruction(1, 2, bytes([27, 1])))
    assert list(sim.dxl_device(7).log) == [(3, bytes([26, 9, 8])), (1, b"")]
    assert list(sim.dxl_device(1).log) == [(2, bytes([27, 1]))]
    assert sim.dxl_device(7).registers[26:28] == bytes([9, 8])


def test_what_the_simulator_keeps_stays_bounded(sim):
    log = sim.dxl_device(7).log
    for i in range(log.maxlen + 1):
        sim.bus.forward(dxl_instruction(7, 3, bytes([40, i & 0xFF])))
    assert len(log) == log.maxlen and log[-1] == (3, bytes([40, log.maxlen & 0xFF]))
    for _ in range(20):  # connections come and go
        c = Client(sim.port)
        assert c.request(101)[0].code == 101
        c.close()
        assert sim.wait_for(lambda s: not s._connections)
    last = Client(sim.port)
    assert last.request(101)[0].code == 101
    assert len(sim._threads) < 20  # the threads of closed connections are let go
    last.close()


def test_held_fetch_waits_for_release_while_other_links_go_on(sim, client):
    sim.dxl_fault(7, "hold", count=1)
    client.request(0x3000, dxl_instruction(7, 1), version=2, flag=1, timeout=0.1)
    client.sock.sendall(encode_v2(0x3001, b"", "<"))
    assert client.read(0.3) == []
    other = Client(sim.port)
    assert other.request(108)[0].code == 108  # the simulator is not blocked meanwhile
    other.close()
    sim.release_dxl()
    (fetched,) = client.read(1.0)
    assert fetched.payload == dxl_status_packet(7)


def test_clear_ends_dxl_faults_and_a_held_fetch(sim, client):
    sim.dxl_fault(7, "error")
    assert _transact(client, dxl_instruction(7, 1)) == dxl_status_packet(7, 0x20)
    sim.command("clear")
    assert _transact(client, dxl_instruction(7, 1)) == dxl_status_packet(7)
    sim.dxl_fault(7, "hold")  # held until released
    client.request(0x3000, dxl_instruction(7, 1), version=2, flag=1, timeout=0.1)
    client.sock.sendall(encode_v2(0x3001, b"", "<"))
    assert client.read(0.3) == []
    sim.command("clear")
    (fetched,) = client.read(2.0)
    assert fetched.payload == dxl_status_packet(7)


def test_moving_reads_tell_a_late_answer_from_a_fresh_one(sim, client):
    still = client.request(109)[0].payload
    sim.set_moving()
    sim.inject(109, "delay", 0.4, count=1)
    client.sock.sendall(encode_v1(109, b"", "<"))  # computed now, written 400 ms later
    other = Client(sim.port)
    assert sim.wait_for(lambda s: len(s.frames) >= 2)
    time.sleep(0.05)
    fresh = other.request(109)[0].payload
    other.close()
    (late,) = client.read(2.0)
    stamp = lambda payload: struct.unpack_from("<i", payload)[0]  # noqa: E731
    assert stamp(late.payload) < stamp(fresh)
    assert fresh[4:] == still[4:]  # only the moving field moves
    # Attitude: roll moves with pitch mirrored, the yaw stays what the heading SET made it.
    client.request(211, struct.pack("<h", 222), version=2, flag=1, timeout=0.1)
    roll, pitch, yaw = struct.unpack("<hhh", client.request(108)[0].payload)
    assert (pitch, yaw) == (-roll, 222)
    # DXL registers 32 and 33 move too, as of the forward.
    reads = [_transact(client, dxl_instruction(1, 2, bytes([32, 2]))) for _ in range(2)]
    assert struct.unpack_from("<h", reads[0], 5) < struct.unpack_from("<h", reads[1], 5)


def test_recent_window_keeps_the_latest_at_their_positions():
    window = RecentWindow(3)
    for i in range(5):
        window.append(i)
    assert len(window) == 5
    assert list(window) == [2, 3, 4]
    assert window[3:] == [3, 4]
    assert window[0:] == [2, 3, 4]  # positions no longer held are left out
    assert window[-1] == 4
    assert 4 in window and 1 not in window
    with pytest.raises(IndexError):
        window[1]
    window.clear()
    window.append(7)
    assert (len(window), list(window), window[0:]) == (1, [7], [7])


@PACES
def test_late_reply_comes_later_while_the_connection_is_served(sim, client):
    sim.inject(108, "late", 0.4, count=1)
    client.sock.sendall(encode_v1(108, b"", "<"))
    assert client.request(101)[0].code == 101  # answered before the late one
    (late,) = client.read(2.0)
    assert late.code == 108


def test_one_input_answers_on_the_newest_connection_in_arrival_order():
    """As one UART behind a TCP bridge: every connection feeds one input, a busy flight
    controller holds up all of them, and each reply goes to the newest connection."""
    with FcSim(one_input=True) as sim:
        port = sim.start_tcp()
        old = Client(port)
        try:
            assert old.request(101)[0].code == 101  # alone, it is the newest
            sim.inject(108, "delay", 0.5, count=1)
            old.sock.sendall(encode_v1(108, b"", "<"))
            assert sim.wait_for(lambda s: 108 in s.codes())
            new = Client(port)
            assert sim.wait_for(lambda s: s.accepted == 2)
            try:
                new.sock.sendall(encode_v1(101, b"", "<"))
                # The late 108 first, then 101, both on the new connection; none on the old.
                got = []
                while len(got) < 2:
                    frames = new.read(3.0)
                    assert frames, got
                    got += [f.code for f in frames]
                assert got == [108, 101]
                assert old.read(0.2) == []
            finally:
                new.close()
        finally:
            old.close()


def test_deaf_connection_ends_when_its_peer_closes(sim, client):
    sim.inject(108, "deaf", count=1)
    client.sock.sendall(encode_v1(108, b"", "<"))
    assert client.read(0.2) == []
    client.close()
    assert sim.wait_for(lambda s: not s._connections)


def test_standalone_process_dxl_options():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(SOURCE_DIR, "tests/sim/fc_sim.py"), "--tcp", "0",
         "--dxl-ids", "3", "--dxl-regs", "3:26=0a0b", "--dxl-fault", "3:error=0x10*1",
         "--dxl-fault", "3:hold=0.2*1", "--exit-on-stdin-eof"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[2].rsplit(":", 1)[1])
        c = Client(port)
        assert _transact(c, dxl_instruction(3, 2, bytes([26, 2]))) == dxl_status_packet(
            3, 0x10, bytes([10, 11]))
        assert _transact(c, dxl_instruction(3, 1)) == dxl_status_packet(3)
        c.close()
        lines = []
        for line in proc.stdout:  # up to the last transaction's instruction
            lines.append(line.strip())
            if lines[-1] == "dxl 3 1 -":
                break
        assert "dxl 3 2 1a02" in lines and "dxl-hold 3" in lines and "dxl 3 1 -" in lines
    finally:
        proc.stdin.close()
        assert proc.wait(timeout=5) == 0


def fault_cases():
    attitude = encode_v1(108, bytes.fromhex("000000005a00"))
    return [
        ("wrong_id", "109", lambda raw, frames: frames[0].code == 109),
        ("bad_crc", None, lambda raw, frames: not frames[0].checksum_ok),
        ("error", None, lambda raw, frames: frames[0].direction == "!"),
        ("garbage", "0013", lambda raw, frames: raw == b"\x00\x13" + attitude + b"\x00\x13"),
        ("truncate", "5", lambda raw, frames: raw == attitude[:5]),
        ("split", "4/0.01", lambda raw, frames: raw == attitude),
        ("unsolicited", "101", lambda raw, frames: [f.code for f in frames] == [108, 101]),
    ]


@PACES
@pytest.mark.parametrize("kind,value,check", fault_cases(), ids=[c[0] for c in fault_cases()])
def test_faults_shape_the_reply_once(sim, client, kind, value, check):
    sim.inject(108, kind, value, count=1)
    client.sock.sendall(encode_v1(108, b"", "<"))
    raw = client.collect(0.3)
    assert check(raw, FrameParser().feed(raw)), raw.hex()
    (frame,) = client.request(108)  # the fault was for one reply only
    assert (frame.code, frame.checksum_ok, frame.direction) == (108, True, ">")


@PACES
def test_silent_delay_and_close(sim, client):
    sim.inject(108, "silent", count=1)
    assert client.request(108, timeout=0.3) == []
    sim.inject(108, "delay", "0.3", count=1)
    assert client.request(108, timeout=0.1) == []
    assert [f.code for f in client.read(1.0)] == [108]
    sim.inject(101, "close", count=1)
    assert client.request(101) is None
    again = Client(sim.port)
    assert again.request(101)[0].code == 101  # reconnections are accepted
    again.close()
    assert sim.wait_for(lambda s: s.accepted == 2)
    assert sim.codes() == [108, 108, 101, 101]


def test_deaf_connection_stops_reading_and_stays_open(sim, client):
    sim.inject(11, "deaf", count=1)
    client.sock.sendall(encode_v2(11, b"A", "<", flag=1))
    client.sock.setblocking(False)
    sent = 0
    try:
        while sent < 64 * 1024 * 1024:  # the buffers fill long before this
            sent += client.sock.send(bytes(65536))
    except BlockingIOError:
        pass
    assert sent < 64 * 1024 * 1024
    client.sock.setblocking(True)
    assert client.read(0.2) == []  # open, and silent
    again = Client(sim.port)  # other connections are served
    assert again.request(101)[0].code == 101
    again.close()


@PACES
def test_redo_sends_a_damaged_copy_then_the_whole_reply(sim, client):
    sim.inject(108, "redo", "0.2", count=1)
    (damaged,) = client.request(108)
    (whole,) = client.read(3.0)
    assert (damaged.checksum_ok, whole.checksum_ok) == (False, True)
    assert (whole.code, whole.payload) == (damaged.code, damaged.payload)


class FdLink:
    """Frames to and from the simulator over a socket or the pseudo-terminal, by descriptor."""

    def __init__(self, fd, keep=None):
        self.fd, self.keep, self.parser, self.got = fd, keep, FrameParser(), []

    def send(self, code):
        os.write(self.fd, encode_v1(code, b"", "<"))

    def frames(self, count, timeout):
        """The next `count` frames, or those that came within the time."""
        deadline = time.monotonic() + timeout
        while len(self.got) < count and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], max(deadline - time.monotonic(), 0))
            if ready:
                self.got += self.parser.feed(os.read(self.fd, 65536))
        taken, self.got = self.got[:count], self.got[count:]
        return taken

    def close(self):
        if self.keep is not None:
            self.keep.close()
        else:
            os.close(self.fd)


def _link(sim, mode):
    if mode == "pty":
        return FdLink(os.open(sim.start_pty(), os.O_RDWR | os.O_NOCTTY))
    sock = socket.create_connection(("127.0.0.1", sim.start_tcp()), timeout=2)
    return FdLink(sock.fileno(), keep=sock)


@pytest.mark.parametrize("mode", ["tcp", "one-input", "pty"])
def test_stall_answers_nothing_then_its_backlog_in_order_as_of_its_reading(mode):
    """A frozen flight controller reads, writes and accepts nothing; then it works through the
    requests that piled up, at the stall's pace, each reply telling when its request was read,
    so replies written after a later call was issued still show they were read before it."""
    with FcSim(one_input=mode == "one-input") as sim:
        link = _link(sim, mode)
        try:
            sim.set_moving()
            link.send(101)
            assert [f.code for f in link.frames(1, 5.0)] == [101]
            sim.stall(1.5, 0.2)
            for _ in range(4):
                link.send(109)
            if mode == "tcp":
                late = socket.create_connection(("127.0.0.1", sim.port), timeout=2)
            assert link.frames(1, 0.3) == []
            assert sim.accepted == (1 if mode != "pty" else 0)
            first = link.frames(1, 10.0)
            issued = int((time.monotonic() - sim.moving_since) * 1000)
            link.send(109)
            replies = first + link.frames(4, 10.0)
            stamps = [struct.unpack_from("<i", f.payload)[0] for f in replies]
            assert [f.code for f in replies] == [109] * 5
            assert max(stamps[:4]) < issued <= stamps[4], (issued, stamps)
            if mode == "tcp":
                assert sim.wait_for(lambda s: s.accepted == 2)
                late.close()
        finally:
            link.close()


def test_deafen_leaves_open_connections_unread_until_hear(sim, client):
    assert client.request(101)[0].code == 101
    assert sim.deafen() == 1
    client.sock.sendall(encode_v2(211, struct.pack("<h", 77), "<", flag=1))
    client.sock.sendall(encode_v1(101, b"", "<"))
    assert client.read(0.3) == []
    again = Client(sim.port)  # new connections are served meanwhile
    assert again.request(108)[0].payload[4:] == struct.pack("<h", 90)
    assert sim.wait_read_all(timeout=5.0)  # the deafened one does not count
    sim.hear()
    assert client.read(5.0)[0].code == 101
    assert again.request(108)[0].payload[4:] == struct.pack("<h", 77)
    again.close()


def test_lost_frame_closes_the_connection_unhandled(sim, client):
    sim.inject(211, "lost", count=1)
    client.sock.sendall(encode_v2(211, struct.pack("<h", 77), "<", flag=1))
    assert client.read(2.0) is None
    again = Client(sim.port)
    assert again.request(108)[0].payload[4:] == struct.pack("<h", 90)  # never applied
    again.close()
    assert 211 not in sim.codes()


def test_moving_versions_tell_when_they_were_read(sim, client):
    sim.set_moving(versions=True)
    tenths = lambda frame: frame.payload[1] << 8 | frame.payload[2]  # noqa: E731
    before = [tenths(client.request(code)[0]) for code in (1, 3)]
    time.sleep(0.25)  # the clock moves on by more than a tenth
    after = [tenths(client.request(code)[0]) for code in (1, 3)]
    assert all(a > b for a, b in zip(after, before)), (before, after)
    assert [client.request(code)[0].payload[0] for code in (1, 3)] == [0, 7]


def test_rcvbuf_makes_a_small_window_that_a_stall_fills():
    with FcSim(rcvbuf=2048) as sim:
        client = Client(sim.start_tcp())
        try:
            assert client.request(101)[0].code == 101
            sim.stall(30)
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            client.sock.setblocking(False)
            sent = 0
            try:
                while sent < 1024 * 1024:
                    sent += client.sock.send(bytes(1024))
            except BlockingIOError:
                pass
            assert sent < 64 * 1024  # a default window takes far more
        finally:
            sim.stall(0)
            client.close()


@pytest.mark.parametrize("baud", [None, 115200])
def test_pseudo_terminal_mode(baud):
    with FcSim(baud=baud) as s:
        path = s.start_pty()
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        try:
            os.write(fd, encode_v1(101, b"", "<"))
            parser, frames = FrameParser(), []
            deadline = time.monotonic() + 2
            while not frames and time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.1)
                if ready:
                    frames = parser.feed(os.read(fd, 4096))
            assert frames and frames[0].code == 101
        finally:
            os.close(fd)


def test_standalone_process_prints_ready_and_frames():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(SOURCE_DIR, "tests/sim/fc_sim.py"), "--tcp", "0",
         "--board", "RUVO", "--fault", "101:wrong_id=102*1", "--exit-on-stdin-eof"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready = proc.stdout.readline().split()
        assert ready[:2] == ["READY", "tcp"]
        port = int(ready[2].rsplit(":", 1)[1])
        c = Client(port)
        assert c.request(4)[0].payload[:4] == b"RUVO"
        assert c.request(101)[0].code == 102
        c.close()
        lines = [proc.stdout.readline().strip() for _ in range(5)]
        assert lines == ["accept 1", "frame 1 1 < 0 4 -", "sent 1 4", "frame 1 1 < 0 101 -",
                         "sent 1 102"]
    finally:
        proc.stdin.close()
        assert proc.wait(timeout=5) == 0


def test_drop_closes_deaf_connections_and_new_ones_are_served(sim, client):
    sim.inject(108, "deaf", count=1)
    client.sock.sendall(encode_v1(108, b"", "<"))
    assert client.read(0.2) == []
    assert sim.drop() == 1
    assert client.read(1.0) is None  # closed, though it was left unread
    assert sim.wait_for(lambda s: not s._connections)
    again = Client(sim.port)
    assert again.request(108)[0].code == 108
    again.close()


def test_standalone_process_takes_commands_while_running():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(SOURCE_DIR, "tests/sim/fc_sim.py"), "--tcp", "0",
         "--quiet", "--commands"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def say(line):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        return proc.stdout.readline().strip()

    try:
        port = int(proc.stdout.readline().split()[2].rsplit(":", 1)[1])
        c = Client(port)
        assert say("fault 108:wrong_id=109") == "ok fault 108:wrong_id=109"
        assert c.request(108)[0].code == 109
        assert c.request(108)[0].code == 109  # until cleared
        assert say("clear 108") == "ok clear 108"
        assert c.request(108)[0].code == 108
        assert say("fault 108:nonsense").startswith("error fault 108:nonsense: ")
        assert say("bogus").startswith("error bogus: ")
        assert say("stall 0.2 0.01") == "ok stall 0.2 0.01"
        assert [f.code for f in c.request(101, timeout=5.0)] == [101]
        assert say("stall").startswith("error stall: ")
        assert say("stall 0.1 restart") == "ok stall 0.1 restart"
        # A request sent during the stall is lost with the restart: ask until one is answered.
        deadline = time.monotonic() + 10
        while not (answer := c.request(101, timeout=0.3)) and time.monotonic() < deadline:
            pass
        assert [f.code for f in answer] == [101]
        assert say("stall 0.1 0 bogus").startswith("error stall 0.1 0 bogus: ")
        assert say("deafen all") == "ok deafen all"
        assert c.request(101, timeout=0.3) == []
        assert say("hear") == "ok hear"
        assert [f.code for f in c.read(5.0)] == [101]
        assert say("drop") == "ok drop"
        assert c.read(1.0) is None
        c.close()
        again = Client(port)
        assert again.request(101)[0].code == 101
        again.close()
    finally:
        proc.stdin.close()
        assert proc.wait(timeout=5) == 0


@pytest.mark.parametrize("mode", ["tcp", "one-input", "pty"])
def test_a_restart_after_a_stall_loses_the_unread_input_a_frame_begun_included(mode):
    """What piled up during the stall, and half a frame sent before it, are never handled; what
    comes after the restart is."""
    with FcSim(one_input=mode == "one-input") as sim:
        link = _link(sim, mode)
        try:
            link.send(101)
            assert [f.code for f in link.frames(1, 5.0)] == [101]
            sim.stall(0.5, restart=True)
            half = encode_v1(109, b"", "<")
            os.write(link.fd, half[:3])
            os.write(link.fd, encode_v2(211, struct.pack("<h", 77), "<", flag=1))
            link.send(110)
            assert link.frames(1, 0.2) == []
            # After the restart a request is answered; nothing lost shows.
            deadline = time.monotonic() + 10
            answered = []
            while not answered and time.monotonic() < deadline:
                link.send(108)
                answered = link.frames(1, 0.3)
            assert [f.code for f in answered] == [108]
            assert {f.code for f in link.frames(5, 0.3)} <= {108}
            assert sim.state.attitude[2] == 90
            assert [code for _, code, _ in sim.applied] == []
            assert 110 not in sim.codes() and 109 not in sim.codes()
        finally:
            link.close()


def test_a_stall_that_closes_on_resume_closes_every_connection_unhandled():
    with FcSim(close_on_resume=True) as sim:
        a, b = Client(sim.start_tcp()), Client(sim.port)
        try:
            assert a.request(101)[0].code == 101 and b.request(101)[0].code == 101
            sim.stall(0.5)
            a.sock.sendall(encode_v2(211, struct.pack("<h", 77), "<", flag=1))
            assert a.read(5.0) is None and b.read(5.0) is None
            again = Client(sim.port)  # a new client is served
            assert again.request(108, timeout=5.0)[0].payload[4:] == struct.pack("<h", 90)
            again.close()
            assert [code for _, code, _ in sim.applied] == []
        finally:
            a.close()
            b.close()


def test_deafen_all_accepts_and_reads_nothing_until_hear(sim, client):
    assert client.request(101)[0].code == 101
    sim.deafen_all()
    client.sock.sendall(encode_v2(211, struct.pack("<h", 77), "<", flag=1))
    late = Client(sim.port)
    late.sock.sendall(encode_v1(101, b"", "<"))
    assert client.read(0.3) == [] and late.read(0.3) == []
    assert sim.wait_for(lambda s: s.accepted == 2)  # accepted, never read
    assert sim.applied[:] == []
    sim.hear()
    assert late.read(5.0)[0].code == 101
    assert sim.wait_for(lambda s: [c for _, c, _ in s.applied] == [211])
    late.close()


def test_applied_records_each_set_and_dxl_forward_with_its_time(sim, client):
    before = time.monotonic()
    client.sock.sendall(encode_v2(211, struct.pack("<h", 12), "<", flag=1))
    client.request(0x3000, dxl_instruction(7, 1))
    assert sim.wait_for(lambda s: len(s.applied) == 2)
    (t1, c1, p1), (t2, c2, p2) = sim.applied
    assert (c1, p1, c2, p2) == (211, struct.pack("<h", 12), 0x3000, dxl_instruction(7, 1))
    assert before <= t1 <= t2 <= time.monotonic()


def _ack_delay(sim):
    """The median time a SET that asks for no reply, sent after an answered read, waits for
    its acknowledgement (the client's unacknowledged bytes back to none)."""
    client = Client(sim.start_tcp())
    try:
        delays = []
        for i in range(9):
            assert client.request(101)[0].code == 101
            sent = time.monotonic()
            client.sock.sendall(encode_v2(211, struct.pack("<h", i), "<", flag=1))
            while struct.unpack("i", fcntl.ioctl(client.sock.fileno(), termios.TIOCOUTQ,
                                                 b"\0\0\0\0"))[0]:
                assert time.monotonic() < sent + 5
                time.sleep(0.0005)
            delays.append(time.monotonic() - sent)
        return sorted(delays)[len(delays) // 2]
    finally:
        client.close()


def test_without_quickack_a_set_waits_for_the_delayed_ack_and_with_it_does_not():
    with FcSim() as sim:
        delayed = _ack_delay(sim)
    with FcSim(quickack=True) as sim:
        quick = _ack_delay(sim)
    assert delayed >= 0.02, delayed  # Linux delays an ACK by 40 ms at least
    assert quick < delayed / 2, (quick, delayed)


def test_passes_handle_one_frame_each_in_arrival_order():
    """With passes, frames sent at once are handled one per pass, in order: ten requests take at
    least nine passes, and come back in the order sent."""
    with FcSim(pass_interval=0.05) as sim:
        port = sim.start_tcp()
        client = Client(port)
        try:
            codes = [101, 108, 1, 2, 3, 4, 5, 10, 110, 105]
            start = time.monotonic()
            client.sock.sendall(b"".join(encode_v1(c, b"", "<") for c in codes))
            got = []
            while len(got) < len(codes):
                frames = client.read(5.0)
                assert frames, got
                got += [f.code for f in frames]
            assert got == codes
            assert time.monotonic() - start >= 9 * 0.05
        finally:
            client.close()
