"""The README's route table is the one the route rows give."""
import os
import subprocess

from conftest import SOURCE_DIR
from routes import routed_methods


def test_readme_route_table_matches_the_route_rows():
    script = os.path.join(SOURCE_DIR, "scripts", "route-table")
    table = subprocess.run([script], capture_output=True, text=True, check=True).stdout
    assert len(table.splitlines()) == 2 + len(routed_methods())  # the head, then a row a route
    done = subprocess.run([script, "--check", os.path.join(SOURCE_DIR, "README.md")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
