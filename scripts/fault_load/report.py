"""What a run prints: its figures, then its verdict."""
from .checks import (FIRST_READ_BOUND, FIRST_SET_BOUND, READ_LATENCY_BOUND, READ_SHARE,
                     STALL_CALL_AIM)


def kinds(kinds_):
    for kind, n in sorted(kinds_.items()):
        print(f"  {n:8d}  {kind}")


def recoveries(cycle):
    for name, began, recovered, seconds in cycle.recoveries:
        print(f"  {name:<44}at {began - cycle.began:6.1f} s, "
              f"{'recovered' if recovered else 'NOT RECOVERED'} in {seconds:.1f} s")


def link_counts(label, counts):
    print(f"\nlink counts over {label} (each must be 0): " +
          ", ".join(f"{name} {n}" for name, n in counts.items()))


def first(call):
    """A first call after a stall: its seconds, or that it failed or was never made."""
    if call is None:
        return "none"
    return f"{call[0]:.2f} s" if call[1] else f"FAILED {call[0]:.2f} s"


def verdict(record, label=""):
    """Prints the failed checks or that all passed; returns the exit status."""
    if record.faults:
        print(f"\nFAILED{label}: {len(record.faults) + sum(record.more.values())} check(s)")
        for text in record.faults[:40]:
            print("  " + text)
        for kind, n in record.more.items():
            print(f"  ... and {n} more: {kind}")
        return 1
    print(f"\nall checks passed{label}")
    return 0


def main_run(run):
    """`run`: the main run's figures (see runs.main_run)."""
    record = run.record
    print(f"== fault-load: {len(run.faults)} faults, {run.fault_seconds:.1f} s each, "
          f"{run.clean_seconds:.1f} s clean after each; then {run.slow_seconds:.0f} s of slow "
          "clients")
    answered = sum(n for kind, n in record.kinds.items() if "NO ANSWER" not in kind)
    print(f"\nrequests answered: {answered} of {sum(record.kinds.values())} "
          "(gRPC and HTTP/1.1), by kind:")
    kinds(record.kinds)
    h2 = run.h2
    if h2["done"]:
        print(f"h2c (h2load): {h2['done']} done, 2xx {h2['2xx']}, 5xx {h2['5xx']}, "
              f"4xx {h2['4xx']}, failed {h2['failed']}, errored {h2['errored']}, "
              f"timeout {h2['timeout']}")
    latencies = run.latencies
    if latencies:
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        print(f"reads outside fault windows: {len(latencies)}, latency p50 "
              f"{latencies[len(latencies) // 2] * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
              f"max {latencies[-1] * 1000:.1f} ms (bound {READ_LATENCY_BOUND:.0f} s)")
    found = run.cycle.recoveries
    print(f"\nlink recoveries: {sum(1 for r in found if r[2])} of {len(found)}")
    recoveries(run.cycle)
    print(f"\nSETs sent: {run.sets[0]}, answered OK: {run.sets[1]}")
    link_counts("TCP", run.link)
    slow = run.slow
    print(f"\nslow clients: {slow.opened} connections opened ({slow.refused} refused), "
          f"still open at the end: {slow.held}; normal reads meanwhile: {run.slow_ok} of "
          f"{run.slow_total} ok")
    print("\nhostile clients, each alone after the load:")
    for name, words in run.phases:
        print(f"  {name:<17}{words}")
    print("\nprocesses: RSS MiB and threads, before the load, right after, settled 5 s later "
          "(threads: all / outside the gRPC library's pools)")
    print(f"  {'process':<10}{'RSS before':>11}{'after':>9}{'settled':>9}"
          f"{'thr before':>12}{'after':>9}{'settled':>9}")
    for name in run.processes:
        a, b, c = run.before.get(name), run.after.get(name), run.settled.get(name)
        if a is None or b is None or c is None:
            print(f"  {name:<10}  (gone)")
            continue
        print(f"  {name:<10}{a[0]:11.1f}{b[0]:9.1f}{c[0]:9.1f}{a[1]:7d}/{a[2]:<4d}"
              f"{b[1]:4d}/{b[2]:<4d}{c[1]:4d}/{c[2]:<4d}")
    print(f"\nprocesses alive: {len(run.processes) - len(run.dead)} of {len(run.processes)}")
    return verdict(record)


def link_run(mode, run):
    """`run`: a link run's figures (see runs.link_run)."""
    print(f"\n== fault-load over {mode}: {len(run.faults)} faults, {run.seconds:.1f} s each, "
          f"{run.seconds:.1f} s clean after each")
    kinds(run.record.kinds)
    recoveries(run.cycle)
    record = run.record
    print(f"SETs sent: {len(record.sets)}, answered OK: {sum(1 for s in record.sets if s[2])}")
    link_counts(mode, run.link)
    if run.stall_recoveries:
        print(f"once the flight controller answers again, after a stall its end, else once the "
              f"fault is cleared (aims, required after a stall (*): first read OK within "
              f"{FIRST_READ_BOUND:.0f} s, first SET within {FIRST_SET_BOUND:.0f} s, reads after "
              f"≥ {READ_SHARE:.0%} OK):")
        print(f"  {'fault':<46}{'first read':>14}{'first SET':>14}{'reads OK after':>18}")
        for name, read, command, share, counted, required in run.stall_recoveries:
            print(f"  {name + (' *' if required else ''):<46}{first(read):>14}"
                  f"{first(command):>14}"
                  f"{'-' if share is None else f'{share:.1%} of {counted}':>18}")
    if run.longest_stall_call is not None:
        print(f"longest call during a stall: {run.longest_stall_call:.2f} s "
              f"(aim {STALL_CALL_AIM:.0f} s)")
    return verdict(run.record, f" ({mode})")
