"""The module's surface as Python sees it."""
import signal
import subprocess
import time

import vek_api_core
from conftest import module_env

NAMES = ["msp_runtime", "config_runtime", "observer_runtime", "gateway_runtime", "cli"]


def test_functions_in_order_without_description():
    assert vek_api_core.__all__ == NAMES
    for name in NAMES:
        f = getattr(vek_api_core, name)
        assert f.__text_signature__ == "()"
        assert f.__doc__ is None
        assert f.__module__ == "vek_api_core"


def test_arguments_are_refused_before_anything_starts():
    for name in NAMES:
        try:
            getattr(vek_api_core, name)(1)
        except TypeError:
            pass
        else:
            raise AssertionError(name)


def test_only_the_initialiser_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", vek_api_core.__file__],
                         capture_output=True, text=True, check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert exported == ["PyInit_vek_api_core"]


def test_second_subinterpreter_gets_import_error():
    code = (
        "import vek_api_core, _xxsubinterpreters as si\n"
        "i = si.create()\n"
        "try:\n"
        "    si.run_string(i, 'import vek_api_core')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    out = subprocess.run(["/usr/bin/python3", "-c", code], env=module_env(),
                         capture_output=True, text=True, timeout=30)
    assert "ImportError" in out.stdout, out.stdout + out.stderr


# Run with descriptors 1 and 2 closed; writes what it sees into the file "seen". (Descriptor
# 0 is left open at start: loading gRPC's library can leave an eventfd of its own there.)
CLOSED_STANDARD = """
import errno, os, vek_api_core
def standard():
    return [os.readlink(f"/proc/self/fd/{fd}") for fd in range(3)]
with open("seen", "w") as seen:
    seen.write(f"{standard()[1:]}\\n")
    os.close(0)  # closed after the import: the service function holds them once more
    os.close(1)
    try:
        vek_api_core.config_runtime()  # fails at once: no observer listens
    except RuntimeError:
        pass
    seen.write(f"{standard()}\\n")
    for fd, data in ((0, None), (1, b"x"), (2, b"x")):
        try:
            os.read(fd, 1) if data is None else os.write(fd, data)
        except OSError as e:
            seen.write(f"{fd} {errno.errorcode[e.errno]}\\n")
"""


def test_closed_standard_descriptors_are_held_and_still_act_closed(tmp_path):
    r = subprocess.run(["/bin/sh", "-c", 'exec "$@" >&- 2>&-', "sh", "/usr/bin/python3",
                        "-c", CLOSED_STANDARD], cwd=tmp_path, env=module_env(), timeout=60)
    assert r.returncode == 0
    assert (tmp_path / "seen").read_text() == (
        "['/dev/null', '/dev/null']\n"
        "['/dev/null', '/dev/null', '/dev/null']\n"
        "0 EBADF\n1 EBADF\n2 EBADF\n")
