"""The whole system on loopback, each service in a Python process of its own.

Used by scripts/run, scripts/system-bench and the end-to-end tests:

    system = System(build="build", cwd=".")
    system.start()            # raises StartFailure(name, reason) and stops what it started
    ... system.children["msp"].lines ...
    system.stop()

Start-up order: observer, configuration, then the effective MSP link is asked of the
configuration service; a flight-controller simulator is started only when that link is TCP to
a loopback address where nothing listens. Then the MSP service, the navigation and vision
stand-ins (they do the observer handshake as the real services would), and the gateway, which
is waited for until it answers an HTTP request.

Start children from the main thread only: the parent-death signal of a service is tied to the
thread that started it. Children run in process groups of their own, so a Ctrl+C typed at the terminal reaches only the
launcher, which then interrupts each child once. A child also ends when the launcher dies
(the services by a parent-death signal, the simulator and the stand-ins when their standard
input closes), so none is left behind.
"""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PORTS = {"observer": 50060, "config": 50059, "msp": 50051, "gateway": 50061, "nav": 50052,
         "vision": 50053}
GATEWAY_URL = "http://[::1]:50061/vek-api/gateway"
READY_PROBE = "/vek-api/gateway/msp/attitude"

# Runs one service function; a parent-death signal stops it as Ctrl+C does if the launcher dies.
SERVICE_CODE = """
import ctypes, os, signal, sys
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGINT)  # PR_SET_PDEATHSIG
if os.getppid() != int(sys.argv[1]):
    sys.exit(0)  # the launcher was already gone
import vek_api_core
try:
    vek_api_core.{function}()
except KeyboardInterrupt:
    pass
except RuntimeError as error:
    # The service logged it already when its logger was up; this line says it in any case.
    print("failed:", error, file=sys.stderr, flush=True)
    sys.exit(1)
"""

# Asks the configuration service for the MSP section once; prints it as JSON.
MSP_CONFIG_CODE = """
import json, grpc, config_pb2
with grpc.insecure_channel("[::1]:50059") as channel:
    get = channel.unary_unary("/vek.config.ConfigService/GetMSPConfig",
                              request_serializer=config_pb2.GetConfigRequest.SerializeToString,
                              response_deserializer=config_pb2.MspConfig.FromString)
    msp = get(config_pb2.GetConfigRequest(), timeout=10)
print(json.dumps({"transport": msp.transport, "ip": msp.ip, "port": msp.port,
                  "serial_port": msp.serial_port, "baudrate": msp.baudrate}))
"""

LOOPBACK_NAMES = {"localhost": "127.0.0.1", "ip6-localhost": "::1"}


class StartFailure(Exception):
    def __init__(self, name, reason):
        super().__init__(f"{name}: {reason}")
        self.name = name
        self.reason = reason

    def describe(self):
        return f"{self.name} failed to start: {self.reason}"


class ConfigRefused(StartFailure):
    """A configured value that cannot work, refused before the services that would use it start."""

    def __init__(self, reason):
        super().__init__("config.toml", reason)

    def describe(self):
        return self.reason


def ended(returncode):
    """How a process ended, from its return code: its exit status or the signal that killed it."""
    if returncode is not None and returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"ended with status {returncode}"


def is_loopback(host):
    host = LOOPBACK_NAMES.get(host, host)
    return host == "::1" or host.startswith("127.")


def listening(host, port, timeout=0.5):
    """Whether something accepts TCP connections there; only ever asked of loopback."""
    assert is_loopback(host), host
    try:
        with socket.create_connection((LOOPBACK_NAMES.get(host, host), port), timeout=timeout):
            return True
    except OSError:
        return False


KEPT_LINES = 10_000  # per process and stream: a run left on for a day stays its size


def keep_recent(lines, line):
    """Appends line, dropping the oldest half once the list has grown to twice KEPT_LINES."""
    lines.append(line)
    if len(lines) >= 2 * KEPT_LINES:
        del lines[:-KEPT_LINES]


