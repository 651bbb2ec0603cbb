"""What the MSP service answers after one damaged reply, and to SETs the flight controller does
not take: the next read and DXL read 50 ms after a damaged, truncated, split, garbage-prefixed
or wrong-id reply answer OK with fresh values; a peer that never reads, or is frozen, gets no SET
answered OK, and none answered with another error than the unconfirmed text is applied later;
a SET or DXL write whose caller is gone before the flight controller answers again is never
applied; a SET the flight controller refuses fails with its refusal."""
import threading
import time

import grpc
import pytest

from msp_world import MSP, lfield, vfield
from sim.fc_sim import DXL_FORWARD
from test_msp_link_faults import DXL, NAME, Calls, ok, service_over, settle, yaw
from test_msp_link_recovery import (applied_since, check_sets, headings_applied, sleep_until,
                                    wait_until)


# A reply spoilt once: its kind and value (see the simulator's faults).
DAMAGES = [("bad_crc", None), ("truncate", "5"), ("split", "2/0.01"), ("garbage", "00243e13"),
           ("wrong_id", "101")]
DAMAGED = {"read": 108, "DXL fetch": 0x3001}


@pytest.mark.parametrize("link", ["tcp", "one-input", "serial"])
@pytest.mark.parametrize("target", DAMAGED)
def test_a_damaged_reply_leaves_the_next_read_and_dxl_read_answered(tmp_path, link, target):
    """For each damage in turn: the reply to one read (or one DXL fetch) is spoilt; the values
    change; 50 ms later a read and a DXL read are answered OK with the new values, and no read
    after it answers the spoilt reply's."""
    with service_over(tmp_path, link) as (sim, peer):
        attitude = lambda: peer.call(MSP + "GetAttitude", timeout=10)  # noqa: E731
        tilt = lambda: peer.call(DXL + "ReadTiltSensor", vfield(1, 7), timeout=10)  # noqa: E731
        assert wait_until(lambda: ok(attitude()) and ok(tilt()), 60)
        failures = []
        for n, (kind, value) in enumerate(DAMAGES):
            # Each damage alone: the link answers again after the last one first.
            assert wait_until(lambda: ok(attitude()) and ok(tilt()), 60)
            old, new = 100 + 2 * n, 101 + 2 * n
            with sim._lock:
                sim.state.attitude[2] = old
                sim.dxl_device(7).set_registers(26, bytes([old, old]))
            sim.inject(DAMAGED[target], kind, value, count=1)
            spoilt = (attitude if target == "read" else tilt)()
            with sim._lock:
                sim.state.attitude[2] = new
                sim.dxl_device(7).set_registers(26, bytes([new, new]))
            time.sleep(0.05)  # the next calls come 50 ms later, as a caller's next turn
            later = [("read", attitude()), ("DXL", tilt())]
            until_time = time.monotonic() + 0.5
            while time.monotonic() < until_time:
                later += [("read", attitude()), ("DXL", tilt())]
            sim.clear_faults()
            next_two = later[:2]
            if not all(shows(which, answer, new) for which, answer in next_two):
                failures.append((kind, "the next read and DXL read", spoilt, next_two))
            stale = [(which, answer) for which, answer in later if shows(which, answer, old)]
            if stale:
                failures.append((kind, "answered the spoilt reply's value", stale[:3]))
        assert failures == [], "\n".join(f"{kind}: {what}: {details}"
                                          for kind, what, *details in failures)


def shows(which, answer, value):
    """Whether a read ("read": the attitude, else the DXL tilt read) answered OK with value."""
    if not ok(answer):
        return False
    if which == "read":
        return yaw(answer) == value
    return answer == vfield(1, value) + vfield(2, value)


def _never_reads(sim):
    sim.deafen_all()
    return sim.hear


def _frozen(sim):
    sim.stall(600)
    return lambda: sim.stall(0)


SILENT_PEERS = {"listener that never reads": _never_reads, "frozen peer": _frozen}
SILENT_CASES = [("listener that never reads", "tcp"), ("listener that never reads", "one-input"),
                ("frozen peer", "tcp"), ("frozen peer", "one-input"), ("frozen peer", "serial")]


