#pragma once
// The MSP daemon: the one thread that owns the flight-controller link. Callers send MspCommands
// straight to it; the daemon takes what has accumulated as one batch, writes the SET frames
// first, one after another, and confirms them together: each SET's caller is told OK once the
// flight controller has answered a request written after it (so it has read the SET), that the
// flight controller refused it when an error reply of its id came first, that it may have acted
// when that confirmation fails, or why it was never written. Then it makes one
// exchange per distinct GET id and answers every waiter of that id.
// What becomes of each command is decided by its CommandFate (command.hpp), which every part
// asks before it acts: a command whose caller has gone is dropped unwritten, one not written
// within 2.5 s of its issue, or by shortly before its caller's deadline, never is, and a SET
// written but not confirmed by then is answered that it may act; the confirmation goes on for
// the callers who can wait. A watch thread, which holds only weak references to the commands,
// answers each at its time even while the daemon waits on the link. When the flight
// controller is stalled (a marker went unanswered), the commands waiting when that was seen
// are answered with the error at once, and the rest of the pass fails without waiting again.
// While the link has more to do, the answers of an exchange go to an answering thread, so
// that waking the waiters does not hold up the next exchange.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "msp/link/bytes.hpp"
#include "msp/link/command.hpp"
#include "msp/link/codec/encoder.hpp"
#include "msp/link/codec/reply_end.hpp"
#include "msp/link/io_error.hpp"
#include "msp/link/transmitters/transmitter.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace vek::msp {

inline constexpr std::size_t kCommandQueueCapacity = 100;

// How the daemon starts; which link it builds is the factory's business.
struct DaemonOptions {
  // How long the start waits for the link to be built.
  std::chrono::milliseconds start_wait{15000};
};

// The worker loop; runs on the daemon thread only. It owns the answering thread, which it
// joins when its run ends and at the latest when it is destroyed, and the watch thread, which
// runs the channel's watch until the worker is destroyed.
class MspDaemonWorker {
 public:
  MspDaemonWorker(CommandReceiver commands, std::shared_ptr<CommandWatch> watch,
                  std::unique_ptr<Transmitter> transmitter, std::stop_token stop = {});

  ~MspDaemonWorker();
  MspDaemonWorker(const MspDaemonWorker&) = delete;
  MspDaemonWorker& operator=(const MspDaemonWorker&) = delete;

  // Serves batches until the queue closes, or until the stop token is triggered. Every answer
  // is delivered before it returns. Commands still queued at the end are dropped, after those
  // answers, when the worker is destroyed: their callers are told so (unless the watch has
  // answered them meanwhile).
  void run();

 private:
  class Answerer;
  using Stage = CommandFate::Stage;

  bool stopping() const;
  void serve();
  // Adds a command taken from the queue to `into`, with its fate.
  static void take(MspCommand command, std::vector<MspCommand>& into);
  // Moves what is queued now (at most a queue's worth) to the end of the batch.
  void take_queued(std::vector<MspCommand>& batch);
  void serve_batch(std::vector<MspCommand>& batch);
  // Writes the pass's SETs, confirms those written with one round trip and then answers each
  // in the pass's order. link_down: the error of a reconnect that failed or a stall seen
  // earlier in this pass, if one was; the commands after it fail with that error at once
  // instead of waiting for another.
  void serve_sets(const std::vector<MspCommand*>& sets, std::optional<IoError>& link_down);
  // Writes one SET: true when it was, and awaits the confirmation; else it is answered.
  bool write_set(MspCommand& set, std::optional<IoError>& link_down);
  // The flight controller refused a SET of the pass (see Transmitter::on_refusal): its caller
  // hears so at once, or, when which of several it refused cannot be told, that it may act.
  void refused(std::uint64_t command, bool sure);
  // When the confirmation of the written SETs may end: once the last of their callers that
  // will stop waiting has been told; nothing when one of them waits without a deadline.
  static std::optional<std::chrono::steady_clock::time_point> confirm_by(
      const std::vector<MspCommand*>& written);
  // The callers of the group that have gone are dropped first; nothing is sent when none is
  // left.
  void serve_get_group(std::vector<MspCommand*>& group, std::optional<IoError>& link_down);
  // Notes a failure of the link: a failed reconnect or a stall fails the rest of the pass, and
  // a stall also sets aside the commands waiting now, to be failed by fail_stranded().
  void note_failure(const IoError& error, std::optional<IoError>& link_down);
  // Hands the callers their answer (nullopt: dropped unanswered) from the stage their commands
  // are in, in turn after the answers handed over before. Those answered already are left out.
  void answer(const std::vector<MspCommand*>& group, Stage from,
              std::optional<MspResponse> response);
  void answer(MspCommand& one, Stage from, std::optional<MspResponse> response);
  // A failure answered while the link is seen stalled or down says so (MspResponse::stalled).
  void mark_stall(std::optional<MspResponse>& response) const;
  // Answers a command that is not written now, as its fate says (see CommandFate::unwritten).
  void answer_unwritten(MspCommand& one);
  void send_error_to_all(const std::vector<MspCommand*>& group, std::uint16_t code,
                         std::string text);
  // Answers the commands set aside when a stall was seen with its error.
  void fail_stranded();

