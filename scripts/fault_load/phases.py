"""The phases after the load: each hostile client alone, while a probe of normal requests runs
at its full strength.

A phase is a function `run(ctx) -> Outcome`, registered in PHASES with its name and the process
it loads. Its Outcome holds the words of its line in the report and its Bounds: each figure
with the bound it is held to. The runner prints the line under the phase's name, records each
broken bound as a failed check ("<phase>: <fault>"), and stops the phases once the loaded
process has died. `loaded()` runs a hostile client with the probe and the loaded process's
resident memory sampled; `probe_bound()` is the probe's own bound and `growth_bound()` that of
a process's resident memory.
"""
import functools
import tempfile
import threading
import time
from concurrent import futures
from typing import Callable, NamedTuple

from msp_floods import IdleCalls, NeverEnded, UnreadConnections
from vek_proc import PeakRss, status_mib
from vek_system import PORTS

from .hostile import (PROBE_REQUESTS, PROBE_SHARE, PROBE_WITHIN, UNREAD_CONNECTIONS,
                      UNREAD_STREAMS, H2loadFlood, Hostile, UnreadStreams, h2c_probe,
                      header_bomb, probe, probe_words, rapid_reset)
from .clients import h2load_figures
from .system import GATEWAY


class Bound(NamedTuple):
    """A figure held to a bound: `value` must stay under `limit` (with `at_least`, reach it);
    `fault` says what went wrong when it does not."""
    value: float
    limit: float
    fault: str
    at_least: bool = False

    def broken(self):
        return self.value < self.limit if self.at_least else self.value >= self.limit


class Outcome(NamedTuple):
    words: str    # its line in the report, after the phase's name
    bounds: list  # of Bound


class Phase(NamedTuple):
    name: str
    process: str                          # the process it loads: its memory, its life
    run: Callable[["Context"], Outcome]
    quick: bool = True                    # run in --quick too


class Context(NamedTuple):
    args: object    # the command line's
    system: object  # the FaultSystem
    room: int       # descriptors this script may spend on a phase's connections

    def pid(self, name):
        return self.system.children[name].pid


# What a process is called in a check's words.
PROCESS_NAMES = {"gateway": "the gateway", "msp": "the MSP process"}


def run_phases(ctx, record, phases):
    """Runs the phases one after another; returns (name, words) of each that ran."""
    lines = []
    for phase in phases:
        if ctx.args.quick and not phase.quick:
            continue
        outcome = phase.run(ctx)
        lines.append((phase.name, outcome.words))
        for bound in outcome.bounds:
            if bound.broken():
                record.fault(f"{phase.name}: {bound.fault}")
        if not ctx.system.children[phase.process].alive():
            record.fault(f"{phase.name}: {PROCESS_NAMES[phase.process]} died")
            break
    return lines


def loaded(pid, start, build_up, close=lambda load: load.close(),
           measure=lambda: probe("/attitude")):
    """Starts a hostile client (start() returns it), lets it build up, runs the probe (or
    `measure`) at its full strength and closes it, sampling the resident memory of process
    `pid` meanwhile. Returns (the client, its PeakRss, *what the probe returned: answered and
    missed)."""
    with PeakRss(pid) as rss:
        load = start()
        time.sleep(build_up)
        measured = measure()
        close(load)
    return (load, rss, *measured)


def growth_bound(process, rss, limit):
    """The resident memory of `process` (its PeakRss) must grow by less than `limit` MiB."""
    return Bound(rss.growth, limit,
                 f"{PROCESS_NAMES[process]}'s resident memory grew by {rss.growth:.1f} MiB")


def probe_and_growth(process, rss, limit, answered, missed):
    """The probe, and the resident memory of `process` (its PeakRss) that must grow by less
    than `limit` MiB: (their words beside their bounds, for a phase's line; the Bounds)."""
    return (f"{probe_words(answered, missed)}; {process.replace('msp', 'MSP')} RSS "
            f"{rss.before:.1f} MiB before, peak {rss.peak:.1f} MiB (+{rss.growth:.1f}, under "
            f"+{limit})", [probe_bound(answered), growth_bound(process, rss, limit)])


