"""What the kernel says of a running process: its resident memory and threads, at one moment
or sampled while something runs. Used by scripts/system-bench and scripts/fault_load."""
import threading


def status(pid):
    """The fields of /proc/PID/status, or None once the process is gone."""
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except OSError:
        return None
    return fields


def status_mib(pid, key):
    """A memory field of /proc/PID/status (VmRSS, VmHWM) in MiB, or None."""
    fields = status(pid)
    if fields is None or key not in fields:
        return None
    return int(fields[key].split()[0]) / 1024


def usage(pid):
    """(resident memory in MiB, threads), or None once the process is gone."""
    fields = status(pid)
    if fields is None or "VmRSS" not in fields:
        return None
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["Threads"])


def snapshot(system):
    """{name: usage} of each process of a vek_system.System."""
    return {name: usage(child.pid) for name, child in system.children.items()}


class PeakRss:
    """The resident memory of process `pid` while the block runs, sampled every 50 ms: `before`
    it, its `peak` (at least `before`) and the `growth` between them, in MiB."""

    def __init__(self, pid):
        self.pid = pid
        self.before = self.peak = 0.0
        self._done = threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)

    def __enter__(self):
        self.before = self.peak = status_mib(self.pid, "VmRSS") or 0
        self._sampler.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._sampler.join()
        return False

    def _sample(self):
        while not self._done.wait(0.05):
            self.peak = max(self.peak, status_mib(self.pid, "VmRSS") or 0)

    @property
    def growth(self):
        return self.peak - self.before
