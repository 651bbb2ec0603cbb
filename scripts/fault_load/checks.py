"""The checks of a run, from its record, what the simulator saw on the wire and the processes'
figures. Each records what failed in the record and returns the figures the report prints."""
import struct

from .system import SET_NAME, SET_RAW_RC, thread_names

READ_LATENCY_BOUND = 5.0  # seconds, for reads outside fault windows


def overlaps(start, end, windows):
    return any(start <= e and s <= end for s, e in windows)


def dead(system, record):
    """No process died: the names of those that did."""
    names = []
    for name, reason in system.dead():
        record.fault(f"{name} died: {reason}")
        names.append(name)
    return names


def sets_on_wire(record, wire, down_windows):
    """Every SET acknowledged while the link was up (outside the faults that break connections
    and a margin before them) reached the wire exactly once, no SET reached it twice, and none
    that was refused reached it at all."""
    figures = dict.fromkeys(("up", "seen up", "lost up", "twice", "refused seen"), 0)
    for code, payload, acknowledged, start, end in record.sets:
        seen = wire.count(code, payload)
        if seen > 1:
            figures["twice"] += 1
            record.fault(f"SET {code} {payload.hex()} reached the wire {seen} times")
        if not acknowledged:
            if seen:
                figures["refused seen"] += 1
                record.fault(f"SET {code} {payload.hex()} was refused but reached the wire")
            continue
        if not overlaps(start, end, down_windows):
            figures["up"] += 1
            if seen == 1:
                figures["seen up"] += 1
            elif seen == 0:
                figures["lost up"] += 1
                record.fault(f"SET {code} {payload.hex()} acknowledged while the link was up "
                             "never reached the wire")
    return figures


# -- the link's own counts ----------------------------------------------------------------------
#
# Four counts that must stay 0: answers that are stale or another request's (a late reply taken
# for a fresh one), DXL answers of another device, SETs acknowledged while the link was up that
# never reached the wire, and SETs that reached it out of the order their sender sent them.

def set_order(code, payload_hex):
    """(sender, sequence number) of a SET the load sent, or None."""
    payload = bytes.fromhex(payload_hex) if payload_hex != "-" else b""
    if code == SET_RAW_RC and len(payload) >= 6:
        index, high, low = (v - 1000 for v in struct.unpack_from("<3H", payload))
        return ("rc", index), high << 9 | low
    if code == SET_NAME:
        sender, _, seq = payload.decode(errors="replace").rpartition("-")
        if seq.isdigit():
            return ("name", sender), int(seq)
    return None


def link_counts(record, wire, down_windows):
    """The four counts, from what the clients were answered and what the simulator saw; a SET
    out of order is recorded as it is found."""
    lost = 0
    for code, payload, acknowledged, start, end in record.sets:
        if acknowledged and wire.count(code, payload) == 0 and \
                not overlaps(start, end, down_windows):
            lost += 1
    out_of_order, latest = 0, {}
    with wire.lock:
        order = list(wire.order)
    for code, payload_hex in order:
        seen = set_order(code, payload_hex)
        if seen is None:
            continue
        sender, seq = seen
        if seq < latest.get(sender, -1):
            out_of_order += 1
            record.fault(f"SET {code} {payload_hex} reached the wire after a later one of its "
                         "sender")
        latest[sender] = max(seq, latest.get(sender, -1))
    return {"stale or another request's answers":
            record.kinds["gRPC read: WRONG DATA"] + record.kinds["HTTP/1.1 read: WRONG DATA"],
            "DXL answers of another device": record.kinds["DXL read: WRONG DATA"],
            "SETs acknowledged never on the wire": lost,
            "SETs out of order": out_of_order}


def link_counts_zero(record, mode, counts):
    """Each of the link's counts is 0 (those out of order are recorded one by one)."""
    for name, n in counts.items():
        if n and name != "SETs out of order":
            record.fault(f"{mode}: {name}: {n}")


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
