#!/usr/bin/python3
"""A flight-controller simulator that speaks MSP V1 and V2 over TCP or a pseudo-terminal.

As a library:

    sim = FcSim()
    port = sim.start_tcp()              # 127.0.0.1, a free port; or start_tcp("::1", 5760)
    sim.inject(108, "delay", 0.3, count=1)
    ...
    sim.frames                          # the frames received, in order (the latest 10,000)
    sim.stop()

As a process (for tests written in other languages):

    fc_sim.py --tcp PORT [--host 127.0.0.1] [--fault 108:delay=0.3*1] [--reply 4=545a5739...]
              [--dxl-ids 1,7] [--dxl-fault 7:error=4*1] [--dxl-regs 7:26=0a141e]
              [--moving [EPOCH] [--moving-versions]] [--baud 115200] [--one-input] [--rcvbuf BYTES]
              [--quickack] [--close-on-resume] [--pass [MS]]
    fc_sim.py --pty

With --commands it also takes commands on standard input, one a line, to change faults while
it runs: "fault CODE:KIND[=VALUE][*COUNT]", "dxl-fault ID:KIND[=VALUE][*COUNT]", "clear
[CODE]" (the faults of one command, or all, DXL faults and a held fetch included), "drop"
(close every open connection, as a flight controller that restarts does), "deafen" (stop
reading every open connection, which stays open, while new ones are served) and "hear" (read
them again), "deafen all" (read no connection, those accepted later included, until "hear": a
listener that never reads), "stall SECONDS [PACE] [restart] [close]" (see below). Each is
acknowledged by "ok COMMAND" or "error COMMAND: REASON" on standard output.

A stall (the command, or FcSim.stall(seconds, pace)) is a flight controller frozen as under
SIGSTOP: for SECONDS it reads nothing, writes nothing and accepts nothing on any connection
(the kernel still completes connections and buffers what the peer sends, up to the window);
then it handles what piled up meanwhile in order, PACE seconds (0) before each request, as a
firmware working through its backlog, and then goes on as before. With "restart" it resumes as a
flight controller that restarted: what piled up unread (on every connection, the one input and
the pseudo-terminal, a frame begun included) is lost, never handled. With "close" it closes
every open connection as it resumes, unhandled, as a firmware that serves one client per port
does; with --close-on-resume (FcSim(close_on_resume=True)) every stall ends so.

Every SET it acts on (and every DXL instruction it forwards) is recorded with the time it
was acted on: FcSim.applied, a list of (time.monotonic(), code, payload); "applied CODE HEX"
lines as a process.

It prints "READY tcp HOST:PORT" or "READY pty PATH" once it serves, then one line per event:
"accept N", "closed N", "frame N VERSION DIRECTION FLAG CODE HEXPAYLOAD" (payload "-" when
empty; N is 0 on the pseudo-terminal); "sent N CODE" once the last byte of a frame it wrote
(a reply, or an unsolicited frame) has been handed to the connection; "dxl ID INSTRUCTION
HEXPARAMS" for each instruction packet forwarded to the DXL bus, "dxl-hold ID" when a fetch
reply is being held, "lost N CODE" for a frame a lost fault dropped, and "write-failed N" when
a reply could not be written because the peer had closed or reset the connection (a flight
controller that dies of such a write would have died there).

With --baud RATE (FcSim(baud=RATE)), each connection is paced as a serial line at that rate
would be (see SerialLine): a frame is taken once its bytes have crossed, and a reply of N bytes
is handed over N x 10 / RATE seconds after the line is free; faults shape the replies as they
do unpaced. Without it the simulator answers as fast as it can.

With --rcvbuf BYTES (FcSim(rcvbuf=BYTES)), the listener's SO_RCVBUF, which the connections it
accepts inherit: a small receive window, so that a peer's writes fill it soon when the
simulator stops reading (a stall, a deaf fault).

With --one-input (FcSim(one_input=True)), TCP connections are not served each on its own:
every connection feeds one input, whose frames are handled one at a time in the order they
arrive, and each reply goes to the newest connection when it is written, as a flight controller
with one UART behind a TCP bridge answers. A delay fault then holds up every connection.

With --quickack (FcSim(quickack=True)), every TCP segment received is acknowledged at once
(TCP_QUICKACK, set again after each read, as the kernel clears it). Without it the kernel's
default holds: a frame that asks for no reply, such as a SET, is acknowledged only by the next
reply or Linux's delayed ACK, as a real flight controller's TCP stack does.

With --pass [MS] (FcSim(pass_interval=SECONDS)), it handles one frame per pass of MS
milliseconds (10 without a value), at the pass's start, as a board's main loop does: what
arrives meanwhile waits for its pass, on every connection alike, a stall's backlog included.
Without it each frame is handled as soon as it is read.

With --moving, reads answer values that move with time (see move()), so that a stale answer
can be told from a fresh one; without it every read answers the same until a SET changes it.
The moving values tell when the simulator read the request, that is took it from its input
(with --baud, when its last byte had crossed the line), not when it answered: a reply to a
request read before a call was issued shows an earlier time than the call's, however late it
is written (a delay fault, a stall's backlog).
The time counts from EPOCH, a reading of the system's monotonic clock (Python's
time.monotonic()), so that a client on the same machine knows what a fresh answer holds; from
the simulator's start without it.

Every read of the MSP service has a default answer at its exact layout; SET commands change
what the matching read answers; DXL instruction packets forwarded with command 0x3000 are
answered by simulated devices and fetched with 0x3001. Faults can be injected per command.
"""

import argparse
import collections
import fcntl
import os
import select
import signal
import socket
import struct
import sys
import termios
import threading
import time
import tty
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from sim.recent import RecentWindow  # noqa: E402

# ---------------------------------------------------------------------------------------------
# MSP frames


def _make_crc_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = ((crc << 1) ^ 0xD5) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
        table.append(crc)
    return table


_CRC_TABLE = _make_crc_table()


def crc8_dvb_s2(data, crc=0):
    for b in data:
        crc = _CRC_TABLE[crc ^ b]
    return crc


def encode_v1(code, payload=b"", direction=">"):
    """A V1 frame; payloads of 255 bytes or more use the jumbo form."""
    payload = bytes(payload)
    if len(payload) >= 255:
        body = bytes([255, code & 0xFF]) + struct.pack("<H", len(payload)) + payload
    else:
        body = bytes([len(payload), code & 0xFF]) + payload
    checksum = 0
    for b in body:
        checksum ^= b
    return b"$M" + direction.encode() + body + bytes([checksum])


def encode_v2(code, payload=b"", direction=">", flag=0):
    payload = bytes(payload)
    body = struct.pack("<BHH", flag, code, len(payload)) + payload
    return b"$X" + direction.encode() + body + bytes([crc8_dvb_s2(body)])


def encode(version, code, payload=b"", direction=">", flag=0):
    if version == 1:
        return encode_v1(code, payload, direction)
    return encode_v2(code, payload, direction, flag)


@dataclass
class Frame:
    version: int
    direction: str
    flag: int
    code: int
    payload: bytes
    checksum_ok: bool = True
    end: int = field(default=0, compare=False, repr=False)  # stream position after its last byte