  CommandReceiver commands_;  // before the answerer: it drops what it holds after
  std::shared_ptr<CommandWatch> watch_;
  std::vector<MspCommand> batch_;     // the pass being served
  std::vector<MspCommand> carried_;   // taken from the queue for the next pass
  std::vector<MspCommand> stranded_;  // waiting when a stall was seen
  // The pass's SETs written and awaiting their confirmation, by their place on the link.
  std::vector<std::pair<std::uint64_t, MspCommand*>> awaiting_;
  // When the link's current (or last) wait began.
  std::chrono::steady_clock::time_point link_since_{};
  std::optional<IoError> stall_;  // that stall's error
  Encoder encoder_{512};
  ReplyEnd reply_{2048};
  std::unique_ptr<Transmitter> transmitter_;
  std::stop_token stop_;
  // Declared after the queue: it delivers what it holds before the queued commands are dropped.
  std::unique_ptr<Answerer> answerer_;
  std::jthread watching_;  // last: it starts once the rest is in place, and ends first
};

class MspDaemonHandle {
 public:
  // Starts the daemon thread, which builds its link with `make_transmitter`, and waits until
  // it has, at most the start wait of the options: the link's error, TimedOut "Timeout waiting
  // for transmitter initialization", or a handle. A stop of the caller ends the wait early
  // (Interrupted). When the start gives up, the thread is stopped and joined before this
  // returns: the factory's waits end on the daemon's stop token.
  static IoResult<MspDaemonHandle> start(TransmitterFactory make_transmitter,
                                         DaemonOptions options = {},
                                         std::stop_token caller_stop = {});

  MspDaemonHandle(MspDaemonHandle&&) noexcept = default;
  // The daemon this handle replaces is stopped and joined first.
  MspDaemonHandle& operator=(MspDaemonHandle&& other) noexcept;
  MspDaemonHandle(const MspDaemonHandle&) = delete;
  MspDaemonHandle& operator=(const MspDaemonHandle&) = delete;
  // Stops the daemon and joins its thread: nothing of the run outlives the handle.
  ~MspDaemonHandle();

  // A further sending end of the command queue.
  CommandSender get_command_sender() const { return command_sender_; }

  // Requests the daemon's stop, which wakes the worker also when it waits on an empty queue
  // or on the link. No exchange starts afterwards; commands still queued are dropped, and so are
  // the callers of an exchange that the stop cut short.
  void stop();

  // Releases the handle's own sender and waits for the daemon thread to end: at once after a
  // stop, else once every other sender is gone too. The error holds the description of a
  // fault that ended the thread.
  util::Status join();

 private:
  struct Shared;

  MspDaemonHandle(CommandSender sender, std::shared_ptr<Shared> shared, std::thread thread);
  void release();

  CommandSender command_sender_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// A duration as "12.5ms": the shortest decimal in s, ms, µs or ns.
std::string compact_duration(std::chrono::nanoseconds duration);

}  // namespace vek::msp