class Child:
    """One process, its output lines kept and passed to `sink` as they come."""

    def __init__(self, name, argv, cwd, env, sink=None, keep=None):
        self.name = name
        self.keep = keep     # lines it says no to go only to the sink
        self.lock = threading.Condition()
        self.lines = []      # the latest standard error (and standard output) lines, in order
        self.out = []        # the latest standard output lines only
        self.sink = sink
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     process_group=0)
        self.pid = self.proc.pid
        self.readers = [threading.Thread(target=self._drain, args=(self.proc.stderr, False),
                                         daemon=True),
                        threading.Thread(target=self._drain, args=(self.proc.stdout, True),
                                         daemon=True)]
        for reader in self.readers:
            reader.start()

    def _drain(self, stream, is_out):
        for raw in iter(stream.readline, b""):
            line = raw.decode(errors="replace").rstrip("\n")
            if self.keep is not None and not self.keep(line):
                if self.sink is not None:
                    self.sink(self.name, line)
                continue
            with self.lock:
                keep_recent(self.lines, line)
                if is_out:
                    keep_recent(self.out, line)
                self.lock.notify_all()
            if self.sink is not None:
                self.sink(self.name, line)

    def text(self):
        with self.lock:
            return "\n".join(self.lines) + ("\n" if self.lines else "")

    def wait_line(self, predicate, timeout):
        """Waits for an output line that satisfies predicate, or for the process to end."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for line in self.out:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.lock.wait(min(left, 0.1))

    def alive(self):
        return self.proc.poll() is None

    def reason(self):
        """Why it ended: the signal that killed it (any error line it logged is older news), else
        its own error line, else its last line."""
        if self.proc.returncode is not None and self.proc.returncode < 0:
            return ended(self.proc.returncode)
        for reader in self.readers:
            reader.join(timeout=2)
        with self.lock:
            lines = [line for line in self.lines if line.strip()]
        for line in reversed(lines):
            if " ERROR " in line:
                return line.strip()
        for line in reversed(lines):
            if line.startswith("failed: ") or "failed to start" in line:
                return line.strip()
        if lines:
            return lines[-1].strip()
        return f"{ended(self.proc.returncode)} and said nothing"

    def interrupt(self):
        if self.alive():
            try:
                self.proc.send_signal(signal.SIGINT)
            except ProcessLookupError:
                pass

    def finish(self, timeout=10):
        """Waits for the end; kills after timeout. Returns the exit status."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        for reader in self.readers:
            reader.join(timeout=2)
        return self.proc.returncode


