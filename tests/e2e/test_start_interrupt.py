"""Ctrl+C at any moment of a service function's start-up stops it.

The start-up is made long by a large config.toml read for the logger; SIGINT is sent at
spread-out moments after the function is called, and every process must end by itself.
"""
import os
import signal
import subprocess
import time

from conftest import module_env

SCRIPT = """
import vek_api_core
try:
    print("calling", flush=True)
    vek_api_core.observer_runtime()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def write_slow_config(directory):
    """Close to the 1 MiB bound, mostly keys no record has: valid, and slow to parse."""
    lines = ["[logger]", 'log_level = "info"', "[padding]"]
    size = sum(len(line) + 1 for line in lines)
    i = 0
    while size < (1 << 20) - 64:
        line = f"k{i} = {i}"
        lines.append(line)
        size += len(line) + 1
        i += 1
    (directory / "config.toml").write_text("\n".join(lines) + "\n")


def attempt(cwd, delay):
    proc = subprocess.Popen(["/usr/bin/python3", "-c", SCRIPT], cwd=cwd, env=module_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "calling\n"
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=15)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        return None, "", ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def test_ctrl_c_during_start_up_always_stops_the_service(tmp_path):
    write_slow_config(tmp_path)
    hung = []
    # From at once to well past the start-up (the file's load alone takes tens of ms).
    for step in range(50):
        code, out, err = attempt(tmp_path, step * 0.003)
        if code is None:
            hung.append(step)
            continue
        assert (code, out) == (0, "interrupted\n"), err
    assert hung == []
