"""The runs: the main one over the simulator behind TCP, then the link runs over the other
flight controllers. Each sets up its load, goes through the fault cycle (and the main run its
slow clients and the phases after the load), then checks and reports."""
import argparse
import resource
import shutil
import sys
import tempfile
import time
from types import SimpleNamespace

from vek_system import PORTS, StartFailure

from . import checks, report
from .clients import (H2Readers, Load, SlowClients, attitude_reader, dxl_reader, dxl_writer,
                      grpc_reader, grpc_setter, http_reader, http_setter, read_baselines,
                      set_loop, version_reader)
from .faults import FAULTS, LINK_FAULTS, fault_cycle
from .phases import PHASES, Context, run_phases
from .record import Baseline, Record
from .system import ONE_INPUT, SERIAL, TCP, TCP_WINDOW, FaultSystem, Wire, snapshot


def main():
    parser = argparse.ArgumentParser(description="Fault-and-load run of the whole system.")
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=60,
                        help="time under load, waits for the link aside (default 60)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer faults and clients, 25 s unless --seconds says otherwise")
    args = parser.parse_args()
    if args.quick and "--seconds" not in " ".join(sys.argv):
        args.seconds = 25
    if shutil.which("h2load") is None:
        print("fault-load: h2load (Debian package nghttp2-client) is needed", file=sys.stderr)
        return 1
    # The idle connects alone hold 5,000 descriptors here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(hard, 8192):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    status = on_system(args, TCP, main_run)
    for mode in (TCP_WINDOW, ONE_INPUT, SERIAL):
        status = max(status, on_system(args, mode, link_run))
    return status


def on_system(args, mode, run):
    """Starts the system over the flight controller of `mode`, runs run(args, system, wire)
    and stops it; returns the run's exit status."""
    label = "fault-load" + ("" if mode == TCP else f" ({mode})")
    wire = Wire()
    workdir = tempfile.mkdtemp(prefix="vek-fault-load-" + ("" if mode == TCP else "link-"))
    system = FaultSystem(mode, build=args.build, cwd=workdir, sink=wire, sim_events=True)
    if system.python_dir not in sys.path:
        sys.path.insert(0, system.python_dir)
    try:
        system.start()
    except StartFailure as error:
        print(f"{label}: {error.describe()}", file=sys.stderr)
        shutil.rmtree(workdir, ignore_errors=True)
        return 1
    try:
        if mode != SERIAL and system.sim_address is None:
            print(f"{label}: something already listens at the flight-controller address; "
                  "run it where the ports are free (scripts/in-netns)", file=sys.stderr)
            return 1
        return run(args, system, wire)
    finally:
        system.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def msp_channels(count):
    import grpc
    return [grpc.insecure_channel(f"[::1]:{PORTS['msp']}") for _ in range(count)]


# -- the main run --------------------------------------------------------------------------------

def main_run(args, system, wire):
    """The whole load through the fault cycle, then slow clients beside it; once it has stopped,
    the phases after the load, each alone."""
    run = SimpleNamespace(record=Record(), processes=list(system.children))
    record, baseline = run.record, Baseline(system.epoch)
    run.faults = [f for f in FAULTS if f.quick or not args.quick]
    run.slow_seconds = max(args.seconds * 0.15, 3)
    cycle_seconds = max((args.seconds - run.slow_seconds) / (len(run.faults) + 1), 2.0)
    run.fault_seconds = run.clean_seconds = cycle_seconds / 2

    # Baselines first, with no fault: each read type's own answer.
    channels = msp_channels(3)
    wrong = read_baselines(baseline, channels[0], http=True)
    if wrong:
        print(f"fault-load: {wrong}", file=sys.stderr)
        return 1
    time.sleep(1)
    run.before = snapshot(system)

    readers = 4 if args.quick else 8
    load = Load(record, baseline, channels)
    load.add(grpc_reader, readers)
    load.add(grpc_setter, 2)
    load.add(set_loop, 1)
    load.add(http_reader, readers // 2)
    load.add(http_setter, 2)
    load.add(dxl_reader, 2)
    load.add(dxl_writer, 1)
    h2 = H2Readers(4 if args.quick else 8, cycle_seconds, load.stop)
    load.start()
    run.cycle = fault_cycle(system, record, run.faults, run.fault_seconds, run.clean_seconds)
    run.slow = slow_clients(record, run.slow_seconds)
    run.cycle.close_window()
    load.finish()
    h2.join()
    run.after = snapshot(system)
    time.sleep(5)
    run.settled = snapshot(system)
    for channel in channels:
        channel.close()

    room = max(resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 300, 100)  # the probe's and ours
    run.phases = run_phases(Context(args, system, room), record, PHASES)
    time.sleep(1)  # the last frames reach the event lines

    run.dead = checks.dead(system, record)
    run.link, _ = checks.link_counts(record, wire, run.cycle.stall_windows)
    run.sets = (len(record.sets), sum(1 for s in record.sets if s[2]))
    run.h2 = checks.h2_readers(record, h2)
    checks.settled(record, system, run.before, run.settled)
    checks.values_moved(record, baseline)
    run.latencies = checks.clean_latencies(record, run.cycle.clean_windows)
    run.slow_ok, run.slow_total = checks.served_beside_slow(record, run.slow)
    return report.main_run(run)


def slow_clients(record, seconds):
    """Slow clients, no fault, while the normal clients go on; what they held."""
    record.phase = "slow clients"
    with record.lock:
        slow = SimpleNamespace(ok_before=record.slow_ok, total_before=record.slow_total)
    clients = SlowClients(idle=380, trickle=30, unfinished=30)
    record.slow = True
    time.sleep(seconds)
    record.slow = False
    slow.held = clients.still_open()
    clients.close()
    slow.opened, slow.refused = len(clients.socks), clients.refused
    return slow


# -- the link runs -------------------------------------------------------------------------------

def link_run(args, system, wire):
    """The same load, smaller (gRPC and DXL clients, and the version reads the link's markers
    share ids with), through the faults that leave the link out of step and the stalls; to the
    small-window peer, many small SETs."""
    mode = system.mode
    run = SimpleNamespace(record=Record(), seconds=max(args.seconds / 10, 2.0))
    record, baseline = run.record, Baseline(system.epoch)
    run.faults = [f for f in LINK_FAULTS if (f.modes is None or mode in f.modes) and
                  (f.quick or not args.quick)]
    channels = msp_channels(2)
    if not system.wait_link():
        print(f"fault-load ({mode}): the link never answered", file=sys.stderr)
        return 1
    read_baselines(baseline, channels[0])
    load = Load(record, baseline, channels)
    load.add(attitude_reader, 4)
    load.add(version_reader, 1)
    load.add(grpc_setter, 8 if mode == TCP_WINDOW else 2)
    load.add(set_loop, 1)
    load.add(dxl_reader, 2)
    load.add(dxl_writer, 1)
    load.start()
    run.cycle = fault_cycle(system, record, run.faults, run.seconds, run.seconds)
    load.finish()
    for channel in channels:
        channel.close()
    time.sleep(1)  # the last frames reach the event lines

    checks.dead(system, record)
    run.link, run.longest_stall_call = checks.link_counts(record, wire,
                                                          run.cycle.stall_windows)
    run.stall_recoveries = checks.recoveries(record, run.cycle.resumes)
    return report.link_run(mode, run)
