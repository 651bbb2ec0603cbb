"""The faults the simulator plays while the load runs, and the one fault cycle every run goes
through: a clean while, then each fault for a while, cleared, the link waited for, and a clean
while after it."""
import time
from typing import NamedTuple

from .system import ONE_INPUT, READ_CODES, SERIAL, TCP_WINDOW

class Fault(NamedTuple):
    name: str
    commands: list        # simulator commands at its start; CODE stands for each read's id,
                          # OTHER for the next read's
    modes: tuple = None   # the link runs it belongs to (None: every one)
    quick: bool = True    # whether --quick plays it
    seconds: float = None  # how long it lasts (None: the run's time per fault)
    stall: bool = False   # a stall of the whole flight controller: every call overlapping it
                          # are timed against checks.STALL_CALL_AIM


FAULTS = [
    Fault("delay", ["fault CODE:delay=0.2"], quick=False),
    Fault("late reply", ["fault CODE:delay=1.4"]),
    Fault("garbage", ["fault CODE:garbage=00243e13"]),
    Fault("truncated frame", ["fault CODE:truncate=5"]),
    Fault("wrong id", ["fault CODE:wrong_id=OTHER"]),
    Fault("bad checksum", ["fault CODE:bad_crc"], quick=False),
    Fault("damaged, then whole", ["fault CODE:redo=0.4"]),
    Fault("unsolicited late frame", ["fault CODE:unsolicited=101/0.3"], quick=False),
    Fault("split frame", ["fault CODE:split=2/0.01"], quick=False),
    Fault("error reply", ["fault CODE:error"], quick=False),
    Fault("disconnect per request", ["fault CODE:close"]),
    Fault("link dropped", ["drop"], quick=False),
    Fault("silence", ["fault CODE:silent"]),
    # Replies past the link's reply time, in order (MSP answers one request after another):
    # each would meet a later request of its own id, the attitude read's (also the h2c readers'
    # one) or the DXL fetch of another transaction.
    Fault("late reply, one id", ["fault 108:delay=1.4"]),
    Fault("DXL late fetch", ["fault 12289:delay=1.4"]),
    Fault("DXL bad status", ["dxl-fault 1:bad_checksum", "dxl-fault 7:error=4"], quick=False),
    Fault("peer stops reading", ["fault 108:deaf*1"]),
]