class FrameParser:
    """Collects frames from a byte stream; bytes outside a frame are skipped."""

    def __init__(self):
        self._buf = bytearray()
        self._passed = 0  # bytes of the stream before the buffer

    def feed(self, data):
        self._buf += data
        frames = []
        while True:
            start = self._buf.find(b"$")
            if start < 0:
                self._drop(len(self._buf))
                return frames
            self._drop(start)
            if len(self._buf) < 3:
                return frames
            version = {ord("M"): 1, ord("X"): 2}.get(self._buf[1])
            direction = chr(self._buf[2])
            if version is None or direction not in "<>!":
                self._drop(1)
                continue
            frame, used = self._parse(version, direction)
            if used == 0:
                return frames
            self._drop(used)
            frame.end = self._passed
            frames.append(frame)

    def reset(self):
        """Forgets a frame begun: its bytes are lost, as a restarted receiver loses them."""
        self._drop(len(self._buf))

    @property
    def fed(self):
        """Bytes of the stream fed so far: the position of the next byte."""
        return self._passed + len(self._buf)

    def _drop(self, count):
        del self._buf[:count]
        self._passed += count

    def _parse(self, version, direction):
        b = self._buf
        if version == 1:
            if len(b) < 5:
                return None, 0
            size, code, head = b[3], b[4], 5
            if size == 255:
                if len(b) < 7:
                    return None, 0
                size, head = struct.unpack_from("<H", b, 5)[0], 7
            if len(b) < head + size + 1:
                return None, 0
            checksum = 0
            for x in b[3:head + size]:
                checksum ^= x
            payload = bytes(b[head:head + size])
            return Frame(1, direction, 0, code, payload, checksum == b[head + size]), head + size + 1
        if len(b) < 8:
            return None, 0
        flag, code, size = struct.unpack_from("<BHH", b, 3)
        if len(b) < 8 + size + 1:
            return None, 0
        ok = crc8_dvb_s2(b[3:8 + size]) == b[8 + size]
        return Frame(2, direction, flag, code, bytes(b[8:8 + size]), ok), 8 + size + 1


# ---------------------------------------------------------------------------------------------
# DXL protocol 1.0 devices behind commands 0x3000 (forward) and 0x3001 (fetch)

DXL_FORWARD = 0x3000
DXL_FETCH = 0x3001


def dxl_checksum(data):
    return (~sum(data)) & 0xFF


def dxl_status_packet(device_id, error=0, params=b""):
    body = bytes([device_id, len(params) + 2, error]) + bytes(params)
    return b"\xff\xff" + body + bytes([dxl_checksum(body)])


def dxl_instruction(device_id, instruction, params=b""):
    body = bytes([device_id, len(params) + 2, instruction]) + bytes(params)
    return b"\xff\xff" + body + bytes([dxl_checksum(body)])


# Per-device faults, applied to the status packets of that device (all optional unless noted):
#   error=BYTE           the device error byte of its status packets (0x20 when no value)
#   bad_checksum         corrupt the status packet's checksum
#   short=N              cut the status packet to its first N bytes (4)
#   malformed=HOW        header: no FF FF head; length: a length byte below 2; overlong: the
#                        length announces two bytes more than the packet carries (header)
#   silent               no status packet: the fetch answers an empty payload
#   hold=SECONDS         hold the fetch reply that long (library: until release_dxl())
#   params=N             READ_DATA answers only the first N register bytes
DXL_FAULT_KINDS = ("error", "bad_checksum", "short", "malformed", "silent", "hold", "params")


def parse_dxl_fault(text):
    """'ID:KIND[=VALUE][*COUNT]', e.g. '5:hold=0.3*1', '9:error=4'."""
    return parse_fault(text, DXL_FAULT_KINDS, "DXL fault")


def _number(value, default, kind=int):
    """A fault's value: given in a library call, or text from the command line."""
    if value is None:
        return default
    return kind(value, 0) if isinstance(value, str) and kind is int else kind(value)


class DxlDevice:
    """A device with a 64-byte register bank; registers 24 to 63 hold a recognisable pattern."""

    def __init__(self, device_id, model=0x0100):
        self.id = device_id
        self.registers = bytearray(64)
        struct.pack_into("<H", self.registers, 0, model)
        self.registers[3] = device_id
        for addr in range(24, 64):
            self.registers[addr] = (addr * 7) & 0xFF
        self.error = 0  # device error byte put into every status packet
        self.faults = []
        # (instruction, parameters) of the instructions addressed to it, the latest
        self.log = collections.deque(maxlen=1000)

    def set_registers(self, start, data):
        end = min(start + len(data), len(self.registers))
        self.registers[start:end] = bytes(data)[:end - start]

    def take_faults(self):
        taken = list(self.faults)
        for f in self.faults:
            if f.count is not None:
                f.count -= 1
        self.faults = [f for f in self.faults if f.count is None or f.count > 0]
        return {f.kind: f.value for f in taken}


class DxlBus:
    def __init__(self, ids=(1, 7)):
        self.devices = {i: DxlDevice(i) for i in ids}
        self.last_status = b""
        self.hold = None      # seconds the next fetch is held (-1: until released); None: not
        self.held_id = None
        self.released = False

    def forward(self, packet):
        """Runs one instruction packet; the status packet waits for the next fetch. Returns
        (id, instruction, parameters) of a well-formed packet, else None."""
        self.hold = None
        packet = bytes(packet)
        self.last_status = self._execute(packet)
        if len(packet) < 6 or packet[:2] != b"\xff\xff" or len(packet) < packet[3] + 4:
            return None
        return packet[2], packet[4], packet[5:packet[3] + 3]

    def fault(self, device_id, kind, value=None, count=None):
        if kind not in DXL_FAULT_KINDS:
            raise ValueError(f"unknown DXL fault kind {kind!r}")
        self.device(device_id).faults.append(Fault(kind, value, count))

    def device(self, device_id):
        if device_id not in self.devices:
            raise ValueError(f"no simulated DXL device at id {device_id}")
        return self.devices[device_id]

    def _execute(self, p):
        if len(p) < 6 or p[0] != 0xFF or p[1] != 0xFF:
            return b""
        device_id, length, instruction = p[2], p[3], p[4]
        if len(p) < length + 4 or dxl_checksum(p[2:length + 3]) != p[length + 3]:
            return b""
        params = p[5:length + 3]
        device = self.devices.get(device_id)
        if device is None:
            return b""
        device.log.append((instruction, bytes(params)))
        faults = device.take_faults()
        error = device.error
        if "error" in faults:
            error = _number(faults["error"], 0x20)
        if instruction == 1:  # PING
            status = dxl_status_packet(device_id, error)
        elif instruction == 2 and len(params) >= 2:  # READ_DATA
            start, count = params[0], params[1]
            data = device.registers[start:start + count]
            if "params" in faults:
                data = data[:_number(faults["params"], 0)]
            status = dxl_status_packet(device_id, error, data)
        elif instruction == 3 and len(params) >= 1:  # WRITE_DATA
            device.set_registers(params[0], params[1:])
            status = dxl_status_packet(device_id, error)
        else:
            status = dxl_status_packet(device_id, error | 0x40)  # instruction error
        if "hold" in faults:
            self.hold = _number(faults["hold"], -1.0, float)
            self.held_id = device_id
        return _damage(status, faults)


