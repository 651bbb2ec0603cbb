"""The checks of a run, from its record, what the simulator saw on the wire and the processes'
figures. Each records what failed in the record and returns the figures the report prints."""
from .system import thread_names

READ_LATENCY_BOUND = 5.0  # seconds, for reads outside fault windows
STALL_CALL_AIM = 5.0      # seconds, for any call while the flight controller stalls (a figure)


def overlaps(start, end, windows):
    return any(start <= e and s <= end for s, e in windows)


def dead(system, record):
    """No process died: the names of those that did."""
    names = []
    for name, reason in system.dead():
        record.fault(f"{name} died: {reason}")
        names.append(name)
    return names


# -- the link's own counts ----------------------------------------------------------------------
#
# Counts that must stay 0, whatever the fault: answers of other requests (a reply to a request
# the simulator read before the call was made, taken for the call's own), DXL answers of
# another device, SETs answered OK that never reached the wire (or reached it twice), SETs
# answered with an error (or past their caller's deadline) that reached it, but for the one
# error that says it was written and may be applied (record.UNCONFIRMED), and SETs that
# reached it out of the order they were answered in. And the longest call while the flight
# controller stalled, printed beside STALL_CALL_AIM.

def link_counts(record, wire, stall_windows):
    """The counts and the longest call during a stall (None: no stall), from what the clients
    were answered and what the simulator saw; each SET found wrong is recorded as it is found."""
    lost = twice = refused_seen = 0
    answered = {}  # (code, payload hex) -> (start, end) of each SET answered OK
    for code, payload, acknowledged, start, end in record.sets:
        seen = wire.count(code, payload)
        what = f"SET {code} {payload.hex()} (issued at {start - record.began:.2f} s, " \
               f"answered at {end - record.began:.2f} s)"
        if seen > 1:
            twice += 1
            record.fault(f"{what} reached the wire {seen} times", kind="SET twice")
        if not acknowledged:
            if seen and (code, bytes(payload)) not in record.unconfirmed:
                refused_seen += 1
                record.fault(f"{what} was answered with an error but reached the wire",
                             kind="SET answered with an error on the wire")
            continue
        answered[(code, payload.hex() or "-")] = (start, end)
        if seen == 0:
            lost += 1
            record.fault(f"{what} was answered OK but never reached the wire",
                         kind="SET answered OK never on the wire")
    counts = {"answers of other requests":
              sum(record.kinds[f"{road}: WRONG DATA"] for road in ("gRPC read", "HTTP/1.1 read")),
              "DXL answers of another device": record.kinds["DXL read: WRONG DATA"],
              "SETs answered OK never on the wire": lost,
              "SETs on the wire twice": twice,
              "SETs answered with an error on the wire": refused_seen,
              "SETs out of order": out_of_order(record, wire, answered)}
    longest = None
    calls = [(end - start, start, what) for start, end, what in record.calls
             if overlaps(start, end, stall_windows)]
    if calls:
        longest, start, what = max(calls)
        if longest > STALL_CALL_AIM:
            # Printed, not failed: the reconnect schedule and a DXL call's two steps can each
            # hold a call past the aim while the flight controller stalls.
            slow = sorted(calls, reverse=True)[:5]
            print(f"calls during a stall over the {STALL_CALL_AIM:.0f} s aim: " + "; ".join(
                f"{what} issued at {start - record.began:.2f} s took {seconds:.2f} s"
                for seconds, start, what in slow if seconds > STALL_CALL_AIM))
    for name, n in counts.items():
        if n and name != "SETs out of order":
            record.fault(f"{name}: {n}")
    return counts, longest


def out_of_order(record, wire, answered):
    """SETs that reached the wire before a SET answered OK before they were made. `answered`:
    (code, payload hex) -> (start, end) of the SETs answered OK."""
    with wire.lock:
        order = [key for key in wire.order if key in answered]
    found, first_end_after = 0, float("inf")
    for key in reversed(order):
        start, end = answered[key]
        if first_end_after < start:
            found += 1
            record.fault(f"SET {key[0]} {key[1]} reached the wire before a SET answered OK "
                         "before it was made", kind="SET out of order")
        first_end_after = min(first_end_after, end)
    return found