# The faults of the link runs over other flight controllers: those that leave the link out of
# step. A delay holds the flight controller's replies in order (busy saving its settings, say),
# past the link's bound. A stall holds everything (a firmware stopped in a debugger, or
# rewriting its flash): nothing is read, answered or accepted meanwhile, then what piled up is
# answered in order, at once or a reply every 20 ms.
LINK_FAULTS = [
    Fault("late replies 1.2 s", ["fault 108:delay=1.2"], modes=(ONE_INPUT, SERIAL), quick=False),
    Fault("late replies 1.5 s", ["fault 108:delay=1.5"]),
    Fault("late replies 1.8 s", ["fault 108:delay=1.8"], modes=(ONE_INPUT, SERIAL)),
    Fault("DXL late fetches 1.2 s", ["fault 12289:delay=1.2"], modes=(ONE_INPUT, SERIAL),
          quick=False),
    Fault("DXL late fetches 1.8 s", ["fault 12289:delay=1.8"]),
    Fault("stall 4 s", ["fault 108:delay=4*1"]),
    # A reply damaged, then whole 0.4 s later: the whole copy answers nothing later.
    Fault("damaged, then whole", ["fault 108:redo=0.4"]),
    Fault("peer stops reading", ["fault 108:deaf*1"], modes=(TCP_WINDOW, ONE_INPUT)),
    Fault("disconnect per request", ["fault 110:close"], modes=(ONE_INPUT,)),
    Fault("whole stall 8 s, backlog paced", ["stall 8 0.02"], seconds=8, stall=True),
    Fault("whole stall 8 s, backlog at once", ["stall 8"], quick=False, seconds=8, stall=True),
    Fault("whole stall 20 s, backlog paced", ["stall 20 0.02"], quick=False, seconds=20,
          stall=True),
    # A flight controller that restarts as it resumes loses what piled up unread; one that
    # serves one client per port closes every connection as it resumes.
    Fault("whole stall 2 s, restart", ["stall 2 restart"], seconds=2, stall=True),
    Fault("whole stall 8 s, restart", ["stall 8 restart"], quick=False, seconds=8, stall=True),
    Fault("whole stall 20 s, restart", ["stall 20 restart"], quick=False, seconds=20,
          stall=True),
    Fault("whole stall 8 s, closes on resume", ["stall 8 close"], modes=(TCP_WINDOW, ONE_INPUT),
          seconds=8, stall=True),
    Fault("whole stall 20 s, closes on resume", ["stall 20 close"],
          modes=(TCP_WINDOW, ONE_INPUT), quick=False, seconds=20, stall=True),
    Fault("whole stall 90 s", ["stall 90"], quick=False, seconds=90, stall=True),
    Fault("whole stall 90 s, restart, closes on resume", ["stall 90 restart close"],
          modes=(TCP_WINDOW, ONE_INPUT), quick=False, seconds=90, stall=True),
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
    fault), those of the stalls (from the stall to the read that confirmed the link was back),
    and each fault's recovery."""

    def __init__(self, began):
        self.began = began  # the run's start, which the report counts from
        self.clean_windows, self.stall_windows = [], []
        self.recoveries = []  # (fault, when it began, recovered, seconds to recover)
        # (fault, when the flight controller answered again: a stall's end, else when the fault
        # was cleared; when the next fault began; whether the recovery aims are required: for
        # the stalls, the aims' case)
        self.resumes = []
        self.window_start = time.monotonic()  # of the clean window still open

    def close_window(self):
        self.clean_windows.append((self.window_start, time.monotonic()))


STALL_RECOVERY_BOUND = 2.0  # seconds from a stall's end to a read answered again
STALL_RECOVERY_WAIT = 15.0  # seconds waited for it before the link counts as not recovered


def fault_cycle(system, record, faults, fault_seconds, clean_seconds):
    """Plays each fault under the running load: `clean_seconds` clean first and after each
    fault, `fault_seconds` of each (unless it has its own). Returns the Cycle, its last clean
    window still open."""
    cycle = Cycle(record.began)
    time.sleep(clean_seconds)
    for fault in faults:
        fault_start = time.monotonic()
        if cycle.resumes:
            cycle.resumes[-1][2] = fault_start
        cycle.clean_windows.append((cycle.window_start, fault_start))
        record.phase = fault.name
        for line in fault_commands(fault.commands):
            system.sim_command(line)
        commanded = time.monotonic()  # a stall's end is its length after this at the latest
        time.sleep(fault_seconds if fault.seconds is None else fault.seconds)
        system.sim_command("clear")
        cleared = time.monotonic()
        cycle.resumes.append([fault.name, commanded + fault.seconds if fault.stall else cleared,
                              None, fault.stall])
        recovered = system.wait_link(STALL_RECOVERY_WAIT) if fault.stall else system.wait_link()
        took = time.monotonic() - cleared
        cycle.recoveries.append((fault.name, fault_start, recovered, took))
        if fault.stall:
            cycle.stall_windows.append((fault_start, time.monotonic()))
        if not recovered:
            record.fault(f"the link did not come back after: {fault.name}")
        elif fault.stall and took > STALL_RECOVERY_BOUND:
            record.fault(f"reads were answered again only {took:.1f} s after the end of: "
                         f"{fault.name}")
        record.phase = f"clean, after {fault.name}"
        cycle.window_start = time.monotonic()
        time.sleep(clean_seconds)
    if cycle.resumes:
        cycle.resumes[-1][2] = time.monotonic()
    return cycle
