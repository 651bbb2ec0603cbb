"""The system under test: its routes and the reads under load, the launcher's System with a
simulator that takes fault commands, what the simulator saw on the wire, and the processes'
figures."""
import collections
import os
import struct
import threading
import time

from vek_proc import snapshot as usage_snapshot
from vek_system import PORTS, ROOT, System

MSP = "/vek.msp.MspService/"
DXL = "/vek.dxl.DxlService/"
GATEWAY = "/vek-api/gateway/msp"
CALL_TIMEOUT = 30  # a request with no answer in this long counts as unanswered

# The reads under load: gRPC method, its message, the gateway route, the command id.
READS = [("GetAttitude", "Attitude", "/attitude", 108),
         ("GetAltitude", "Altitude", "/altitude", 109),
         ("GetAnalog", "Analog", "/analog", 110),
         ("GetUID", "UID", "/uid", 160),
         ("GetPosition", "Position", "/position", 222),
         ("GetVelocity", "Velocity", "/velocity", 223)]
READ_CODES = [code for _, _, _, code in READS]
# The fields the simulator moves with time (--moving), per reply message: the fields, then of
# the first: its units per second since the epoch, the period it wraps at (None: it does not)
# and its offset (see move() in tests/sim/fc_sim.py).
MOVING = {"Attitude": (("roll", "pitch"), 10, 3600, -1800),
          "Altitude": (("estimated_altitude",), 1000, None, 0),
          "Analog": (("mah_drawn",), 10, 65536, 0),
          "Position": (("x",), 1, None, 0),
          "Velocity": (("x",), 1, None, 0),
          "DriverDc1ChData": (("encoder",), 10, 32768, 0)}
SET_NAME, SET_RAW_RC = 11, 200
# DXL devices under load: id -> the value of registers 34 and 35 (ReadDriverDc1Ch's
# preset_speed), which tells whose answer it is.
DXL_DEVICES = {1: 0x0111, 7: 0x0777}

# The flight controllers the link runs over: the simulator behind TCP (the main run), behind
# TCP with a receive window of 4 KiB, with one input behind TCP (every connection feeds it,
# its replies go to the newest), and on a serial line (a pseudo-terminal).
TCP, TCP_WINDOW, ONE_INPUT, SERIAL = ("TCP", "TCP, 4 KiB window", "TCP, one input",
                                      "serial (pty)")
SMALL_WINDOW = 4096  # bytes: the receive buffer of the small-window peer


class Wire:
    """What the simulator saw, from its event lines: SET payloads and frames per code."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sets = collections.Counter()   # (code, payload hex) -> frames seen
        self.order = []                     # (code, payload hex) of the SETs, in wire order
        self.frames = 0

    def __call__(self, name, line):
        if name != "sim" or not line.startswith("frame "):
            return
        parts = line.split()
        # frame N VERSION DIRECTION FLAG CODE HEX
        if len(parts) != 7 or parts[3] != "<":
            return
        code = int(parts[5])
        with self.lock:
            self.frames += 1
            if code in (SET_NAME, SET_RAW_RC):
                self.sets[(code, parts[6])] += 1
                self.order.append((code, parts[6]))

    def count(self, code, payload):
        with self.lock:
            return self.sets[(code, payload.hex() or "-")]


class FaultSystem(System):
    """The launcher's System over the simulator in one of the link modes, the simulator taking
    fault commands on standard input and its read values moving with the clock from `epoch`."""

    epoch = time.monotonic()

    def __init__(self, mode=TCP, **kwargs):
        super().__init__(**kwargs)
        self.mode = mode

    def _spawn_sim(self, where):
        argv = ["/usr/bin/python3", os.path.join(ROOT, "tests/sim/fc_sim.py"),
                *where, "--commands", f"--moving={self.epoch!r}",
                "--dxl-ids", ",".join(str(i) for i in DXL_DEVICES)]
        for device, mark in DXL_DEVICES.items():
            argv += ["--dxl-regs", f"{device}:34={struct.pack('<h', mark).hex()}"]
        if self.mode == ONE_INPUT:
            argv.append("--one-input")
        if self.mode == TCP_WINDOW:
            argv += ["--rcvbuf", str(SMALL_WINDOW)]
        return self._spawn("sim", argv, keep=lambda line: not line.startswith(
            ("frame ", "accept ", "closed ", "dxl", "applied ")))

    def start_sim(self, host, port):
        return self._spawn_sim(["--tcp", str(port), "--host", host])

    def start(self, timeout=60):
        if self.mode == SERIAL:
            # The pseudo-terminal first; config.toml names it.
            sim = self._spawn_sim(["--pty"])
            self.wait_ready_line("sim", "READY", 10)
            path = sim.wait_line(lambda text: text.startswith("READY pty "), 1).split()[-1]
            with open(os.path.join(self.cwd, "config.toml"), "w") as toml:
                toml.write(f'[msp]\ntransport = "serial"\nserial_port = "{path}"\n'
                           "baudrate = 115200\n")
        return super().start(timeout)

    def sim_command(self, line, timeout=10):
        sim = self.children["sim"]
        sim.proc.stdin.write((line + "\n").encode())
        sim.proc.stdin.flush()
        answer = sim.wait_line(lambda text: text in (f"ok {line}",) or
                               text.startswith(f"error {line}:"), timeout)
        with sim.lock:  # each answer is taken once
            if answer in sim.out:
                sim.out.remove(answer)
        if answer != f"ok {line}":
            raise RuntimeError(f"simulator: {answer or 'no answer'} to {line!r}")

    def wait_link(self, timeout=40):
        """Waits until a read through the MSP service succeeds; True once it does."""
        import grpc
        deadline = time.monotonic() + timeout
        with grpc.insecure_channel(f"[::1]:{PORTS['msp']}") as channel:
            call = channel.unary_unary(MSP + "GetAttitude", request_serializer=None,
                                       response_deserializer=None)
            while time.monotonic() < deadline:
                try:
                    call(b"", timeout=5)
                    return True
                except grpc.RpcError:
                    time.sleep(0.1)
        return False

    def dead(self):
        """The names of the processes that ended, each with why."""
        return [(name, child.reason()) for name, child in self.children.items()
                if not child.alive()]


# -- the processes' figures -------------------------------------------------------------------

# Threads of the gRPC library's own pools: they grow with load up to bounds of the library's
# choosing and shrink on its schedule, so they are shown but not held to settle.
GRPC_POOLS = ("default-executo", "event_engine", "grpc_global_tim", "timer_manager",
              "resolver-execut")


def thread_names(pid):
    names = collections.Counter(_thread_comms(pid))
    return ", ".join(f"{name} x{n}" for name, n in names.most_common())


def own_threads(pid):
    return sum(name not in GRPC_POOLS for name in _thread_comms(pid))


def _thread_comms(pid):
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                yield f.read().strip()
        except OSError:
            pass


def snapshot(system):
    """{name: (RSS MiB, threads, threads outside the gRPC library's pools)}"""
    figures = usage_snapshot(system)
    for name, child in system.children.items():
        if figures[name] is not None:
            try:
                figures[name] += (own_threads(child.pid),)
            except OSError:
                figures[name] = None
    return figures