def _damage(status, faults):
    """A status packet with the device's faults applied."""
    if "silent" in faults:
        return b""
    status = bytearray(status)
    how = faults.get("malformed", False)
    if how is not False:
        how = how or "header"
        if how == "header":
            status[1] = 0x00
        elif how == "length":
            status[3] = 1
            status[-1] = dxl_checksum(status[2:-1])
        elif how == "overlong":
            status[3] += 2
        else:
            raise ValueError(f"unknown malformation {how!r}")
    if "bad_checksum" in faults:
        status[-1] ^= 0xFF
    if "short" in faults:
        status = status[:_number(faults["short"], 4)]
    return bytes(status)


# ---------------------------------------------------------------------------------------------
# The flight controller's state and the layouts of its answers


@dataclass
class FcState:
    board_identifier: str = "TZW9"
    hardware_revision: int = 0
    osd_support: int = 2
    comm_capabilities: int = 0
    target_name: str = "VEKSIMF722"
    api_version: tuple = (0, 2, 5)
    fc_version: tuple = (7, 1, 2)
    build_date: str = "Jan 15 2024"
    build_time: str = "10:20:30"
    git_revision: str = "a1b2c3d"
    craft_name: str = "VEKSIM"
    nav_poshold: tuple = (1, 300, 200, 500, 200, 30, 1, 1500)
    rangefinder_altitude: int = 123
    status: tuple = (1000, 0, 0x2F, 0, 0)
    raw_imu: tuple = (0, 0, 512, 0, 0, 0, 100, -50, 300)
    attitude: list = field(default_factory=lambda: [0, 0, 90])
    altitude: tuple = (150, 0, 148)
    analog: tuple = (126, 250, 1023, 1200)
    nav_status: tuple = (0, 0, 0, 0, 0, 90)
    battery_state: tuple = (3, 2200, 126, 250, 1200, 0, 1260)
    status_ex: tuple = (1000, 0, 0x2F, 0, 0, 15, 0, 0)
    sensor_status: tuple = (1, 1, 1, 1, 1, 0, 0, 0, 0)
    uid: tuple = (0x12345678, 0x9ABCDEF0, 0x0BADF00D)
    position_mm: tuple = (1500, -2250, 3000)
    velocity_mm: tuple = (100, 0, -50)
    rangefinder_v2: tuple = (255, 1234)
    optic_flow_v2: tuple = (200, 3, -4)
    barometer_v2: tuple = (0, 10000, 101325.0, 2500)
    inav_optical_flow_v2: tuple = (180, 1, 2, 3, 4)
    inav_analog_v2: tuple = (0, 1260, 1200, 15000, 250, 2700, 80, 90, 99)
    inav_full_local_pose_v2: tuple = (10, -20, 900, 1000, 5, -2000, -6, 300, 7)
    led_colors: list = field(default_factory=lambda: [
        (0, 0, 0) if i == 0 else ((i * 24) % 360, 255, 255) for i in range(16)])
    led_strip: list = field(default_factory=lambda: [led_strip_word(x=i) for i in range(8)])
    led_mode_colors: list = field(default_factory=lambda: (
        [[m, d, (m + d) % 16] for m in range(6) for d in range(6)] + [[6, s, s] for s in range(8)]))
    motors: list = field(default_factory=lambda: [1000] * 8)
    rc_channels: list = field(default_factory=lambda: [1500, 1500, 1000, 1500] + [1000] * 12)
    reboots: int = 0


def led_strip_word(x=0, y=0, function=0, overlay=0, color=0, direction=0, params=0):
    return ((y & 0xF) | (x & 0xF) << 4 | (function & 0xF) << 8 | (overlay & 0x3F) << 12
            | (color & 0xF) << 18 | (direction & 0x3F) << 22 | (params & 0xF) << 28)


def _text(value, size=None):
    data = value.encode()
    return data if size is None else data[:size].ljust(size, b" ")


# Reads: command id -> payload from the state.
READS = {
    1: lambda s: bytes(s.api_version),
    3: lambda s: bytes(s.fc_version),
    4: lambda s: (_text(s.board_identifier, 4)
                  + struct.pack("<HBB", s.hardware_revision, s.osd_support, s.comm_capabilities)
                  + bytes([len(s.target_name.encode())]) + _text(s.target_name)),
    5: lambda s: _text(s.build_date, 11) + _text(s.build_time, 8) + _text(s.git_revision, 7),
    10: lambda s: _text(s.craft_name),
    12: lambda s: struct.pack("<BHHHHBBH", *s.nav_poshold),
    46: lambda s: b"".join(struct.pack("<HBB", *c) for c in s.led_colors),
    48: lambda s: b"".join(struct.pack("<I", w) for w in s.led_strip),
    58: lambda s: struct.pack("<i", s.rangefinder_altitude),
    101: lambda s: struct.pack("<HHHIB", *s.status),
    102: lambda s: struct.pack("<9h", *s.raw_imu),
    104: lambda s: b"".join(struct.pack("<H", m) for m in s.motors),
    105: lambda s: b"".join(struct.pack("<H", c) for c in s.rc_channels),
    108: lambda s: struct.pack("<hhh", *s.attitude),
    109: lambda s: struct.pack("<ihi", *s.altitude),
    110: lambda s: struct.pack("<BHHH", *s.analog),
    121: lambda s: struct.pack("<BBBBBH", *s.nav_status),
    127: lambda s: b"".join(bytes(e) for e in s.led_mode_colors),
    130: lambda s: struct.pack("<BHBHhBH", *s.battery_state),
    150: lambda s: struct.pack("<HHHIBHHB", *s.status_ex),
    151: lambda s: bytes(s.sensor_status),
    160: lambda s: struct.pack("<III", *s.uid),
    222: lambda s: struct.pack("<iii", *s.position_mm),
    223: lambda s: struct.pack("<iii", *s.velocity_mm),
    0x1F01: lambda s: struct.pack("<Bi", *s.rangefinder_v2),
    0x1F02: lambda s: struct.pack("<Bii", *s.optic_flow_v2),
    0x1F05: lambda s: struct.pack("<BIfi", *s.barometer_v2),
    0x2001: lambda s: struct.pack("<Bhhhh", *s.inav_optical_flow_v2),
    0x2002: lambda s: struct.pack("<BHhIIIBBB", *s.inav_analog_v2),
    0x2220: lambda s: struct.pack("<hhhihihih", *s.inav_full_local_pose_v2),
}


# With --moving: the read records that move, and how. `t` is the time since the epoch. Each moving field is a clock of its own record, so an answer computed earlier shows
# a smaller value (roll and pitch wrap after six minutes); the other fields keep their values.
#   108 attitude   roll = tenths of a second, from -1800 up, wrapping at 1800; pitch = -roll
#   109 altitude   estimated altitude = milliseconds
#   110 analog     mAh drawn = tenths of a second, wrapping at 65536
#   222 position   x = milliseconds
#   223 velocity   x = milliseconds
#   DXL            registers 32 and 33 of every device = tenths of a second, wrapping at 32768
#                  (i16; the encoder of ReadDriverDc1Ch), as of the forward
# With versions too (--moving-versions), the version reads, which the link's markers use:
#   1 API version  major * 256 + minor = tenths of a second, wrapping at 65536
#   3 FC version   minor * 256 + patch = tenths of a second, wrapping at 65536
MOVING_CODES = (108, 109, 110, 222, 223)
MOVING_VERSION_CODES = (1, 3)