@pytest.mark.parametrize("peer_kind, link", SILENT_CASES,
                         ids=[f"{p.split()[0]}-{k}" for p, k in SILENT_CASES])
def test_a_peer_that_takes_nothing_gets_no_set_answered_ok(tmp_path, peer_kind, link):
    """Four callers send heading SETs for 4 s to a peer that reads none of them: none is
    answered OK; once it reads again, none answered with another error than the unconfirmed
    text is applied."""
    with service_over(tmp_path, link) as (sim, peer):
        assert wait_until(lambda: ok(peer.call(MSP + "GetAttitude", timeout=10)), 60)
        release = SILENT_PEERS[peer_kind](sim)
        calls = Calls(peer)
        until_time = time.monotonic() + 4

        def caller(first):
            heading = first
            while time.monotonic() < until_time:
                heading += 1
                calls.call(heading, MSP + "SetHeadCmd", vfield(1, heading), timeout=10)

        threads = [threading.Thread(target=caller, args=(k * 1000,)) for k in range(1, 5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        release()
        settle(sim, peer, link)
        answered_ok = [c[0] for c in calls.answers() if ok(c[3])]
        problems = check_sets(sim, calls)
        kinds = sorted({str(c[3]) for c in calls.answers() if not ok(c[3])})
        print(f"{peer_kind} {link}: {len(calls.answers())} SETs, {len(answered_ok)} answered "
              f"OK; errors {kinds}; applied {len(headings_applied(sim))}; {problems}")
        assert answered_ok == []
        assert problems == []


@pytest.mark.parametrize("link", ["tcp", "one-input", "serial"])
def test_a_set_the_flight_controller_refuses_fails_with_its_refusal(tmp_path, link):
    """A name the flight controller refuses (an error reply of its id, as a firmware answers a
    name over its limit): its caller hears the refusal, neither OK nor the unconfirmed text, and
    the name stays; the next name is answered OK and taken."""
    with service_over(tmp_path, link) as (sim, peer):
        settle(sim, peer, link)
        with sim._lock:
            before = sim.state.craft_name
        sim.inject(NAME, "error", count=1)
        refused = peer.call(MSP + "SetNameCmd", lfield(1, "N" * 17), timeout=10)
        assert refused == (grpc.StatusCode.INTERNAL,
                           f"Полётный контроллер отклонил команду: code={NAME}")
        with sim._lock:
            assert sim.state.craft_name == before
        assert ok(peer.call(MSP + "SetNameCmd", lfield(1, "NEXT"), timeout=10))
        with sim._lock:
            assert [f.payload for _, f in sim.frames if f.code == NAME] == [b"N" * 17, b"NEXT"]
            assert sim.state.craft_name == "NEXT" != before


@pytest.mark.parametrize("link", ["tcp", "one-input", "serial"])
def test_a_set_whose_caller_is_gone_before_a_slow_marker_is_answered_is_never_applied(
        tmp_path, link):
    """The peer has not answered for over a second (a stall of 1.6 s, 1.1 s in): a heading SET
    and a DXL write, each with a 0.3 s deadline, are never applied, then or after the stall."""
    with service_over(tmp_path, link) as (sim, peer):
        assert wait_until(lambda: ok(peer.call(MSP + "GetAttitude", timeout=10)), 60)
        began = time.monotonic()
        answers = []
        for n in range(1, 6):
            sim.stall(1.6)
            with sim._lock:
                stall_start = sim._stall_end - 1.6
            sleep_until(stall_start + 1.1)
            # Both at once, so that both callers are gone before the peer answers again.
            pending = [peer.method(MSP + "SetHeadCmd").future(vfield(1, 500 + n), timeout=0.3),
                       peer.method(DXL + "WriteBuzzer").future(
                           vfield(1, 7) + vfield(2, 400 + n) + vfield(3, 50), timeout=0.3)]
            answers += [f.code() for f in pending]
            settle(sim, peer, link)
        writes = [p for p in applied_since(sim, DXL_FORWARD, began) if len(p) > 4 and p[4] == 3]
        print(f"{link}: answers {answers}; headings applied {headings_applied(sim, began)}; "
              f"DXL writes applied {len(writes)}")
        assert headings_applied(sim, began) == []
        assert writes == []
