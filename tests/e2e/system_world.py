"""The whole system for the end-to-end suites: the launcher's own System (scripts/vek_system.py)
around a flight-controller simulator run in the test process, so that the test sees the wire."""
import os
import re
import sys

import pytest

from conftest import MODULE_DIR, SOURCE_DIR
from gateway_stack import http1, wait_until  # noqa: F401  (re-exported for the suites)
from msp_world import config_toml
from sim.fc_sim import FcSim

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
from vek_system import PORTS, StartFailure, System, listening  # noqa: E402,F401

SERVICES = ("observer", "config", "msp", "gateway")

# One log record: [HH:MM:SS], a blank, the level padded to 8, a blank, the message. A message
# may span lines: the board read at debug continues on indented lines and "}", and the link's
# "connected again" message starts with a line feed (the header line then ends in blanks).
RECORD = re.compile(r"\[\d\d:\d\d:\d\d\] (ERROR   |WARN    |INFO    |DEBUG   |TRACE   ) (\S.*)?")
CONTINUATION = re.compile(r"( {4}.*|\})")


def log_format_faults(text):
    """The lines of a service's standard error that are not in the log line format."""
    faults = []
    in_record = False
    after_empty_head = False
    for line in text.splitlines():
        if after_empty_head and line.strip():
            after_empty_head = False  # the message's first line, after its leading line feed
            continue
        match = RECORD.fullmatch(line)
        if match:
            in_record = True
            after_empty_head = match.group(2) is None
        elif not (in_record and CONTINUATION.fullmatch(line)):
            faults.append(line)
    return faults


class SystemWorld:
    """A simulator on a free loopback port, a config.toml that points the MSP link at it with
    the log at debug, and the System in that working directory."""

    def __init__(self, workdir, board="TZW9", extra_toml=""):
        self.workdir = workdir
        self.events = []
        self.sim = FcSim(board_identifier=board, on_event=self.events.append)
        self.sim_port = self.sim.start_tcp("127.0.0.1")
        (workdir / "config.toml").write_text(config_toml(self.sim_port) + extra_toml)
        self.system = System(cwd=str(workdir), python_dir=MODULE_DIR)

    def child(self, name):
        return self.system.children[name]

    def restart_sim(self):
        """A new simulator on the same port (the old one stopped), the same state."""
        state = self.sim.state
        self.sim = FcSim(on_event=self.events.append)
        self.sim.state = state
        self.sim.start_tcp("127.0.0.1", self.sim_port)
        return self.sim

    def stop(self):
        statuses = self.system.stop()
        self.sim.stop()
        return statuses


@pytest.fixture
def world(tmp_path):
    w = SystemWorld(tmp_path)
    try:
        yield w
    finally:
        w.stop()
