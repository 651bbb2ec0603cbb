"""The README's route table is the one the route rows give."""
import os
import re
import signal
import subprocess

from conftest import MODULE_DIR, SOURCE_DIR, module_env
from msp_world import config_toml
from routes import routed_methods
from sim.fc_sim import FcSim
from system_world import PORTS, listening, wait_until, world  # noqa: F401  (world: a fixture)


def test_readme_route_table_matches_the_route_rows():
    script = os.path.join(SOURCE_DIR, "scripts", "route-table")
    table = subprocess.run([script], capture_output=True, text=True, check=True).stdout
    assert len(table.splitlines()) == 2 + len(routed_methods())  # the head, then a row a route
    done = subprocess.run([script, "--check", os.path.join(SOURCE_DIR, "README.md")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def readme_block(language, holding):
    """The README's fenced block of this language that holds the given text."""
    text = open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8").read()
    blocks = re.findall(rf"^```{language}\n(.*?)^```$", text, re.M | re.S)
    found = [block for block in blocks if holding in block]
    assert len(found) == 1, (language, holding)
    return found[0]


def test_readme_grpc_example_uses_the_generated_stub(world):
    world.system.start()
    snippet = readme_block("sh", "msp_pb2_grpc.MspServiceStub")
    snippet = snippet.replace("PYTHONPATH=build/python", f"PYTHONPATH={MODULE_DIR}")
    done = subprocess.run(["bash", "-c", snippet], capture_output=True, text=True, timeout=60,
                          cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["yaw:", "90"]  # the simulator's attitude


def run_threads_example(tmp_path, toml):
    (tmp_path / "config.toml").write_text(toml)
    (tmp_path / "services.py").write_text(readme_block("python", "threading.Thread"))
    return subprocess.Popen(["/usr/bin/python3", "services.py"], cwd=tmp_path, env=module_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_readme_threads_example_ends_when_a_service_fails(tmp_path):
    # The MSP service fails at start-up; the observer and the configuration service must not
    # keep the program running.
    proc = run_threads_example(tmp_path, config_toml(transport="serial",
                                                     serial_port=str(tmp_path / "no-such-tty")))
    try:
        _, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 1, err.decode()
    assert "msp_runtime: MSP ошибка" in err.decode()
    assert not any(listening("::1", PORTS[name]) for name in ("observer", "config"))


def test_readme_threads_example_stops_on_ctrl_c(tmp_path):
    with FcSim() as sim:
        port = sim.start_tcp("127.0.0.1")
        proc = run_threads_example(tmp_path, config_toml(port))
        try:
            assert wait_until(lambda: listening("::1", PORTS["msp"]), 60)
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
    assert proc.returncode == 0, err.decode()