class System:
    def __init__(self, build="build", cwd=None, sink=None, sim_events=False, python_dir=None):
        self.build = os.path.abspath(os.path.join(ROOT, build) if not os.path.isabs(build)
                                     else build)
        self.python_dir = os.path.abspath(python_dir or os.path.join(self.build, "python"))
        self.cwd = os.path.abspath(cwd or os.getcwd())
        self.sink = sink
        self.sim_events = sim_events
        self.children = {}       # name -> Child, in start order
        self.lock = threading.Lock()
        self.stopping = False    # once set, nothing more is started
        # Set (from a signal handler, say) to give up a start that is under way.
        self.cancel = threading.Event()
        self.msp_link = None     # the effective MSP section, as the configuration service gave it
        self.sim_address = None  # (host, port) of the simulator started here, if any
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = self.python_dir + (
            os.pathsep + self.env["PYTHONPATH"] if self.env.get("PYTHONPATH") else "")
        self.env["PYTHONUNBUFFERED"] = "1"

    # -- one piece at a time --------------------------------------------------------------------

    def _spawn(self, name, argv, keep=None):
        with self.lock:  # stop() may come from another thread while start() is under way
            if self.stopping or self.cancel.is_set():
                raise StartFailure("run", "start-up interrupted")
            child = Child(name, argv, self.cwd, self.env, self.sink, keep)
            self.children[name] = child
            return child

    def start_service(self, name, function):
        return self._spawn(name, ["/usr/bin/python3", "-c", SERVICE_CODE.format(function=function),
                                  str(os.getpid())])

    def start_observer(self):
        return self.start_service("observer", "observer_runtime")

    def start_config(self):
        return self.start_service("config", "config_runtime")

    def start_msp(self):
        return self.start_service("msp", "msp_runtime")

    def start_gateway(self):
        return self.start_service("gateway", "gateway_runtime")

    def start_stub(self, role):
        return self._spawn(role, ["/usr/bin/python3", os.path.join(ROOT, "tests/sim/grpc_stub.py"),
                                  role])

    def start_sim(self, host, port):
        argv = ["/usr/bin/python3", os.path.join(ROOT, "tests/sim/fc_sim.py"), "--tcp", str(port),
                "--host", host, "--exit-on-stdin-eof"]
        if not self.sim_events:
            argv.append("--quiet")
        # Event lines (one per frame) go to the sink only: a long run would pile them up.
        return self._spawn("sim", argv, keep=lambda line: not line.startswith(
            ("frame ", "accept ", "closed ", "dxl")))

    def read_msp_link(self):
        """The MSP section the configuration service serves (config.toml over the preset)."""
        done = subprocess.run(["/usr/bin/python3", "-c", MSP_CONFIG_CODE], cwd=self.cwd,
                              env=self.env, capture_output=True, timeout=30)
        if done.returncode != 0:
            lines = done.stderr.decode(errors="replace").strip().splitlines()
            raise StartFailure("config", "GetMSPConfig failed: " + (lines[-1] if lines else "?"))
        self.msp_link = json.loads(done.stdout)
        return self.msp_link

    def check_msp_link(self):
        """Refuses link values that cannot work before anything uses them."""
        link = self.msp_link
        if link["transport"] == "serial":
            path = link["serial_port"]
            try:
                os.stat(path)
            except OSError as error:
                raise ConfigRefused(f'config.toml: msp.serial_port = "{path}": {error.strerror}')
        elif not 1 <= link["port"] <= 65535:
            raise ConfigRefused(f"config.toml: msp.port = {link['port']} is not a TCP port")

    def needs_sim(self):
        """A simulator is started only for a TCP link to a loopback address where nothing listens."""
        link = self.msp_link
        if link["transport"] == "serial" or not is_loopback(link["ip"]):
            return False
        return not listening(link["ip"], link["port"])

    # -- waiting --------------------------------------------------------------------------------

    def _fail(self, name, reason):
        raise StartFailure(name, reason)

    def _check_cancel(self):
        if self.cancel.is_set():
            raise StartFailure("run", "start-up interrupted")

    def wait_port(self, name, port, timeout):
        child = self.children[name]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._check_cancel()
            if not child.alive():
                self._fail(name, child.reason())
            if listening("::1", port, timeout=0.2):
                # A listener that belongs to someone else shows up as this child failing soon.
                return
            time.sleep(0.05)
        self._fail(name, f"not listening on [::1]:{port} after {timeout:.0f} s")

    def wait_ready_line(self, name, word, timeout):
        child = self.children[name]
        deadline = time.monotonic() + timeout
        line = None
        while line is None and time.monotonic() < deadline and child.alive():
            self._check_cancel()
            line = child.wait_line(lambda text: text.startswith(word), 0.2)
        if line is None:
            self._check_cancel()
            if not child.alive():
                self._fail(name, child.reason())
            self._fail(name, f"not ready after {timeout:.0f} s")

    def wait_gateway(self, timeout):
        child = self.children["gateway"]
        deadline = time.monotonic() + timeout
        last = "no answer"
        while time.monotonic() < deadline:
            self._check_cancel()
            if not child.alive():
                self._fail("gateway", child.reason())
            try:
                conn = http.client.HTTPConnection("::1", PORTS["gateway"], timeout=5)
                conn.request("GET", READY_PROBE)
                answer = conn.getresponse()
                body = answer.read()
                conn.close()
                if answer.status == 200:
                    return body
                last = f"HTTP {answer.status} for GET {READY_PROBE}"
            except OSError as error:
                last = str(error)
            time.sleep(0.2)
        self._fail("gateway", f"no answer after {timeout:.0f} s ({last})")

    def _taken(self, name):
        """Whether a fixed port is taken before anything starts (the system running already?)."""
        port = PORTS.get(name)
        return port is not None and listening("::1", port, timeout=0.2)

    # -- the whole --------------------------------------------------------------------------------

    def start(self, timeout=60):
        taken = [name for name in ("observer", "config", "msp", "gateway", "nav", "vision")
                 if self._taken(name)]
        try:
            if taken:
                name = taken[0]
                raise StartFailure(name, f"[::1]:{PORTS[name]} is already in use "
                                   "(is the system running already?)")
            self.start_observer()
            self.wait_port("observer", PORTS["observer"], 10)
            self.start_config()
            self.wait_port("config", PORTS["config"], 10)
            self.read_msp_link()
            self.check_msp_link()
            if self.needs_sim():
                host = LOOPBACK_NAMES.get(self.msp_link["ip"], self.msp_link["ip"])
                self.start_sim(host, self.msp_link["port"])
                self.wait_ready_line("sim", "READY", 10)
                self.sim_address = (host, self.msp_link["port"])
            self.start_msp()
            self.wait_port("msp", PORTS["msp"], timeout)
            for role in ("nav", "vision"):
                self.start_stub(role)
            for role in ("nav", "vision"):
                self.wait_ready_line(role, "ready", 30)
            self.start_gateway()
            self.wait_port("gateway", PORTS["gateway"], 30)
            self.wait_gateway(30)
        except StartFailure:
            self.stop()
            raise
        return self

    def stop(self, timeout=10):
        """Interrupts every child once, the last started first; returns {name: status}."""
        with self.lock:
            self.stopping = True
            children = list(self.children.items())
        for _, child in reversed(children):
            child.interrupt()
        return {name: child.finish(timeout) for name, child in reversed(children)}

    def describe(self):
        """What runs where, and requests to try: the lines the launcher prints."""
        link = self.msp_link or {}
        if link.get("transport") == "serial":
            fc = f"serial {link['serial_port']} at {link['baudrate']} baud"
        else:
            fc = f"tcp {link.get('ip')}:{link.get('port')}"
        if self.sim_address is not None:
            fc += " (flight-controller simulator started here: tests/sim/fc_sim.py)"
        rows = [
            ("observer", "[::1]:50060", "gRPC vek.observer.ObserverService"),
            ("config", "[::1]:50059", "gRPC vek.config.ConfigService"),
            ("msp", "[::1]:50051", "gRPC vek.msp.MspService, vek.dxl.DxlService; "
             f"flight controller: {fc}"),
            ("nav", "[::1]:50052", "gRPC vek.nav.NavigationManager (stand-in)"),
            ("vision", "[::1]:50053", "gRPC vek.vis.VisionManager (stand-in)"),
            ("gateway", "[::1]:50061", f"HTTP/1.1 and h2c, {GATEWAY_URL}/{{msp,dxl,nav,vis}}/..."),
        ]
        lines = ["The system is running on loopback (Ctrl+C stops it):"]
        lines += [f"  {name:<9}{address:<14}{what}" for name, address, what in rows]
        lines += [
            "",
            "Try, from another terminal:",
            f"  curl -s {GATEWAY_URL}/msp/attitude",
            f"  curl -s -X POST -H 'content-type: application/json' -d '{{\"heading\": 45}}' "
            f"{GATEWAY_URL}/msp/cmd/head",
            f"  curl -s -X POST -H 'content-type: application/json' -d '{{\"id\": 1}}' "
            f"{GATEWAY_URL}/dxl/read_tilt_sensor",
            "",
            "  gRPC from Python (message classes and stubs are built into build/python;",
            "  every field is defined in proto/):",
            f"  PYTHONPATH={self.python_dir} /usr/bin/python3 - <<'EOF'",
            "import grpc, msp_pb2, msp_pb2_grpc",
            "msp = msp_pb2_grpc.MspServiceStub(grpc.insecure_channel(\"[::1]:50051\"))",
            "print(msp.GetAttitude(msp_pb2.GetDataRequest()))",
            "EOF",
        ]
        return "\n".join(lines)