def move(s, t, versions=False):
    ms, tenths = int(t * 1000), int(t * 10)
    if versions:
        high, low = (tenths >> 8) & 0xFF, tenths & 0xFF
        s.api_version = (s.api_version[0], high, low)
        s.fc_version = (s.fc_version[0], high, low)
    roll = (tenths % 3600) - 1800
    s.attitude[0], s.attitude[1] = roll, -roll
    s.altitude = (ms,) + tuple(s.altitude[1:])
    s.analog = (s.analog[0], tenths % 65536) + tuple(s.analog[2:])
    s.position_mm = (ms,) + tuple(s.position_mm[1:])
    s.velocity_mm = (ms,) + tuple(s.velocity_mm[1:])


def _set_name(s, p):
    s.craft_name = p.decode(errors="replace")


def _set_led_color(s, p):
    if len(p) >= 5:
        index, hue, sat, val = struct.unpack_from("<BHBB", p)
        if index < len(s.led_colors):
            s.led_colors[index] = (hue, sat, val)


def _set_led_strip(s, p):
    if len(p) >= 5:
        index, word = struct.unpack_from("<BI", p)
        if index < len(s.led_strip):
            s.led_strip[index] = word


def _set_list_prefix(values, p):
    new = [struct.unpack_from("<H", p, i)[0] for i in range(0, len(p) - 1, 2)]
    values[:len(new)] = new


def _set_mode_color(s, p):
    if len(p) >= 3:
        mode, direction, color = p[0], p[1], p[2]
        for entry in s.led_mode_colors:
            if entry[0] == mode and entry[1] == direction:
                entry[2] = color
                return
        s.led_mode_colors.append([mode, direction, color])


def _set_head(s, p):
    if len(p) >= 2:
        s.attitude[2] = struct.unpack_from("<h", p)[0]


def _reboot(s, p):
    s.reboots += 1


# SET commands: command id -> state change; each read above reflects it.
SETS = {
    11: _set_name,
    47: _set_led_color,
    49: _set_led_strip,
    68: _reboot,
    200: lambda s, p: _set_list_prefix(s.rc_channels, p),
    211: _set_head,
    214: lambda s, p: _set_list_prefix(s.motors, p),
    221: _set_mode_color,
}

# ---------------------------------------------------------------------------------------------
# Faults

# Fault kinds and their values (all optional unless noted):
#   delay=SECONDS        wait before replying (the connection is not read meanwhile)
#   late=SECONDS         reply that much later, serving the connection meanwhile (1.5)
#   split=SIZE[/GAP]     write the reply in pieces of SIZE bytes, GAP seconds apart (0.02)
#   garbage=HEX          bytes before and after the frame (00 13 37)
#   wrong_id=CODE        reply under another command id (required)
#   bad_crc              corrupt the checksum byte
#   error                reply with direction '!' and no payload; a SET so faulted is refused:
#                        not acted on, and answered so even when its frame asks for no reply
#   truncate=N           send only the first N bytes of the frame (all but the last)
#   unsolicited=CODE[/S] after the reply, a frame for CODE (101): S seconds later, or glued
#                        to the reply when S is absent or 0
#   redo=SECONDS         reply with a damaged copy (checksum spoilt), and whole SECONDS later
#                        (0.4); the input is not read meanwhile, so replies stay in order
#   close                close the connection instead of replying (TCP only)
#   lost                 close the connection without handling the frame, as one that broke
#                        before the frame reached the flight controller (on the pseudo-
#                        terminal the frame is only dropped); also for SET frames
#   silent               do not reply
#   deaf                 stop reading the connection for good and keep it open, so that the
#                        peer's writes fill the socket buffers (also for SET frames)
FAULT_KINDS = ("delay", "late", "split", "garbage", "wrong_id", "bad_crc", "error", "truncate",
               "unsolicited", "redo", "close", "lost", "silent", "deaf")


@dataclass
class Fault:
    kind: str
    value: object = None
    count: object = None  # None: every time; else the number of replies it still affects


def parse_fault(text, kinds=None, what="fault"):
    """'CODE:KIND[=VALUE][*COUNT]', e.g. '108:delay=0.3*1', '0x1f01:split=3/0.02'."""
    key_text, rest = text.split(":", 1)
    count = None
    if "*" in rest:
        rest, count_text = rest.rsplit("*", 1)
        count = int(count_text)
    kind, _, value = rest.partition("=")
    if kind not in (FAULT_KINDS if kinds is None else kinds):
        raise ValueError(f"unknown {what} kind {kind!r}")
    return int(key_text, 0), Fault(kind, value or None, count)


@dataclass
class _Write:
    data: bytes
    delay: float = 0.0       # seconds before this write
    later: bool = False      # sent from a timer, after the reply
    close: bool = False      # close the connection instead
    deaf: bool = False       # stop reading the connection instead
    ends: list = field(default_factory=list)  # codes of the frames whose last byte this is


class SerialLine:
    """The timing of a serial line at `baud` (8N1: ten bits a byte) between the peer and the
    simulator, one per connection. Each direction carries one byte at a time: a frame received is
    there once its last byte has crossed, and a write is handed over once its last byte would
    have, after the bytes written before it. Received bytes start crossing when they are read,
    so a peer that waits for each answer, as the daemon does, sees a line's pace exactly."""

    def __init__(self, baud):
        self.byte_time = 10.0 / baud
        self._rx_start = 0.0  # when the first byte of the last chunk read starts crossing
        self._rx_first = 0    # its position in the stream
        self._rx_free = 0.0   # when the last byte read so far has crossed
        self._tx_free = 0.0   # when the last byte written so far has crossed

    def received(self, position, size):
        """Bytes at stream `position` on, read just now."""
        self._rx_start = max(time.monotonic(), self._rx_free)
        self._rx_first = position
        self._rx_free = self._rx_start + size * self.byte_time

    def crossed(self, end):
        """When the byte before stream position `end` (in the last chunk read) has crossed."""
        return self._rx_start + (end - self._rx_first) * self.byte_time

    def wait_received(self, end):
        """Until the byte before stream position `end` (in the last chunk read) has crossed."""
        _sleep_until(self.crossed(end))

    def wait_sent(self, size):
        """Until `size` bytes written now have crossed; the caller holds the connection's
        write lock meanwhile, as the line is busy."""
        self._tx_free = max(time.monotonic(), self._tx_free) + size * self.byte_time
        _sleep_until(self._tx_free)


def _sleep_until(moment):
    left = moment - time.monotonic()
    if left > 0:
        time.sleep(left)


def _pending(fd):
    """Bytes waiting to be read on a socket or terminal."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def _discard(fd):
    """Throws away what waits unread on a socket or terminal, without blocking."""
    while _pending(fd) > 0:
        try:
            if not os.read(fd, _pending(fd)):
                return
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return


def _unread(conn):
    """Bytes waiting on a socket; none once it is closed."""
    try:
        return _pending(conn.fileno())
    except (OSError, ValueError):
        return 0


class _Backlog:
    """What piled up in one input during the latest stall, to be handled at the stall's pace."""

    def __init__(self, stalls):
        self.seen = stalls  # stalls begun when this input last looked
        self.left = 0       # bytes of the backlog not read yet
        self.pace = 0.0

    def take(self, stalls, pace, pending):
        """After a stall was waited out: a new stall makes the `pending` bytes the backlog."""
        if stalls != self.seen:
            self.seen, self.left, self.pace = stalls, pending, pace

    def chunk(self, start, size):
        """(stream position up to which the chunk of `size` bytes at `start` is backlog, pace)"""
        taken = min(size, self.left)
        self.left -= taken
        return start + taken, self.pace


