"""Each caller hears what became of its command before its own deadline: with the flight
controller stopped or gone, heading SETs with a 0.3, 1 or 2 s deadline are answered by the
service that they were never written, never with DEADLINE_EXCEEDED alone; and a 10 s SET sent
beside a 0.3 s one while the flight controller answers markers in 250 ms is answered OK, the
0.3 s one before its deadline. On a busy machine a call may take longer than the service's
margin to travel there and back: only as many calls as a baseline of such round trips measured
beside them says may be left to gRPC's deadline (see deadline_judge)."""
import threading
import time

import grpc
import pytest

from deadline_judge import Delivery
from msp_world import MSP, MSP_PORT, vfield
from test_msp_link_faults import UNCONFIRMED, ok, service_over
from test_msp_link_recovery import wait_until

DEADLINES = [0.3, 1.0, 2.0]


def timed_out(answer):
    return not ok(answer) and answer[0] == grpc.StatusCode.DEADLINE_EXCEEDED


def answered_by_the_link(answer):
    """A SET's answer that says what became of it: OK, the unconfirmed text, or an error of a
    SET never written; never only that time ran out."""
    if ok(answer):
        return True
    code, text = answer
    return code == grpc.StatusCode.INTERNAL and (text == UNCONFIRMED or
                                                 text.startswith("Transport error: "))


def concurrent_sets(peer, deadlines, first_heading):
    """One heading SET per deadline, all at once: their answers, in the deadlines' order."""
    answers = [None] * len(deadlines)

    def call(i, deadline):
        answers[i] = peer.call(MSP + "SetHeadCmd", vfield(1, first_heading + i), timeout=deadline)

    threads = [threading.Thread(target=call, args=(i, d)) for i, d in enumerate(deadlines)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    return answers


@pytest.mark.parametrize("outage", ["stopped", "gone"])
def test_a_set_not_written_by_its_callers_deadline_is_answered_so(tmp_path, outage):
    with service_over(tmp_path, "tcp") as (sim, peer):
        assert wait_until(lambda: ok(peer.call(MSP + "GetAttitude", timeout=10)), 60)
        if outage == "stopped":
            sim.stall(60)
        else:
            sim.stop()
        # Past the second within which a flight controller that answered may still take a SET.
        time.sleep(1.2)
        answers = []
        with Delivery(MSP_PORT) as delivery:
            for n in range(3):
                answers += concurrent_sets(peer, DEADLINES, 100 + 10 * n)
        print(f"{outage}: {answers}; {delivery.summary()}")
        assert all(answered_by_the_link(a) and not ok(a) and a[1] != UNCONFIRMED
                   for a in answers if not timed_out(a)), answers
        assert sum(map(timed_out, answers)) <= delivery.allowed(len(answers)), answers


def test_a_short_deadline_costs_no_other_caller_its_confirmation(tmp_path):
    with service_over(tmp_path, "tcp") as (sim, peer):
        assert wait_until(lambda: ok(peer.call(MSP + "GetAttitude", timeout=10)), 60)
        sim.inject(1, "delay", 0.25)  # the markers' id: each answered in 250 ms
        answers = []
        with Delivery(MSP_PORT) as delivery:
            for n in range(20):
                answers.append(concurrent_sets(peer, [0.3, 10.0], 200 + 2 * n))
        print(f"{answers}; {delivery.summary()}")
        assert all(ok(patient) for _, patient in answers), answers
        briefs = [brief for brief, _ in answers]
        assert all(answered_by_the_link(brief) for brief in briefs if not timed_out(brief)), answers
        assert sum(map(timed_out, briefs)) <= delivery.allowed(len(briefs)), answers
