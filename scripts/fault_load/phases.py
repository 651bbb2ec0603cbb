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
import time
from typing import Callable, NamedTuple

from vek_proc import PeakRss, status_mib
from vek_system import PORTS

from .hostile import (PROBE_REQUESTS, PROBE_SHARE, PROBE_WITHIN, UNREAD_CONNECTIONS,
                      UNREAD_STREAMS, H2loadFlood, Hostile, UnreadStreams, header_bomb, probe,
                      probe_words)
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
        outcome = phase.run(ctx)
        lines.append((phase.name, outcome.words))
        for bound in outcome.bounds:
            if bound.broken():
                record.fault(f"{phase.name}: {bound.fault}")
        if not ctx.system.children[phase.process].alive():
            record.fault(f"{phase.name}: {PROCESS_NAMES[phase.process]} died")
            break
    return lines


def loaded(pid, start, build_up, close=lambda load: load.close()):
    """Starts a hostile client (start() returns it), lets it build up, runs the probe at its
    full strength and closes it, sampling the resident memory of process `pid` meanwhile.
    Returns (the client, its PeakRss, the probe's answered and missed)."""
    with PeakRss(pid) as rss:
        load = start()
        time.sleep(build_up)
        answered, missed = probe("/attitude")
        close(load)
    return load, rss, answered, missed


def growth_bound(process, rss, limit):
    """The resident memory of `process` (its PeakRss) must grow by less than `limit` MiB."""
    return Bound(rss.growth, limit,
                 f"{PROCESS_NAMES[process]}'s resident memory grew by {rss.growth:.1f} MiB")


def probe_bound(answered):
    return Bound(answered, PROBE_SHARE * PROBE_REQUESTS,
                 f"only {answered} of {PROBE_REQUESTS} normal requests answered "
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


def body_flood(ctx, shape):
    """h2load's connections and streams (`shape`) each sending bodies of the largest size the
    gateway reads, one after another. The bodies are refused once read (422: a number where the
    name's text belongs), so what is measured is the holding of bodies, not the flight
    controller; the gateway's resident memory must grow by less than BODY_GROWTH_LIMIT_MIB."""
    with tempfile.NamedTemporaryFile(prefix="vek-body-") as body:
        text = b'{"craft_name":5}'
        body.write(text + b" " * (BODY_SIZE - len(text)))
        body.flush()
        argv = [*shape, "-t", "2", "-D", str(BODY_FLOOD_SECONDS), "-d", body.name,
                "-H", "content-type: application/json",
                f"http://[::1]:{PORTS['gateway']}{GATEWAY}/cmd/name"]
        flood, rss, answered, missed = loaded(
            ctx.pid("gateway"), lambda: H2loadFlood(argv), 4.0,  # every connection sending
            close=lambda flood: flood.close(BODY_FLOOD_SECONDS + 60))
    figures = h2load_figures(flood.out) or {}
    words = (f"{' '.join(shape[:4])}: bodies refused 4xx as meant "
             f"{figures.get('4xx', '?')}, answered 2xx {figures.get('2xx', '?')}, 5xx "
             f"{figures.get('5xx', '?')}; {probe_words(answered, missed)}; "
             f"gateway RSS {rss.before:.1f} MiB before, peak {rss.peak:.1f} MiB "
             f"(+{rss.growth:.1f})")
    return Outcome(words, [
        probe_bound(answered),
        growth_bound("gateway", rss, BODY_GROWTH_LIMIT_MIB),
        Bound(figures.get("4xx") or 0, 1, f"no body was read and refused: {flood.out[-300:]!r}",
              at_least=True)])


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
    Phase("unread streams", "msp", unread_streams),
]