# ---------------------------------------------------------------------------------------------
# The simulator


class FcSim:
    def __init__(self, board_identifier="TZW9", dxl_ids=(1, 7), on_event=None, baud=None,
                 one_input=False, rcvbuf=None, quickack=False, close_on_resume=False,
                 pass_interval=None):
        if pass_interval is not None and pass_interval <= 0:
            raise ValueError(f"pass interval {pass_interval} is not positive")
        if baud is not None and baud <= 0:
            raise ValueError(f"baud rate {baud} is not positive")
        self.state = FcState(board_identifier=board_identifier)
        self.bus = DxlBus(dxl_ids)
        self.baud = baud          # None: answers as fast as it can; else at a serial line's pace
        self.frames = RecentWindow(10000)  # (connection number, Frame), the latest received
        self.accepted = 0         # TCP connections accepted so far
        self.on_event = on_event  # called with each event line
        self._replies = {}
        self._faults = {}
        self._lock = threading.Condition()
        self._stopping = threading.Event()
        self._threads = []        # the accept loop and the connections' threads still running
        self._listener = None
        self._connections = {}    # open TCP connection -> its number
        self._dropped = set()     # connection numbers that drop() closed
        self._pty = None
        self.port = None
        self.pty_path = None
        self.moving_since = None  # monotonic time the moving values count from; None: still
        self.moving_versions = False  # the version reads move too
        self.one_input = one_input  # every connection feeds one input; replies go to the newest
        self._input_lock = threading.Lock()  # one input: one frame handled at a time
        self._input_parser = FrameParser()
        self._writers = {}        # open TCP connection number -> its write function
        self.rcvbuf = rcvbuf      # SO_RCVBUF of the listener (so of each connection); None: default
        self._stall_end = 0.0     # monotonic time the latest stall ends
        self._stall_pace = 0.0    # seconds before each request that piled up during it
        self._stalls = 0          # stalls begun so far
        self._unheard = set()     # connection numbers deafen() left unread until hear()
        self._deaf = set()        # connection numbers a deaf fault left unread
        self._reading = set()     # connection numbers with bytes taken and not yet handled
        self.quickack = quickack  # acknowledge every segment at once; else the kernel's default
        self.close_on_resume = close_on_resume  # every stall ends by closing every connection
        self._resuming = False    # a stall's end is being played (a restart, a close): wait
        self._restarts = 0        # restarts so far: a reader forgets a frame it had begun
        self._deaf_all = False    # no connection is read, new ones included, until hear()
        # (time.monotonic(), code, payload) of every SET acted on and DXL instruction forwarded
        self.applied = RecentWindow(1_000_000)
        self.pass_interval = pass_interval  # seconds a pass; None: no passes
        self._pass_lock = threading.Lock()
        self._next_pass = 0.0     # monotonic time the next free pass starts

    # -- configuration -----------------------------------------------------------------------

    def set_moving(self, moving=True, since=None, versions=False):
        """Lets the read records move with time since `since` (time.monotonic(); now when
        None), the version reads too with `versions`, see move(); or stand still."""
        with self._lock:
            self.moving_since = (time.monotonic() if since is None else since) if moving else None
            self.moving_versions = versions

    def set_reply(self, code, payload):
        """Answers this command with a fixed payload instead of the state's layout."""
        with self._lock:
            self._replies[code] = bytes(payload)

    def clear_reply(self, code):
        with self._lock:
            self._replies.pop(code, None)

    def inject(self, code, kind, value=None, count=None):
        """Adds a fault to the replies for this command id (count None: every reply)."""
        if kind not in FAULT_KINDS:
            raise ValueError(f"unknown fault kind {kind!r}")
        with self._lock:
            self._faults.setdefault(code, []).append(Fault(kind, value, count))

    def dxl_fault(self, device_id, kind, value=None, count=None):
        """Adds a fault to the status packets of one DXL device (count None: every one)."""
        with self._lock:
            self.bus.fault(device_id, kind, value, count)

    def dxl_device(self, device_id):
        """The simulated device at that id: its registers, error byte and instruction log."""
        return self.bus.device(device_id)

    def release_dxl(self):
        """Lets a held fetch reply go."""
        with self._lock:
            self.bus.released = True
            self._lock.notify_all()

    # Caller holds the lock, which the wait gives up meanwhile so other connections go on.
    def _hold_fetch(self):
        seconds, self.bus.hold = self.bus.hold, None
        self.bus.released = False
        self._event(f"dxl-hold {self.bus.held_id}")
        deadline = None if seconds < 0 else time.monotonic() + seconds
        while not self.bus.released and not self._stopping.is_set():
            left = 0.1 if deadline is None else min(0.1, deadline - time.monotonic())
            if left <= 0:
                break
            self._lock.wait(left)

    def stall(self, seconds, pace=0.0, restart=False, close=False):
        """Freezes the flight controller for `seconds` from now (see the module text): nothing
        read, written or accepted; then what piled up is handled `pace` seconds a request. With
        `restart` what piled up unread is lost instead; with `close` (or close_on_resume) every
        open connection is closed as it resumes."""
        seconds, pace = float(seconds), float(pace)
        if seconds < 0 or pace < 0:
            raise ValueError("a stall's length and pace are not negative")
        close = close or self.close_on_resume
        with self._lock:
            self._stall_end = time.monotonic() + seconds
            self._stall_pace = pace
            self._stalls += 1
            if restart or close:
                # Held until the resume is played, so that no reader takes a byte before it.
                self._resuming = True
                self._spawn(self._resume, self._stalls, restart, close)
            self._lock.notify_all()

    def _resume(self, stall, restart, close):
        """At the end of stall number `stall` (unless a later one took its place): loses the
        unread input, closes the connections, then lets the readers go on."""
        with self._lock:
            while not self._stopping.is_set() and self._stalls == stall:
                left = self._stall_end - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
            if self._stalls != stall:
                return  # the later stall plays its own end
            try:
                if restart:
                    self._restarts += 1
                    self._input_parser.reset()
                    for conn in self._connections:
                        _discard(conn.fileno())
                    if self._pty is not None:
                        _discard(self._pty[0])
                    self._event("restarted")
                if close:
                    self._event(f"resume-closed {self.drop()}")
            finally:
                self._resuming = False
                self._lock.notify_all()

    def _unstalled(self):
        """Waits out a stall (or until stop); returns (stalls begun, their pace)."""
        with self._lock:
            while not self._stopping.is_set():
                left = self._stall_end - time.monotonic()
                if left <= 0 and not self._resuming:
                    break
                self._lock.wait(left if left > 0 else 0.05)
            return self._stalls, self._stall_pace

    def deafen(self):
        """Stops reading every open TCP connection (they stay open; new ones are served) until
        hear(). Returns how many."""
        with self._lock:
            self._unheard.update(self._connections.values())
            return len(self._unheard)

    def deafen_all(self):
        """Reads no connection, those accepted from now on included (they are accepted), until
        hear(): a listener that never reads."""
        with self._lock:
            self._deaf_all = True
            self._unheard.update(self._connections.values())

    def hear(self):
        """Reads the connections deafen() or deafen_all() left unread again."""
        with self._lock:
            self._deaf_all = False
            self._unheard.clear()
            self._lock.notify_all()

    # Waits, before taking bytes from a TCP connection, while it may not be read: a stall, or
    # deafen(). Returns (stalls begun, their pace).
    def _may_read(self, number):
        with self._lock:
            while not self._stopping.is_set() and number not in self._dropped:
                left = self._stall_end - time.monotonic()
                if (left <= 0 and not self._resuming and not self._deaf_all
                        and number not in self._unheard):
                    break
                self._lock.wait(left if left > 0 else 0.05 if self._resuming else None)
            self._reading.add(number)
            return self._stalls, self._stall_pace

    def wait_read_all(self, timeout=10.0):
        """Waits until every open TCP connection that is read (not deafened, not deaf) has
        nothing left unread or unhandled: what the peer's TCP delivered has all been taken, as
        the frames show. Returns whether it came to that."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if not self._reading and all(
                        self._deaf_all or number in self._unheard or number in self._deaf or _unread(conn) == 0
                        for conn, number in self._connections.items()):
                    return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)

    def drop(self):
        """Closes every open TCP connection, also those left unread by a deaf fault; the
        listener stays, so the peer can connect again. Returns how many were closed."""
        with self._lock:
            connections = dict(self._connections)
            self._dropped.update(connections.values())
            self._lock.notify_all()
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return len(connections)

    def command(self, line):
        """Runs one control command (see the module text); raises ValueError on a bad one."""
        word, _, rest = line.strip().partition(" ")
        rest = rest.strip()
        if word == "fault":
            code, fault = parse_fault(rest)
            self.inject(code, fault.kind, fault.value, fault.count)
        elif word == "dxl-fault":
            device_id, fault = parse_dxl_fault(rest)
            self.dxl_fault(device_id, fault.kind, fault.value, fault.count)
        elif word == "clear":
            self.clear_faults(int(rest, 0) if rest else None)
        elif word == "drop":
            self.drop()
        elif word == "deafen":
            if rest not in ("", "all"):
                raise ValueError("deafen takes nothing or 'all'")
            self.deafen_all() if rest == "all" else self.deafen()
        elif word == "hear":
            self.hear()
        elif word == "stall":
            words = rest.split()
            how = {w for w in words if w in ("restart", "close")}
            numbers = [w for w in words if w not in how]
            if not 1 <= len(numbers) <= 2:
                raise ValueError("stall takes SECONDS [PACE] [restart] [close]")
            self.stall(*numbers, restart="restart" in how, close="close" in how)
        else:
            raise ValueError(f"unknown command {word!r}")

    def clear_faults(self, code=None):
        """The faults of one command id; with none, every fault, DXL faults included, and a
        held fetch is let go."""
        with self._lock:
            if code is None:
                self._faults.clear()
                for device in self.bus.devices.values():
                    device.faults.clear()
                self.bus.hold = None
                self.bus.released = True
                self._lock.notify_all()
            else:
                self._faults.pop(code, None)

    # -- observation -------------------------------------------------------------------------

    def wait_for(self, predicate, timeout=5.0):
        """Waits until predicate(sim) holds; returns whether it did."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True

    def codes(self):
        with self._lock:
            return [f.code for _, f in self.frames]

    # -- serving -----------------------------------------------------------------------------

    def start_tcp(self, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.rcvbuf is not None:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        listener.bind((host, port))
        listener.listen(16)
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._spawn(self._accept_loop)
        return self.port

    def start_pty(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        # The slave stays open here too, so the master never sees a hang-up between clients.
        self._pty = (master, slave)
        self.pty_path = os.ttyname(slave)
        self._spawn(self._serve_pty)
        return self.pty_path

    def stop(self):
        self._stopping.set()
        with self._lock:
            self._lock.notify_all()  # ends a stall's wait
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        with self._lock:
            connections = list(self._connections)
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=2)
        if self._pty is not None:
            for fd in self._pty:
                os.close(fd)
            self._pty = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self._threads = [x for x in self._threads if x.is_alive()] + [t]

    def _event(self, line):
        if self.on_event is not None:
            self.on_event(line)

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._unstalled()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.quickack:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            with self._lock:
                self.accepted += 1
                number = self.accepted
                self._connections[conn] = number
                self._lock.notify_all()
            self._event(f"accept {number}")
            self._spawn(self._serve_socket, conn, number)

    def _serve_socket(self, conn, number):
        write_lock = threading.Lock()
        line = self._line()

        def write(data):
            self._unstalled()
            with write_lock:
                if line is not None:
                    line.wait_sent(len(data))
                try:
                    conn.sendall(data)
                except OSError:
                    self._event(f"write-failed {number}")
                    raise
                if self.quickack:
                    # A reply puts the kernel back to delaying ACKs; the next SET is not.
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)

        parser = FrameParser()
        position = 0
        backlog = _Backlog(self._stalls)
        restarts = self._restarts
        readable = select.poll()
        readable.register(conn, select.POLLIN)
        with self._lock:
            self._writers[number] = write
        try:
            while not self._stopping.is_set():
                # Nothing is taken from the socket during a stall: the peer's bytes pile up
                # there, against its window, as they would before a frozen flight controller.
                readable.poll()
                backlog.take(*self._may_read(number), _pending(conn.fileno()))
                if number in self._dropped:
                    break  # closed unhandled: what it carried is never acted on
                if restarts != self._restarts:
                    restarts = self._restarts
                    parser.reset()
                try:
                    outcome = self._take(conn, number, position, write, line, parser, backlog)
                finally:
                    with self._lock:
                        self._reading.discard(number)
                if outcome is None:
                    break
                position += outcome[1]
                if outcome[0] == "deaf":
                    self._event(f"deaf {number}")
                    with self._lock:
                        self._deaf.add(number)
                    self._wait_dropped(number, conn)
                if outcome[0] != "open":
                    break
        except OSError:
            pass
        finally:
            with self._lock:
                self._writers.pop(number, None)
                self._connections.pop(conn, None)
                self._dropped.discard(number)
                self._unheard.discard(number)
                self._deaf.discard(number)
                self._reading.discard(number)
                self._lock.notify_all()
            try:
                conn.close()
            except OSError:
                pass
            self._event(f"closed {number}")

    # Reads one chunk of a connection and handles its frames: (outcome, bytes read), None once
    # the peer has closed.
    def _take(self, conn, number, position, write, line, parser, backlog):
        data = conn.recv(4096)
        read_at = time.monotonic()
        if not data:
            return None
        if self.quickack:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        if line is not None:
            line.received(position, len(data))
        if self.one_input:
            with self._input_lock:
                paced = backlog.chunk(self._input_parser.fed, len(data))
                return self._handle(self._input_parser.feed(data), number, self._write_newest,
                                    read_at=read_at, paced=paced), len(data)
        paced = backlog.chunk(position, len(data))
        return self._handle(parser.feed(data), number, write, line, read_at=read_at,
                            paced=paced), len(data)

    def _write_newest(self, data):
        """One input's reply: written to the newest open connection (none open: lost)."""
        with self._lock:
            newest = max(self._writers) if self._writers else None
            write = self._writers.get(newest)
        if write is not None:
            write(data)

    def _wait_dropped(self, number, conn):
        """Until drop() or stop, or until the peer has closed or reset the connection: a deaf
        flight controller still notices that (the socket shows it without being read)."""
        poller = select.poll()
        poller.register(conn, select.POLLRDHUP)
        with self._lock:
            while number not in self._dropped and not self._stopping.is_set():
                if poller.poll(0):
                    return
                self._lock.wait(0.1)

    def _serve_pty(self):
        master = self._pty[0]
        parser = FrameParser()
        position = 0
        line = self._line()
        write_lock = threading.Lock()

        def write(data):
            self._unstalled()
            with write_lock:
                if line is not None:
                    line.wait_sent(len(data))
                write_all(data)

        def write_all(data):
            view = memoryview(data)
            while view:
                n = os.write(master, view)
                view = view[n:]

        backlog = _Backlog(self._stalls)
        restarts = self._restarts
        while not self._stopping.is_set():
            ready, _, _ = select.select([master], [], [], 0.1)
            if not ready:
                continue
            try:
                backlog.take(*self._unstalled(), _pending(master))
                if restarts != self._restarts:
                    restarts = self._restarts
                    parser.reset()
                if _pending(master) == 0:
                    continue  # lost in a restart
                data = os.read(master, 4096)
            except OSError:
                return
            read_at = time.monotonic()
            if not data:
                return
            if line is not None:
                line.received(position, len(data))
            paced = backlog.chunk(position, len(data))
            position += len(data)
            try:
                if self._handle(parser.feed(data), 0, write, line, can_close=False,
                                read_at=read_at, paced=paced) == "deaf":
                    self._event("deaf 0")
                    self._stopping.wait()
                    return
            except OSError:
                return

    # One connection's frames, in order: "open", "close" when the connection is to be closed,
    # or "deaf" when it is to be left unread. They were read at `read_at`; those ending at or
    # before stream position paced[0] piled up during a stall and wait paced[1] seconds each.
    def _handle(self, frames, number, write, line=None, can_close=True, read_at=None,
                paced=(0, 0.0)):
        for frame in frames:
            if line is not None:
                line.wait_received(frame.end)
                read_at = line.crossed(frame.end)
            if frame.end <= paced[0] and paced[1] > 0:
                time.sleep(paced[1])
            self._await_pass()
            if self._lost(frame):
                self._event(f"lost {number} {frame.code}")
                if can_close:
                    return "close"
                continue
            with self._lock:
                self.frames.append((number, frame))
                self._lock.notify_all()
            self._event(f"frame {number} {frame.version} {frame.direction} {frame.flag} "
                        f"{frame.code} {frame.payload.hex() or '-'}")
            for w in self._answer(frame, read_at):
                if w.deaf:
                    return "deaf"
                if w.close:
                    if can_close:
                        return "close"
                    continue
                if w.later:
                    timer = threading.Timer(w.delay, self._write_quietly, (write, w, number))
                    timer.daemon = True
                    timer.start()
                    continue
                if w.delay:
                    time.sleep(w.delay)
                write(w.data)
                self._sent(w, number)
        return "open"

    def _line(self):
        return None if self.baud is None else SerialLine(self.baud)

    def _await_pass(self):
        """With passes: until the start of the first pass not yet taken, which this frame takes."""
        if self.pass_interval is None:
            return
        with self._pass_lock:
            tick = self.pass_interval
            start = max(self._next_pass, -(-time.monotonic() // tick) * tick)
            self._next_pass = start + tick
        _sleep_until(start)

    def _write_quietly(self, write, w, number):
        try:
            write(w.data)
        except OSError:
            return
        self._sent(w, number)

    def _sent(self, w, number):
        for code in w.ends:
            self._event(f"sent {number} {code}")

    # What the flight controller writes back for one frame, faults applied.
    def _answer(self, frame, read_at=None):
        if frame.direction != "<" or not frame.checksum_ok:
            return []  # a flight controller ignores what it cannot trust
        with self._lock:
            # An error fault on a SET refuses it: it is not acted on, and answered '!' whatever
            # its flag asks, as a firmware that rejects a command's payload does.
            refused = frame.code in SETS and any(
                f.kind == "error" for f in self._faults.get(frame.code, []))
            direction, payload = ("!", b"") if refused else self._respond(frame, read_at)
            faults = self._take_faults(frame.code)
        if any(f.kind == "deaf" for f in faults):
            return [_Write(b"", deaf=True)]
        if frame.version == 2 and frame.flag & 1:
            # Flag 1 asks for no reply; a close fault still ends the connection.
            if any(f.kind == "close" for f in faults):
                return [_Write(b"", close=True)]
            if refused:
                version = 1 if frame.code < 256 else 2
                return [_Write(encode(version, frame.code, b"", "!"), ends=[frame.code])]
            return []
        return self._apply_faults(frame, direction, payload, faults)

    # Caller holds the lock: (direction, payload). Moving values are as of `read_at` (now when
    # None), the time the request was taken from the input.
    def _respond(self, frame, read_at=None):
        code, payload = frame.code, frame.payload
        if code in self._replies:
            return ">", self._replies[code]
        if self.moving_since is not None:
            t = (time.monotonic() if read_at is None else read_at) - self.moving_since
            move(self.state, t, self.moving_versions)
            stamp = struct.pack("<h", int(t * 10) % 32768)
            for device in self.bus.devices.values():
                device.registers[32:34] = stamp
        if code == DXL_FORWARD:
            instruction = self.bus.forward(payload)
            self._applied(code, payload)
            if instruction is not None:
                device_id, kind, params = instruction
                self._event(f"dxl {device_id} {kind} {params.hex() or '-'}")
            return ">", b""
        if code == DXL_FETCH:
            if self.bus.hold is not None:
                self._hold_fetch()
            return ">", self.bus.last_status
        if code in SETS:
            SETS[code](self.state, payload)
            self._applied(code, payload)
            return ">", b""
        if code in READS:
            return ">", READS[code](self.state)
        return "!", b""

    # Caller holds the lock.
    def _applied(self, code, payload):
        self.applied.append((time.monotonic(), code, bytes(payload)))
        self._event(f"applied {code} {bytes(payload).hex() or '-'}")

    def _lost(self, frame):
        """Whether a lost fault takes this frame (counted as one of its replies)."""
        if frame.direction != "<" or not frame.checksum_ok:
            return False
        with self._lock:
            lost = [f for f in self._faults.get(frame.code, []) if f.kind == "lost"]
            if not lost:
                return False
            if lost[0].count is not None:
                lost[0].count -= 1
                if lost[0].count <= 0:
                    self._faults[frame.code].remove(lost[0])
                    if not self._faults[frame.code]:
                        del self._faults[frame.code]
            return True

    def _take_faults(self, code):
        faults = self._faults.get(code, [])
        taken = []
        for f in faults:
            taken.append(f)
            if f.count is not None:
                f.count -= 1
        left = [f for f in faults if f.count is None or f.count > 0]
        if left:
            self._faults[code] = left
        else:
            self._faults.pop(code, None)
        return taken

    def _apply_faults(self, frame, direction, payload, faults):
        kinds = {f.kind: f.value for f in faults}
        if "silent" in kinds:
            return []
        if "close" in kinds:
            return [_Write(b"", close=True)]
        code = int(kinds["wrong_id"], 0) if kinds.get("wrong_id") else frame.code
        if "error" in kinds:
            direction, payload = "!", b""
        reply = bytearray(encode(frame.version, code, payload, direction))
        if "bad_crc" in kinds:
            reply[-1] ^= 0xFF
        if "truncate" in kinds:
            reply = reply[:int(kinds["truncate"] or len(reply) - 1)]
        if "garbage" in kinds:
            junk = bytes.fromhex(kinds["garbage"]) if kinds["garbage"] else b"\x00\x13\x37"
            reply = junk + reply + junk
        delay = float(kinds.get("delay") or 0)
        writes = []
        if "split" in kinds:
            size_text, _, gap_text = (kinds["split"] or "1").partition("/")
            size, gap = max(int(size_text), 1), float(gap_text or 0.02)
            for i in range(0, len(reply), size):
                writes.append(_Write(bytes(reply[i:i + size]), delay if i == 0 else gap))
        elif "late" in kinds:
            writes.append(_Write(bytes(reply), float(kinds["late"] or 1.5), later=True))
        elif "redo" in kinds:
            damaged = bytearray(reply)
            damaged[-1] ^= 0xFF
            writes.append(_Write(bytes(damaged), delay))
            writes.append(_Write(bytes(reply), float(kinds["redo"] or 0.4)))
        else:
            writes.append(_Write(bytes(reply), delay))
        writes[-1].ends.append(code)
        if "unsolicited" in kinds:
            extra_code_text, _, extra_delay = (kinds["unsolicited"] or "101").partition("/")
            extra_code = int(extra_code_text, 0)
            with self._lock:
                extra_payload = READS[extra_code](self.state) if extra_code in READS else b""
            extra = encode(frame.version, extra_code, extra_payload)
            if extra_delay and float(extra_delay) > 0:
                writes.append(_Write(extra, float(extra_delay), later=True, ends=[extra_code]))
            else:
                writes[-1].data += extra  # glued to the reply: two frames in one write
                writes[-1].ends.append(extra_code)
        return writes


# ---------------------------------------------------------------------------------------------
# Process entry


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--tcp", type=int, metavar="PORT", help="serve TCP on PORT (0: any free port)")
    mode.add_argument("--pty", action="store_true", help="serve a pseudo-terminal")
    parser.add_argument("--host", default="127.0.0.1", help="127.0.0.1 or ::1")
    parser.add_argument("--board", default="TZW9", help="board identifier (4 characters)")
    parser.add_argument("--dxl-ids", default="1,7", help="ids of the simulated DXL devices")
    parser.add_argument("--fault", action="append", default=[], metavar="CODE:KIND[=VALUE][*COUNT]")
    parser.add_argument("--reply", action="append", default=[], metavar="CODE=HEX",
                        help="answer CODE with this payload")
    parser.add_argument("--dxl-fault", action="append", default=[],
                        metavar="ID:KIND[=VALUE][*COUNT]", help="a fault of one DXL device")
    parser.add_argument("--dxl-regs", action="append", default=[], metavar="ID:ADDR=HEX",
                        help="set registers of a DXL device from ADDR on")
    parser.add_argument("--moving", nargs="?", type=float, const=-1.0, metavar="EPOCH",
                        help="read records move with time since EPOCH (monotonic seconds; "
                             "now without it), so stale answers show")
    parser.add_argument("--moving-versions", action="store_true",
                        help="with --moving, the version reads move too")
    parser.add_argument("--baud", type=int, metavar="RATE",
                        help="answer at the pace of a serial line at RATE bits/s (8N1: ten bits "
                             "a byte), requests and replies alike; as fast as it can without it")
    parser.add_argument("--one-input", action="store_true",
                        help="every TCP connection feeds one input; replies go to the newest")
    parser.add_argument("--rcvbuf", type=int, metavar="BYTES",
                        help="SO_RCVBUF of the listener and so of each connection (the kernel "
                             "doubles it): a small window")
    parser.add_argument("--quickack", action="store_true",
                        help="acknowledge every TCP segment at once (no delayed ACK)")
    parser.add_argument("--close-on-resume", action="store_true",
                        help="every stall ends by closing every open connection")
    parser.add_argument("--pass", nargs="?", type=float, const=10.0, dest="pass_ms", metavar="MS",
                        help="handle one frame per pass of MS milliseconds (10), as a board does")
    parser.add_argument("--quiet", action="store_true", help="no event lines")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="end when standard input closes (the parent is gone)")
    parser.add_argument("--commands", action="store_true",
                        help="take control commands on standard input (ends when it closes)")
    args = parser.parse_args(argv)

    out_lock = threading.Lock()

    def emit(line):
        with out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    ids = tuple(int(x, 0) for x in args.dxl_ids.split(",") if x)
    if args.baud is not None and args.baud <= 0:
        parser.error("--baud must be positive")
    if args.pass_ms is not None and args.pass_ms <= 0:
        parser.error("--pass must be positive")
    sim = FcSim(board_identifier=args.board, dxl_ids=ids, on_event=None if args.quiet else emit,
                baud=args.baud, one_input=args.one_input, rcvbuf=args.rcvbuf,
                quickack=args.quickack, close_on_resume=args.close_on_resume,
                pass_interval=None if args.pass_ms is None else args.pass_ms / 1000.0)
    if args.moving is not None:
        sim.set_moving(since=None if args.moving < 0 else args.moving,
                       versions=args.moving_versions)
    for text in args.fault:
        code, fault = parse_fault(text)
        sim.inject(code, fault.kind, fault.value, fault.count)
    for text in args.reply:
        code_text, _, hex_text = text.partition("=")
        sim.set_reply(int(code_text, 0), bytes.fromhex(hex_text))
    for text in args.dxl_fault:
        device_id, fault = parse_dxl_fault(text)
        sim.dxl_fault(device_id, fault.kind, fault.value, fault.count)
    for text in args.dxl_regs:
        id_text, _, rest = text.partition(":")
        addr_text, _, hex_text = rest.partition("=")
        sim.dxl_device(int(id_text, 0)).set_registers(int(addr_text, 0), bytes.fromhex(hex_text))

    if args.pty:
        emit(f"READY pty {sim.start_pty()}")
    else:
        port = sim.start_tcp(args.host, args.tcp)
        host = f"[{args.host}]" if ":" in args.host else args.host
        emit(f"READY tcp {host}:{port}")

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.commands:
        def read_commands():
            # The bare descriptor, as below: no buffered reader left blocked at shutdown.
            pending = b""
            while chunk := os.read(0, 4096):
                *lines, pending = (pending + chunk).split(b"\n")
                for raw in lines:
                    line = raw.decode(errors="replace").strip()
                    if not line:
                        continue
                    try:
                        sim.command(line)
                    except (ValueError, IndexError) as error:
                        emit(f"error {line}: {error}")
                    else:
                        emit(f"ok {line}")
            done.set()
        threading.Thread(target=read_commands, daemon=True).start()
    elif args.exit_on_stdin_eof:
        def watch_stdin():
            # The bare descriptor: a buffered reader still blocked at interpreter shutdown
            # would abort the process.
            while os.read(0, 4096):
                pass
            done.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    while not done.wait(0.2):
        pass
    sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