def probe_bound(answered, what="normal requests"):
    return Bound(answered, PROBE_SHARE * PROBE_REQUESTS,
                 f"only {answered} of {PROBE_REQUESTS} {what} answered "
                 f"within {PROBE_WITHIN:.0f} s", at_least=True)


# -- hostile connections to the gateway (its connection bound, 512, in mind) ---------------------

BOMB_RSS_LIMIT_MIB = 100
SLOW_HEAD = f"GET {GATEWAY}/attitude HTTP/1.1\r\nhost: localhost\r\nx-slow: ".encode()
BODY_HEAD = (f"POST {GATEWAY}/cmd/name HTTP/1.1\r\nhost: localhost\r\n"
             "content-type: application/json\r\ncontent-length: 100000\r\n\r\n").encode()


def connections(ctx, count, opening, drip, build_up, peak_limit=None):
    """`count` hostile connections (see Hostile); with `peak_limit`, the gateway's resident
    memory must peak under it (its high-water mark catches a peak between samples)."""
    gateway = ctx.pid("gateway")
    wanted, count = count, min(count, ctx.room)
    hwm_before = status_mib(gateway, "VmHWM")
    hostile, rss, answered, missed = loaded(gateway, lambda: Hostile(count, opening, drip),
                                            build_up)
    hwm = status_mib(gateway, "VmHWM")
    words = (f"{count:6d} connections{'' if count == wanted else f' (of {wanted})'}, "
             f"{hostile.opened} opened, {hostile.closed_by_gateway} closed by the gateway; "
             f"{probe_words(answered, missed)}; gateway RSS peak {rss.peak:.1f} MiB")
    bounds = [probe_bound(answered)]
    if peak_limit is not None:
        # The high-water mark counts only if it moved: it may be older than the phase.
        worst = max(rss.peak, hwm if hwm is not None and hwm != hwm_before else 0)
        bounds.append(Bound(worst, peak_limit,
                            f"the gateway's resident memory peaked at {worst:.1f} MiB"))
    return Outcome(words, bounds)


# -- request bodies of the largest size, in bulk -------------------------------------------------

BODY_SIZE = 2_097_152            # the largest body the gateway reads
BODY_GROWTH_LIMIT_MIB = 300      # what the gateway's resident memory may grow by meanwhile
BODY_FLOOD_SECONDS = 10          # each flood's length: the probe runs from its fourth second


def h2load_loaded(ctx, shape, body, path, seconds, build_up,
                  measure=lambda: probe("/attitude")):
    """h2load's connections and streams (`shape`, two threads) sending `body` as JSON to the
    gateway's `path` for `seconds`, loaded() beside it. Returns (what h2load printed, the
    gateway's PeakRss, *what the probe returned)."""
    with tempfile.NamedTemporaryFile(prefix="vek-h2load-") as data:
        data.write(body)
        data.flush()
        argv = [*shape, "-t", "2", "-D", str(seconds), "-d", data.name,
                "-H", "content-type: application/json",
                f"http://[::1]:{PORTS['gateway']}{path}"]
        flood, *rest = loaded(ctx.pid("gateway"), lambda: H2loadFlood(argv), build_up,
                              close=lambda flood: flood.close(seconds + 60), measure=measure)
    return (flood.out, *rest)


