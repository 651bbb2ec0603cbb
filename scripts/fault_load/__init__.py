"""Runs the whole system against the flight-controller simulator under load while the
simulator cycles through faults, then prints what happened and exits non-zero if a check failed.

Load: gRPC readers and SET senders (raw bytes through grpcio; one of them a command loop, a SET
every 200 ms, each not waiting for the last, with a 5 s deadline), DXL readers and writers over
gRPC, HTTP/1.1 keep-alive readers and SET senders, h2c readers (h2load), all at once. The
simulator's read values move with time (--moving) from when it read the request, so a stale
answer shows. Faults, each for a while, then cleared and the link waited for: delays, late
replies (past the link's reply time), garbage around frames, truncated frames, replies under
wrong ids, bad checksums, a reply damaged and then whole 0.4 s later, unsolicited frames, split
frames, disconnects (the simulator closing on each request, and dropping the link), silence, a
peer that stops reading (it recovers by the link's own time-out), late DXL fetches and bad DXL
status packets. Last, slow HTTP clients (a head a byte a second, bodies never finished,
hundreds of idle connections) while the normal clients go on.

Checks:
- every request got an answer: success or the service's own error (counted by kind);
- no answer carries another request's data: each read type answers values of its own (its
  fields that do not move equal the ones its type gave before any fault; a DXL read, its own
  device's), and no answer is stale: its moving value was not taken before the request was
  made (the simulator's values move with the clock from an epoch this script gives it);
- read values moved during the run;
- no process died;
- the link recovered after each fault;
- reads outside fault windows were answered within 5 s (p99 and max printed);
- every SET answered OK reached the wire exactly once, whatever the fault, and none answered
  with an error (or past its caller's deadline) reached it at all (each SET carries a unique
  payload);
- no SET reached the wire before a SET that was answered OK before it was made;
- resident memory and thread counts of each process settle after the load;
- the normal clients are served while the slow clients hold their connections.

Hostile clients, each alone after the load, the gateway's connection bound (512) in mind: an
HTTP/2 header bomb (HPACK references to a 4,000-byte header, and a CONTINUATION flood), 1,500
connections trickling their heads, 5,000 idle connections, bodies trickled a byte a second.
Then bodies of the largest size in bulk: 20 HTTP/2 connections of 100 streams, 500 HTTP/1
connections. During each, at least 95 % of 200 normal requests on fresh connections must be
answered within 2 s; during the bomb the gateway's peak resident memory must stay under 100 MB,
and during the bodies it must grow by less than 300 MB. Then 12 gRPC connections to the MSP
service, each opening 10,000 GetAttitude calls whose replies it never reads: the probe as above,
and the MSP process's resident memory must grow by less than 300 MB.

Then the fairness of the gateway: 40 uploads declaring 2,000,000-byte bodies that send nothing
and 24 that send a byte a second, while 200 small commands go over HTTP/1.1, then over h2c; one
client keeping 3,000 DXL calls in flight (30 h2c connections x 100) while others read and
command: at least 95 % of the commands and reads answered within 2 s. And the MSP process as a
whole: 1,000 connections x 99 calls whose replies are never read, and 2 connections x 60
SetMotorCmd calls of the largest request that never end it (each call must end within 60 s):
the probe as above, its resident memory must grow by less than 300 MB, and once the flood has
ended, a probe must pass within 20 s and the memory be under 2x its size before after 10 s of
probes (1.2x is the aim; both printed).

Then the same load, smaller (gRPC and DXL clients, version reads beside the attitude readers),
runs over a flight controller behind TCP with a receive window of 4 KiB (and many small SETs),
with one input behind TCP (every connection feeds it, its replies go to the newest) and on a
serial line (a pseudo-terminal), through in-order late replies (1.2, 1.5, 1.8 s), a late reply
of 4 s, over TCP a peer that stops reading and disconnects, and stalls of the whole flight
controller (8 s, and 20 s without --quick: nothing read, answered or accepted, then the backlog
answered in order, at once or a reply every 20 ms). For each link the run prints counts that
must be 0: answers of other requests (a reply to a request the simulator read before the call
was made), DXL answers of another device, SETs answered OK never on the wire or on it twice,
SETs answered with an error (or past their deadline) on the wire, SETs out of order; and the
longest call during a stall, beside its 5 s aim; after a stall, reads must be answered
again within 2 s. The stalls also end as a restart that loses what piled up unread (2 s; 8 and
20 s without --quick) and, behind TCP, by closing every connection as the flight controller
resumes (8 s; 20 s without --quick); without --quick a stall of 90 s, and one that restarts
and closes. For each fault the run prints, and for each stall requires: the first read issued
once the flight controller answers again (a stall's end; for the other faults, once cleared)
answered OK within 1 s, the first SET within 2 s, and at least 99 % of the reads issued after
that first read, until the next fault, answered OK. A SET answered with
the error that says it was written and may be applied ("Команда отправлена, подтверждения нет:
может быть выполнена") may reach the wire; one answered with any other error may not.

Where it lives: system (the system and its simulator), clients (the load), faults (the faults
and the one fault cycle), phases (the phases after the load, each alone, with the bounds of
their figures), hostile (hostile clients and the probe), record, checks, report, runs (the
runs, from the command line). A new fault under load is a Fault in FAULTS or LINK_FAULTS; a new
phase after the load is a function returning an Outcome, registered in phases.PHASES.
"""
from .runs import main

__all__ = ["main"]
