"""Runs the command line as an installed script would: `python3 cli_launcher.py ARGS...`.

The command line reads the process's own arguments, so test switches come from the
environment instead.
"""
import os

import vek_api_core

if os.environ.get("CLI_PRINT_BEFORE"):
    print("printed before", end="|")  # stays buffered when standard output is not a terminal
vek_api_core.cli()
print("returned")
