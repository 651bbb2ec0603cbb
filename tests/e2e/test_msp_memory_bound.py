"""The MSP process under floods of gRPC calls: its resident memory stays bounded whatever the
number of connections, normal calls beside the flood are answered (reads issued every 50 ms on a
channel of their own, within 2 s), and once the flood ends the process gives its memory back while
normal calls go on. The figures are printed (pytest -s)."""
import os
import sys

from conftest import SOURCE_DIR
from flood_check import flood, msp  # noqa: F401  (fixture)
from msp_world import MSP_PORT

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
from msp_floods import NeverEnded, UnreadConnections  # noqa: E402


def test_connections_full_of_unread_calls(msp):
    """1,000 connections, each with 99 GetAttitude calls whose replies it never reads."""
    flood(msp, lambda: UnreadConnections(MSP_PORT, 1000, 99), UnreadConnections.settled,
          UnreadConnections.close, "1,000 connections x 99 unread calls")


def test_large_requests_never_ended(msp):
    """Two channels, each with 60 SetMotorCmd calls of the largest request that never end
    their side of the stream."""
    flood(msp, lambda: NeverEnded(MSP_PORT, 2, 60), NeverEnded.done, NeverEnded.close,
          "2 channels x 60 never-ended 4 MB SetMotorCmd")