def body_flood(ctx, shape):
    """h2load's connections and streams (`shape`) each sending bodies of the largest size the
    gateway reads, one after another. The bodies are refused once read (422: a number where the
    name's text belongs), so what is measured is the holding of bodies, not the flight
    controller; the gateway's resident memory must grow by less than BODY_GROWTH_LIMIT_MIB."""
    text = b'{"craft_name":5}'
    out, rss, answered, missed = h2load_loaded(
        ctx, shape, text + b" " * (BODY_SIZE - len(text)), f"{GATEWAY}/cmd/name",
        BODY_FLOOD_SECONDS, 4.0)  # every connection sending
    figures = h2load_figures(out) or {}
    held, bounds = probe_and_growth("gateway", rss, BODY_GROWTH_LIMIT_MIB, answered, missed)
    words = (f"{' '.join(shape[:4])}: bodies refused 4xx as meant "
             f"{figures.get('4xx', '?')}, answered 2xx {figures.get('2xx', '?')}, 5xx "
             f"{figures.get('5xx', '?')}; {held}")
    return Outcome(words, bounds + [
        Bound(figures.get("4xx") or 0, 1, f"no body was read and refused: {out[-300:]!r}",
              at_least=True)])


# -- HTTP/2 rapid reset from reconnecting workers ----------------------------------------------

RAPID_RESET_GROWTH_MIB = 300
RAPID_RESET_SECONDS = 60  # the attack's length; 10 in --quick


def rapid_reset_flood(ctx, workers):
    """`workers` RapidReset workers for RAPID_RESET_SECONDS, the probe in their last seconds: the
    gateway's resident memory must grow by less than RAPID_RESET_GROWTH_MIB, and within
    RETURN_SECONDS of the attack's end be back within RETURN_AIM of its size before."""
    pid = ctx.pid("gateway")
    seconds = 10 if ctx.args.quick else RAPID_RESET_SECONDS
    flood, rss, answered, missed = loaded(pid, lambda: rapid_reset(workers), seconds - 5.0)
    served, back, ratio = after_flood(pid, rss.before)
    held, bounds = probe_and_growth("gateway", rss, RAPID_RESET_GROWTH_MIB, answered, missed)
    words = (f"{workers} workers, {flood.streams:,} streams reset on {flood.opened:,} "
             f"connections ({flood.closed_by_gateway:,} closed by the gateway, "
             f"{flood.refused:,} refused); {held}; after it: memory within x{RETURN_AIM} after "
             f"{'more than ' + str(RETURN_SECONDS) if back is None else f'{back:.1f}'} s, "
             f"x{ratio:.2f} at {RETURN_SECONDS} s")
    return Outcome(words, bounds + [
        Bound(RETURN_SECONDS if back is None else back, RETURN_SECONDS,
              f"resident memory x{ratio:.2f} its size before, {RETURN_SECONDS} s after the "
              f"attack (aim x{RETURN_AIM})")])


# -- gRPC calls to the MSP service whose replies are never read -------------------------------

UNREAD_RSS_GROWTH_MIB = 300


def unread_streams(ctx):
    """UnreadStreams against the MSP service while the probe runs through the gateway; the MSP
    process's resident memory must grow by less than UNREAD_RSS_GROWTH_MIB."""
    flood, rss, answered, missed = loaded(ctx.pid("msp"), UnreadStreams,
                                          3.0 if ctx.args.quick else 8.0)
    words = (f"{UNREAD_CONNECTIONS:6d} connections x {UNREAD_STREAMS} calls to the MSP "
             f"service, {flood.opened} opened, {flood.closed_by_service} closed by it; "
             f"{probe_words(answered, missed)}; MSP RSS {rss.before:.1f} MiB, "
             f"peak {rss.peak:.1f} MiB")
    return Outcome(words, [
        probe_bound(answered),
        growth_bound("msp", rss, UNREAD_RSS_GROWTH_MIB)])


# -- uploads that hold their connections, beside small commands ---------------------------------

UPLOAD_LENGTH, UPLOADS_IDLE, UPLOADS_TRICKLING = 2_000_000, 40, 24
UPLOAD_HEAD = (f"POST {GATEWAY}/cmd/name HTTP/1.1\r\nhost: localhost\r\n"
               f"content-type: application/json\r\ncontent-length: {UPLOAD_LENGTH}\r\n\r\n"
               ).encode()
COMMAND = ("/cmd/head", b'{"heading": 45}')  # a small command: route, body


