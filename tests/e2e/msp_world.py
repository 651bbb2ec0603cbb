"""What the MSP end-to-end tests stand on: the flight-controller simulator, an observer (real
or a recording stand-in), the configuration service and msp_runtime, all in one working
directory whose config.toml points the MSP link at the simulator; and raw protobuf bytes."""
import os
import socket
import struct
import subprocess

from conftest import RawPeer, Service, launch, module_env, wait_for_port
from sim.fc_sim import FcSim
from sim.service_stubs import ObserverStub

OBSERVER_PORT = 50060
CONFIG_PORT = 50059
MSP_PORT = 50051
MSP = "/vek.msp.MspService/"
OBSERVER = "/vek.observer.ObserverService/"


# -- raw protobuf ---------------------------------------------------------------------------

def varint(n):
    n &= (1 << 64) - 1  # negative int32 values go out as ten bytes
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def vfield(number, value):
    """A varint field; zero is not written (proto3)."""
    return bytes([number << 3]) + varint(value) if value else b""


def lfield(number, data):
    data = data.encode() if isinstance(data, str) else bytes(data)
    return bytes([number << 3 | 2]) + varint(len(data)) + data


def packed(number, values):
    return lfield(number, b"".join(varint(v) for v in values)) if values else b""


def f32field(number, value):
    return bytes([number << 3 | 5]) + struct.pack("<f", value)


# -- the world ------------------------------------------------------------------------------

def config_toml(sim_port=5760, transport="tcp", serial_port=""):
    return (f'[logger]\nlog_level = "debug"\n'
            f'[msp]\ntransport = "{transport}"\nip = "127.0.0.1"\nport = {sim_port}\n'
            f'serial_port = "{serial_port}"\nbaudrate = 115200\n')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port, host="::1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class World:
    """Started piece by piece by a test; stop() ends whatever was started."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.sim = None
        self.events = []
        self.observer = None       # ObserverStub, or the real observer's Service
        self.config = None
        self.msp = None
        self.ready_saw_listener = []

    def start_sim(self, **state):
        self.sim = FcSim(on_event=self.events.append)
        for key, value in state.items():
            setattr(self.sim.state, key, value)
        return self.sim

    def start_observer_stub(self):
        def on_call(method, name):
            if (method, name) == ("NotifyReady", "msp"):
                self.ready_saw_listener.append(listening(MSP_PORT))
        self.observer = ObserverStub(OBSERVER_PORT, on_call=on_call)
        return self.observer

    def start_observer(self):
        self.observer = launch("observer_runtime")
        wait_for_port(OBSERVER_PORT)

    def start_config(self, toml):
        (self.workdir / "config.toml").write_text(toml)
        self.config = launch("config_runtime", cwd=self.workdir)
        wait_for_port(CONFIG_PORT)

    def start_msp(self, code=None):
        if code is None:
            self.msp = launch("msp_runtime", cwd=self.workdir)
        else:
            self.msp = Service("msp_runtime", cwd=self.workdir, code=code)
        return self.msp

    def msp_calls(self):
        """The stand-in observer's calls about the MSP service, the preset switch included."""
        return [c for c in self.observer.calls if c[1] == "msp" or c[0] == "NotifyDroneSelected"]

    def wait_msp_ready(self, count=1):
        ok = self.observer.wait_for(
            lambda calls: calls.count(("NotifyReady", "msp")) >= count
            or ("NotifyFailed", "msp") in calls)
        assert ok and ("NotifyFailed", "msp") not in self.observer.calls, self.observer.calls

    def peer(self):
        return RawPeer(self.msp, MSP_PORT)

    def stop(self):
        for service in (self.msp, self.config):
            if service is not None:
                service.stop()
        if isinstance(self.observer, ObserverStub):
            self.observer.stop()
        elif self.observer is not None:
            self.observer.stop()
        if self.sim is not None:
            self.sim.stop()


def popen_python(code, args, cwd):
    return subprocess.Popen(["/usr/bin/python3", "-c", code, *args], cwd=cwd, env=module_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
