"""The runtime wrapper as a Python caller sees it: outcomes, log lines and Ctrl+C."""
import signal
import subprocess

from conftest import Output, module_env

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
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        stdout, stderr = Output(proc.stdout), Output(proc.stderr)
        for round in range(2):
            # Each Ctrl+C comes once the service runs (the probe says so), not during start-up.
            assert stdout.wait_count("waiting", round + 1), (stdout.text(), stderr.text())
            proc.send_signal(signal.SIGINT)
            assert stdout.wait_count(f"KeyboardInterrupt {round}", 1), (stdout.text(), stderr.text())
        assert proc.wait(timeout=30) == 0
        stdout.thread.join(timeout=10)
        stderr.thread.join(timeout=10)
        out, err = stdout.text(), stderr.text()
    finally:
        proc.kill()
        proc.wait()
    assert out == "waiting\nKeyboardInterrupt 0\nwaiting\nKeyboardInterrupt 1\n"
    assert err.count(" INFO     Ctrl+C, остановка процесса...\n") == 2
    assert "must not be reported" not in err