class Uploads:
    """Uploads declaring UPLOAD_LENGTH bytes: UPLOADS_IDLE send nothing of their bodies,
    UPLOADS_TRICKLING a byte a second; one the gateway closes is opened again."""

    def __init__(self):
        self.groups = [Hostile(UPLOADS_IDLE, UPLOAD_HEAD),
                       Hostile(UPLOADS_TRICKLING, UPLOAD_HEAD, drip=b" ")]
        self.held = self.closed = 0

    def close(self):
        self.held = sum(group.held for group in self.groups)
        for group in self.groups:
            group.close()
        self.closed = sum(group.closed_by_gateway for group in self.groups)


def uploads(ctx, road):
    """Small commands over `road` (HTTP/1.1 on fresh connections, or h2c) while the uploads
    hold their connections: a declared body that has not arrived must hold no room that the
    commands need. Short of the gateway's body time, so that it closes none for being slow."""
    measure = {"HTTP/1.1": lambda: probe(*COMMAND), "h2c": lambda: h2c_probe(*COMMAND)}[road]
    held, rss, answered, missed = loaded(ctx.pid("gateway"), Uploads, 2.0, measure=measure)
    words = (f"{UPLOADS_IDLE} idle + {UPLOADS_TRICKLING} trickling uploads of {UPLOAD_LENGTH:,} "
             f"bytes, {held.held} of {UPLOADS_IDLE + UPLOADS_TRICKLING} open at the end, "
             f"{held.closed} closed by the gateway; "
             f"{probe_words(answered, missed, f'commands over {road}')}; "
             f"gateway RSS peak {rss.peak:.1f} MiB")
    return Outcome(words, [probe_bound(answered, f"commands over {road}")])


# -- one client's flood of DXL calls, beside others' MSP reads and commands --------------------

DXL_FLOOD = ["-c", "30", "-m", "100"]  # 3,000 calls in flight
DXL_ROUTE = "/vek-api/gateway/dxl/read_tilt_sensor"


def reads_and_commands():
    """The probe of reads and one of commands, at once."""
    with futures.ThreadPoolExecutor(2) as pool:
        reads, commands = pool.submit(probe, "/attitude"), pool.submit(probe, *COMMAND)
        return reads.result(), commands.result()


def dxl_flood(ctx):
    """h2load keeping 3,000 DXL calls in flight through the gateway (the bus serves them one at
    a time) while other clients read and command: the DXL calls must hold no room that those
    need. No bound on the DXL calls' own time: they queue for the bus."""
    seconds = 10 if ctx.args.quick else 15
    out, rss, (reads, read_missed), (commands, command_missed) = h2load_loaded(
        ctx, DXL_FLOOD, b'{"id": 1}', DXL_ROUTE, seconds, 3.0, measure=reads_and_commands)
    figures = h2load_figures(out) or {}
    words = (f"{' '.join(DXL_FLOOD)}: DXL calls done {figures.get('done', '?')}, "
             f"2xx {figures.get('2xx', '?')}, 5xx {figures.get('5xx', '?')}; "
             f"{probe_words(reads, read_missed, 'reads')}; "
             f"{probe_words(commands, command_missed, 'commands')}; "
             f"gateway RSS peak {rss.peak:.1f} MiB")
    return Outcome(words, [
        probe_bound(reads, "reads"), probe_bound(commands, "commands"),
        Bound(figures.get("done") or 0, 1, f"no DXL call was done: {out[-300:]!r}",
              at_least=True)])


# -- the MSP process under floods of calls, and after them -------------------------------------

MSP_FLOOD_GROWTH_MIB = 300
SERVED_AGAIN_SECONDS = 20        # after a flood, a probe must pass within this
RETURN_SECONDS = 10              # and the resident memory be back within RETURN_AIM this soon
RETURN_AIM, RETURN_LIMIT = 1.2, 2.0
FLOOD_PATIENCE = 60              # seconds, for a flood to take its course


