"""The record of a run: what every client was answered, the SETs it sent, the checks that
failed; and each read type's baseline, against which an answer of another request or a stale
one shows."""
import collections
import threading
import time

from .system import MOVING

# The one error a SET may be answered with and still be applied: written, never confirmed.
UNCONFIRMED = "Команда отправлена, подтверждения нет: может быть выполнена"
STALE_TOLERANCE = 0.15  # seconds: the coarsest moving value counts tenths
SHOWN_PER_KIND = 5      # failed checks of one kind kept in words; the rest only counted


class Record:
    def __init__(self):
        self.lock = threading.Lock()
        self.kinds = collections.Counter()  # "road: outcome" -> count
        self.faults = []                    # texts of failed checks
        self.more = collections.Counter()   # kind -> failed checks of it beyond those kept
        self.kinds_failed = collections.Counter()
        self.sets = []                      # (code, payload, acknowledged, start, end)
        self.reads = []                     # (start, end) of every successful read
        self.calls = []                     # (start, end, what) of every call answered
        self.outcomes = []                  # (start, end, "read" or "SET", answered OK)
        self.unconfirmed = set()            # (code, payload) of SETs answered UNCONFIRMED
        self.phase = "clean"
        self.began = time.monotonic()
        self.slow = False
        self.slow_ok = self.slow_total = 0

    def count(self, kind, ok=None):
        with self.lock:
            self.kinds[kind] += 1
            if self.slow and ok is not None:
                self.slow_total += 1
                self.slow_ok += ok

    def fault(self, text, kind=None):
        """A failed check; of one `kind`, the first SHOWN_PER_KIND are kept in words."""
        with self.lock:
            if kind is not None:
                self.kinds_failed[kind] += 1
                if self.kinds_failed[kind] > SHOWN_PER_KIND:
                    self.more[kind] += 1
                    return
            if len(self.faults) < 200:
                self.faults.append(text)

    def set_sent(self, code, payload, acknowledged, start, end, unconfirmed=False):
        """A SET's answer; `unconfirmed`: the error said it was written and may be applied."""
        with self.lock:
            self.sets.append((code, payload, acknowledged, start, end))
            self.calls.append((start, end, f"SET {code} {payload.hex()}"))
            self.outcomes.append((start, end, "SET", acknowledged))
            if unconfirmed:
                self.unconfirmed.add((code, bytes(payload)))

    def read_done(self, start, end):
        with self.lock:
            self.reads.append((start, end))

    def read_outcome(self, start, end, ok):
        with self.lock:
            self.outcomes.append((start, end, "read", ok))

    def call_done(self, start, end, what):
        with self.lock:
            self.calls.append((start, end, what))

    def when(self, moment):
        """A moment of the run in words: seconds since it began, and the phase now."""
        return f"at {moment - self.began:.2f} s ({self.phase})"


class Baseline:
    """Each read type's answers: the fields that do not move must equal those of its first
    answer, and the moving value must not be older than the request (a stale answer: a late
    reply taken for a fresh one)."""

    def __init__(self, epoch):
        self.epoch = epoch
        self.lock = threading.Lock()
        self.values = {}
        self.moved = {}  # key -> (first value, whether another was seen)

    def check(self, key, fields, message=None, issued=None):
        """fields: {name: value}; message: the reply message's name; issued: when the request
        was made (time.monotonic()). Returns None, or what is wrong."""
        names, scale, period, offset = MOVING.get(message, ((), 1, None, 0))
        fixed = {k: v for k, v in fields.items() if k not in names}
        with self.lock:
            expected = self.values.setdefault(key, fixed)
            if expected != fixed:
                return "answer of another request"
            if not names:
                return None
            value = fields[names[0]]
            first, moved = self.moved.setdefault(key, (value, False))
            self.moved[key] = (first, moved or value != first)
        if issued is None:
            return None
        # How far the value lags the clock at the time of the request, in seconds.
        lag = ((issued - self.epoch) * scale - (value - offset)) / scale
        if period is not None:
            lag = ((lag * scale + period / 2) % period - period / 2) / scale
        if lag > STALE_TOLERANCE:
            return f"stale answer: {names[0]} {value} is {lag:.2f} s older than the request"
        return None

    def still(self):
        """The keys of moving reads whose value never changed."""
        with self.lock:
            return [key for key, (_, moved) in self.moved.items() if not moved]


def fields_of(message):
    return {f.name: getattr(message, f.name) for f in message.DESCRIPTOR.fields}
