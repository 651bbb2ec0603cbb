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
