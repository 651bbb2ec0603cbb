#!/usr/bin/python3
"""Fails when a ctest entry has no time-out: a deadlock there would hold the whole run.

Usage: time_outs.py CTEST BUILD_DIR
"""
import json
import subprocess
import sys


def main(ctest, build):
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True, timeout=120).stdout
    tests = json.loads(listing)["tests"]
    missing = []
    for test in tests:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if float(properties.get("TIMEOUT", 0)) <= 0:
            missing.append(test["name"])
    for name in missing:
        print(f"no time-out: {name}")
    if not tests:
        print("no ctest entries listed")
    return 1 if missing or not tests else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