# -- recovery after a stall -----------------------------------------------------------------------
#
# Once the flight controller answers again: the first read issued after it answered OK within
# FIRST_READ_BOUND, the first SET within FIRST_SET_BOUND, and READ_SHARE of the reads issued
# after that first read, until the next fault, answered OK.

FIRST_READ_BOUND = 1.0
FIRST_SET_BOUND = 2.0
READ_SHARE = 0.99


def recoveries(record, resumes):
    """`resumes`: (fault, when the flight controller answered again, when the next fault began,
    whether the aims are required). Returns a row of figures per fault: (fault, first read,
    first SET, share of OK reads after it, reads counted, required), each first (seconds to its
    answer, answered OK, issued) or None; each miss of a required aim is recorded."""
    with record.lock:
        outcomes = sorted(record.outcomes)
    rows = []
    for name, resumed, until, required in resumes:
        def first(kind):
            return next(((end - start, ok, start) for start, end, what, ok in outcomes
                         if what == kind and resumed <= start < until), None)
        read, command = first("read"), first("SET")
        later = [ok for start, _, what, ok in outcomes
                 if what == "read" and read is not None and read[2] < start < until]
        share = sum(later) / len(later) if later else None
        rows.append((name, read, command, share, len(later), required))
        if not required:
            continue
        for what, got, bound in (("read", read, FIRST_READ_BOUND),
                                 ("SET", command, FIRST_SET_BOUND)):
            if got is None or not got[1] or got[0] > bound:
                record.fault(f"after {name}: the first {what} issued once the flight controller "
                             f"answered again: " + ("none" if got is None else
                                                    f"{'OK' if got[1] else 'failed'} in "
                                                    f"{got[0]:.2f} s") + f" (aim: OK within "
                             f"{bound:.0f} s)")
        if share is None or share < READ_SHARE:
            record.fault(f"after {name}: reads answered OK after the first: "
                         + ("none" if share is None else f"{share:.1%}")
                         + f" (aim ≥ {READ_SHARE:.0%})")
    return rows


# -- the rest of the main run -------------------------------------------------------------------

def h2_readers(record, h2):
    """The h2c readers were answered 2xx or the gateway's own error (500)."""
    figures = h2.figures
    for out in h2.missing:
        record.fault("h2load printed no figures: " + out)
    if figures["4xx"]:
        record.fault(f"h2c readers got {figures['4xx']} answers 4xx")
    # h2load counts every answer other than 2xx as failed; a 500 is the gateway's own error.
    if figures["failed"] > figures["5xx"] or figures["errored"] or figures["timeout"]:
        record.fault(f"h2c readers: {figures['failed'] - figures['5xx']} failed other than 500, "
                     f"{figures['errored']} errored, "
                     f"{figures['timeout']} timed out")
    return figures


def settled(record, system, before, after):
    """Resident memory and thread counts (outside the gRPC library's pools) settle after the
    load."""
    for name, figures in after.items():
        base = before.get(name)
        if figures is None or base is None:
            continue
        if figures[2] > base[2] + max(4, base[2] // 10):
            record.fault(f"{name}: threads did not settle: {base[2]} before, {figures[2]} after "
                         f"({thread_names(system.children[name].pid)})")
        if figures[0] > base[0] * 1.5 + 32:
            record.fault(f"{name}: memory did not settle: {base[0]:.1f} MiB before, "
                         f"{figures[0]:.1f} MiB after")


def values_moved(record, baseline):
    for key in baseline.still():
        record.fault(f"{key}: the read value never moved")


def clean_latencies(record, clean_windows):
    """Reads outside the fault windows were answered within READ_LATENCY_BOUND: their
    latencies, sorted."""
    latencies = sorted(end - start for start, end in record.reads
                       if any(s <= start and end <= e for s, e in clean_windows))
    if latencies and latencies[-1] >= READ_LATENCY_BOUND:
        record.fault(f"a read outside the fault windows took {latencies[-1]:.1f} s")
    return latencies


def served_beside_slow(record, slow):
    """The normal clients were served while the slow clients held their connections: (ok,
    total) of the reads meanwhile."""
    ok = record.slow_ok - slow.ok_before
    total = record.slow_total - slow.total_before
    if total == 0:
        record.fault("no normal request was answered while the slow clients held on")
    elif ok < total:
        record.fault(f"while the slow clients held on, {total - ok} of {total} "
                     "normal reads failed")
    return ok, total
