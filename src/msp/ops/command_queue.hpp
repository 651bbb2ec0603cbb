#pragma once
// What the service operations need of the daemon: a queue that takes a command without
// making its caller wait for room and, for a GET, calls back once with the answer. The
// operations are written against this seam only, so tests put a fake behind it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "msp/link/bytes.hpp"
#include "msp/link/command.hpp"
#include "msp/ops/callback.hpp"
#include "rpc/status.hpp"

namespace vek::msp {

// What a caller is told when the queue refused its command (the daemon has ended): Internal
// "sending on a disconnected channel".
rpc::CallStatus queue_closed_status();
// What a GET's caller is told when the daemon dropped the command unanswered: DeadlineExceeded
// "channel closed".
rpc::CallStatus dropped_status();
// What a caller is told when the daemon answered its command with a failure: Internal with the
// daemon's text ("Transport error: ...", ...), or "Unknown error" when it gave none.
rpc::CallStatus failed_status(const MspResponse& response);

// What a caller asks of its command's writing.
struct CommandTerms {
  CommandTerms() = default;
  CommandTerms(std::stop_token gone) : caller_gone(std::move(gone)) {}  // NOLINT: a token is terms
  // Once requested, the command, if not yet written, is dropped unwritten.
  std::stop_token caller_gone;
  // For a GET answering an earlier command: the link's epoch that command went out on (the
  // `link` of its response); on another epoch the GET fails.
  std::optional<std::uint64_t> same_link;
  // When the caller stops waiting (its deadline), if it will: a command not written shortly
  // before is never written, and its caller is told so by then; a SET written but not yet
  // confirmed then is answered that it may act.
  std::optional<std::chrono::steady_clock::time_point> answer_by;
  // For a SET: false when the caller confirms it by its own next request's reply (a DXL forward,
  // by its fetch); it is then reported once written, with no confirmation of its own.
  bool confirm = true;
};

// Every submission is reported exactly once: it hears either its answer (for a SET, whether
// its frame was written), or that the daemon dropped it unanswered, or that the queue refused
// it. Implementations keep this rule, so their callers need no guard of their own.
class CommandQueue {
 public:
  // The daemon's answer, or nullopt when the daemon dropped the command unanswered (it was
  // stopped or ended with the command still queued).
  using OnReply = Callback<void(std::optional<MspResponse>)>;
  // Whether the command went into the queue (true) or was refused because the queue no longer
  // takes commands (false).
  using OnQueued = Callback<void(bool)>;

  virtual ~CommandQueue() = default;

  // Queues a GET command. Never waits for room: `on_queued` runs exactly once, at once or
  // later on another thread, and a command that has to wait keeps its place in line. After a
  // refusal (false) `on_reply` is dropped uncalled, so the refusal is the one report; after
  // true, `on_reply` runs exactly once, on whichever thread has the answer or drops the
  // command (which may come before `on_queued`). The terms say when the command is dropped
  // unsent.
  virtual void submit_get(std::uint16_t code, Bytes payload, OnReply on_reply,
                          OnQueued on_queued, CommandTerms terms) = 0;

  // Queues a SET command, without waiting for room, as above. Its frame asks for no reply:
  // `on_written` gets a successful response with no data once the flight controller's side has
  // taken the frame, a failed one with the daemon's text when it did not, or nullopt when the
  // daemon dropped it unwritten (its caller had gone, say).
  virtual void submit_set(std::uint16_t code, Bytes payload, OnReply on_written,
                          OnQueued on_queued, CommandTerms terms) = 0;
};

// The queue of a running daemon, through a sending end of its command queue. It keeps the
// queue open for as long as it exists.
// A command that finds the queue full waits in an overflow line of its own, which one feeding
// thread (started at the first overflow) moves into the queue in arrival order as room
// appears; later commands join that line while it is not empty, so none overtakes another.
// Commands still in the line when the DaemonQueue goes are refused. The channel hands a
// command it does not take back whole, so the one that waits is the very command offered,
// its ReplyTo the one guard of its report.
class DaemonQueue final : public CommandQueue {
 public:
  explicit DaemonQueue(CommandSender sender);
  ~DaemonQueue() override;
  DaemonQueue(const DaemonQueue&) = delete;
  DaemonQueue& operator=(const DaemonQueue&) = delete;

  void submit_get(std::uint16_t code, Bytes payload, OnReply on_reply, OnQueued on_queued,
                  CommandTerms terms) override;
  void submit_set(std::uint16_t code, Bytes payload, OnReply on_written, OnQueued on_queued,
                  CommandTerms terms) override;

  struct Entry;
  struct Line;

 private:
  void offer(Entry entry);

  std::shared_ptr<Line> line_;
};

}  // namespace vek::msp