def after_flood(pid, before):
    """Once a flood has ended: probes one after another (normal calls going on) until one
    passes and RETURN_SECONDS have gone, or SERVED_AGAIN_SECONDS; the resident memory sampled
    every 100 ms meanwhile. Returns (seconds until the first passing probe ended, seconds until
    the memory was within RETURN_AIM of `before`, each None if never; its ratio to `before`
    after RETURN_SECONDS)."""
    began = time.monotonic()
    served = []

    def probing():
        while time.monotonic() - began < SERVED_AGAIN_SECONDS:
            if probe("/attitude")[0] >= PROBE_SHARE * PROBE_REQUESTS and not served:
                served.append(time.monotonic() - began)
            if served and time.monotonic() - began >= RETURN_SECONDS:
                return

    thread = threading.Thread(target=probing, daemon=True)
    thread.start()
    back = None
    while time.monotonic() - began < RETURN_SECONDS:
        rss = status_mib(pid, "VmRSS")
        if back is None and rss is not None and rss <= RETURN_AIM * before:
            back = time.monotonic() - began
        time.sleep(0.1)
    ratio = (status_mib(pid, "VmRSS") or 0) / before
    thread.join()
    return (served or [None])[0], back, ratio


def msp_flood(ctx, start, close, build_up, words):
    """A flood of the MSP service (start() returns it, close(flood) waits for it to take its
    course and ends it) with the probe beside it, then after_flood(). The resident memory must
    grow by less than MSP_FLOOD_GROWTH_MIB, normal calls be served within SERVED_AGAIN_SECONDS
    after, and the memory be under RETURN_LIMIT times its size before after RETURN_SECONDS
    (RETURN_AIM is the aim: freed memory may stay scattered in the arenas of gRPC's threads).
    words(flood) describes the flood."""
    pid = ctx.pid("msp")
    try:
        flood, rss, answered, missed = loaded(pid, start, build_up, close=close)
    except OSError as error:
        return Outcome(f"the flood could not be thrown: {error}",
                       [Bound(0, 1, f"the flood could not be thrown: {error}", at_least=True)])
    served, back, ratio = after_flood(pid, rss.before)
    held, bounds = probe_and_growth("msp", rss, MSP_FLOOD_GROWTH_MIB, answered, missed)
    words = (f"{words(flood)}; {held}; after it: a probe passed after "
             f"{'never' if served is None else f'{served:.1f} s'} (within "
             f"{SERVED_AGAIN_SECONDS} s), memory within x{RETURN_AIM} (aim) after "
             f"{'more than ' + str(RETURN_SECONDS) if back is None else f'{back:.1f}'} s, "
             f"x{ratio:.2f} at {RETURN_SECONDS} s (under x{RETURN_LIMIT})")
    return Outcome(words, bounds + [
        Bound(SERVED_AGAIN_SECONDS if served is None else served, SERVED_AGAIN_SECONDS,
              f"no probe passed within {SERVED_AGAIN_SECONDS} s after the flood"),
        Bound(ratio, RETURN_LIMIT, f"resident memory x{ratio:.2f} its size before, "
              f"{RETURN_SECONDS} s after the flood")])


def wait_for(condition):
    deadline = time.monotonic() + FLOOD_PATIENCE
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)


UNREAD_FLOOD = (1000, 99)  # connections, unread calls on each


def unread_flood(ctx):
    """UNREAD_FLOOD: many connections, each within the per-connection bound, all their replies
    unread; kept until what the service wrote back stops growing."""
    left = {}

    def close(flood):
        wait_for(flood.settled)
        left["bytes"] = flood.queued()
        flood.close()

    return msp_flood(ctx, lambda: UnreadConnections(PORTS["msp"], *UNREAD_FLOOD), close, 1.0,
                     lambda flood: f"{UNREAD_FLOOD[0]:,} connections x {UNREAD_FLOOD[1]} unread "
                                   f"calls, {left['bytes']:,} bytes of replies left unread")


NEVER_ENDED = (2, 60)  # channels, calls on each


