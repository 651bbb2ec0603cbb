"""The runtime wrapper as a Python caller sees it: outcomes, log lines and Ctrl+C."""
import signal
import subprocess
import time

from conftest import module_env

SCRIPT = """
import sys, vek_runtime_probe
mode = sys.argv[1]
if mode == "wait":
    for round in range(2):
        try:
            vek_runtime_probe.run("wait")
            print("returned without KeyboardInterrupt", flush=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", round, flush=True)
else:
    try:
        print("result", vek_runtime_probe.run(mode), flush=True)
    except RuntimeError as e:
        print("RuntimeError", e.args, flush=True)
"""


def run(mode):
    return subprocess.run(["/usr/bin/python3", "-c", SCRIPT, mode], env=module_env(),
                          capture_output=True, text=True, timeout=30)


def test_success_and_error_outcomes():
    ok = run("ok")
    assert ok.stdout == "result None\n"
    assert ok.stderr.endswith(" INFO     Observer сервис остановлен\n")

    failed = run("error")
    assert failed.stdout == "RuntimeError ('Observer ошибка transport error',)\n"
    assert failed.stderr.endswith(" ERROR    Observer ошибка transport error\n")


def test_ctrl_c_returns_then_keyboard_interrupt_and_runs_again():
    proc = subprocess.Popen(["/usr/bin/python3", "-c", SCRIPT, "wait"], env=module_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for _ in range(2):
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert out == "KeyboardInterrupt 0\nKeyboardInterrupt 1\n"
    assert err.count(" INFO     Ctrl+C, остановка процесса...\n") == 2
    assert "must not be reported" not in err
