"""The faults the simulator plays while the load runs, and the one fault cycle every run goes
through: a clean while, then each fault for a while, cleared, the link waited for, and a clean
while after it."""
import time
from typing import NamedTuple

from .system import ONE_INPUT, READ_CODES

MARGIN = 1.5  # seconds: a SET acknowledged this close to a fault may meet it on the wire


class Fault(NamedTuple):
    name: str
    commands: list       # simulator commands at its start; CODE stands for each read's id,
                         # OTHER for the next read's
    link_up: bool        # whether a SET written meanwhile still reaches the simulator (the
                         # faults that close connections, or leave one unread, may lose what
                         # was written into it)
    modes: tuple = None  # the link runs it belongs to (None: every one)


FAULTS = [
    Fault("delay", ["fault CODE:delay=0.2"], True),
    Fault("late reply", ["fault CODE:delay=1.4"], True),
    Fault("garbage", ["fault CODE:garbage=00243e13"], True),
    Fault("truncated frame", ["fault CODE:truncate=5"], True),
    Fault("wrong id", ["fault CODE:wrong_id=OTHER"], True),
    Fault("bad checksum", ["fault CODE:bad_crc"], True),
    Fault("unsolicited late frame", ["fault CODE:unsolicited=101/0.3"], True),
    Fault("split frame", ["fault CODE:split=2/0.01"], True),
    Fault("error reply", ["fault CODE:error"], True),
    Fault("disconnect per request", ["fault CODE:close"], False),
    Fault("link dropped", ["drop"], False),
    Fault("silence", ["fault CODE:silent"], True),
    # Replies past the link's reply time, in order (MSP answers one request after another):
    # each would meet a later request of its own id, the attitude read's (also the h2c readers'
    # one) or the DXL fetch of another transaction.
    Fault("late reply, one id", ["fault 108:delay=1.4"], True),
    Fault("DXL late fetch", ["fault 12289:delay=1.4"], True),
    Fault("DXL bad status", ["dxl-fault 1:bad_checksum", "dxl-fault 7:error=4"], True),
    Fault("peer stops reading", ["fault 108:deaf*1"], False),
]
QUICK_FAULTS = ("late reply", "garbage", "truncated frame", "wrong id", "disconnect per request",
                "silence", "late reply, one id", "DXL late fetch", "peer stops reading")

# The faults of the link runs over other flight controllers: those that leave the link out of
# step. A delay holds the flight controller's replies in order (busy saving its settings, say),
# past the link's bound.
LINK_FAULTS = [
    Fault("late replies 1.2 s", ["fault 108:delay=1.2"], True),
    Fault("late replies 1.5 s", ["fault 108:delay=1.5"], True),
    Fault("late replies 1.8 s", ["fault 108:delay=1.8"], True),
    Fault("DXL late fetches 1.2 s", ["fault 12289:delay=1.2"], True),
    Fault("DXL late fetches 1.8 s", ["fault 12289:delay=1.8"], True),
    Fault("stall 4 s", ["fault 108:delay=4*1"], True),
    Fault("peer stops reading", ["fault 108:deaf*1"], False, (ONE_INPUT,)),
    Fault("disconnect per request", ["fault 110:close"], False, (ONE_INPUT,)),
]


def fault_commands(commands):
    lines = []
    for command in commands:
        if "CODE" not in command:
            lines.append(command)
            continue
        for i, code in enumerate(READ_CODES):
            other = READ_CODES[(i + 1) % len(READ_CODES)]
            lines.append(command.replace("CODE", str(code)).replace("OTHER", str(other)))
    return lines


class Cycle:
    """What a fault cycle saw: the windows without a fault (from a confirmed read to the next
    fault), those in which the link was down (from a margin before a fault that breaks
    connections to the read that confirmed the link was back), and each fault's recovery."""

    def __init__(self):
        self.clean_windows, self.down_windows = [], []
        self.recoveries = []  # (fault, recovered, seconds to recover)
        self.window_start = time.monotonic()  # of the clean window still open

    def close_window(self):
        self.clean_windows.append((self.window_start, time.monotonic()))


def fault_cycle(system, record, faults, fault_seconds, clean_seconds):
    """Plays each fault under the running load: `clean_seconds` clean first and after each
    fault, `fault_seconds` of each. Returns the Cycle, its last clean window still open."""
    cycle = Cycle()
    time.sleep(clean_seconds)
    for fault in faults:
        fault_start = time.monotonic()
        cycle.clean_windows.append((cycle.window_start, fault_start))
        record.phase = fault.name
        for line in fault_commands(fault.commands):
            system.sim_command(line)
        time.sleep(fault_seconds)
        system.sim_command("clear")
        cleared = time.monotonic()
        recovered = system.wait_link()
        cycle.recoveries.append((fault.name, recovered, time.monotonic() - cleared))
        if not fault.link_up:
            cycle.down_windows.append((fault_start - MARGIN, time.monotonic()))
        if not recovered:
            record.fault(f"the link did not come back after: {fault.name}")
        record.phase = "clean"
        cycle.window_start = time.monotonic()
        time.sleep(clean_seconds)
    return cycle