def never_ended(ctx):
    """NEVER_ENDED SetMotorCmd calls of the largest request that never end their side of the
    stream: the service must give them up (its time limit for a request) without holding
    their memory meanwhile; every call must end within FLOOD_PATIENCE."""
    seen = {}
    began = time.monotonic()

    def close(flood):
        wait_for(flood.done)
        seen.update(took=time.monotonic() - began, codes=flood.codes())
        flood.close()

    outcome = msp_flood(
        ctx, lambda: NeverEnded(PORTS["msp"], *NEVER_ENDED), close, 2.0,
        lambda flood: f"{NEVER_ENDED[0]} channels x {NEVER_ENDED[1]} never-ended 4,194,304-byte "
                      f"SetMotorCmd, ended after {seen['took']:.1f} s: " +
                      ", ".join(f"{code} {n}" for code, n in sorted(seen["codes"].items())))
    calls = NEVER_ENDED[0] * NEVER_ENDED[1]
    ended = sum(seen.get("codes", {}).values())
    return outcome._replace(bounds=outcome.bounds + [
        Bound(ended, calls, f"only {ended} of {calls} calls ended within {FLOOD_PATIENCE} s",
              at_least=True)])


def idle_calls(ctx, count):
    """`count` connections each holding one GetAttitude call whose request never comes (its
    HEADERS only), each replaced on its connection as soon as the service ends it: the probe's
    reads through the gateway must be answered beside them."""
    seen = {}

    def close(flood):
        seen.update(ended=flood.ended, held=flood.held())
        flood.close()

    count = min(count, ctx.room)
    return msp_flood(ctx, lambda: IdleCalls(PORTS["msp"], count), close, 3.0,
                     lambda flood: f"{count:,} connections each holding an idle call, "
                                   f"{seen['held']:,} held at the end, {seen['ended']:,} "
                                   f"ended by the service")


PHASES = [
    # An HTTP/2 header bomb: HPACK references to a 4,000-byte header, a CONTINUATION flood.
    Phase("h2 header bomb", "gateway", functools.partial(
        connections, count=4, opening=header_bomb(), drip=b"", build_up=2.0,
        peak_limit=BOMB_RSS_LIMIT_MIB)),
    Phase("slow heads", "gateway", functools.partial(
        connections, count=1500, opening=SLOW_HEAD, drip=b"abcdefgh", build_up=4.0)),
    Phase("idle connects", "gateway", functools.partial(
        connections, count=5000, opening=b"", drip=b"", build_up=6.0)),
    Phase("trickled bodies", "gateway", functools.partial(
        connections, count=600, opening=BODY_HEAD, drip=b'{"craft_name": "x', build_up=4.0)),
    # Bodies of the largest size in bulk: 20 HTTP/2 connections of 100 streams, 500 HTTP/1.
    Phase("h2 bodies", "gateway", functools.partial(
        body_flood, shape=["-c", "20", "-m", "100"])),
    Phase("HTTP/1 bodies", "gateway", functools.partial(
        body_flood, shape=["-c", "500", "-m", "1", "--h1"])),
    # Idle and trickled uploads beside small commands, over HTTP/1.1 and over h2c.
    Phase("uploads HTTP/1.1", "gateway", functools.partial(uploads, road="HTTP/1.1")),
    Phase("uploads h2c", "gateway", functools.partial(uploads, road="h2c")),
    Phase("DXL flood", "gateway", dxl_flood),
    # Streams reset as soon as opened, from workers that reconnect whenever closed.
    Phase("rapid reset x10", "gateway", functools.partial(rapid_reset_flood, workers=10)),
    Phase("rapid reset x100", "gateway", functools.partial(rapid_reset_flood, workers=100),
          quick=False),
    Phase("unread streams", "msp", unread_streams),
    Phase("unread x1,000", "msp", unread_flood),
    Phase("never-ended 4 MB", "msp", never_ended),
    Phase("idle calls x40", "msp", functools.partial(idle_calls, count=40)),
    Phase("idle calls x1,100", "msp", functools.partial(idle_calls, count=1100)),
]
