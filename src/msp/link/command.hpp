#pragma once
// What callers and the daemon exchange: the command, where its answer goes, and the answer.
// The operations above the link include this header and nothing else of the link's threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "msp/link/bytes.hpp"
#include "util/channel.hpp"

namespace vek::msp {

// The link's log target, that of the daemon and of the callbacks run on its threads.
inline constexpr std::string_view kDaemonLogTarget = "vek_api_msp::daemon";

// The daemon's answer to one GET caller.
struct MspResponse {
  Bytes data;                        // the reply payload; empty on failure
  std::uint16_t code = 0;            // the reply's id on success, the requested id on failure
  bool success = false;
  std::optional<std::string> error;  // absent on success
  // For a command: the link's epoch it went out on (see Transmitter::epoch).
  std::uint64_t link = 0;
  // For a command that failed: it was written, but the flight controller never confirmed
  // reading it, so it may still act. Every other failed command was never written.
  bool maybe_applied = false;
  // For a failure: the link was seen stalled or down while serving it (a marker went
  // unanswered, a reconnect failed), so a command that waited meanwhile would wait as long again.
  bool stalled = false;
};

// What the caller of a command written but never confirmed is told (see maybe_applied).
inline constexpr std::string_view kUnconfirmedText =
    "Команда отправлена, подтверждения нет: может быть выполнена";

// Where the answer to one GET command goes: a callback that completes the caller's work
// without a thread waiting for it. Exactly one report reaches it: the answer, or that the
// command was dropped unanswered (nullopt), also when it is destroyed undelivered.
// Callbacks run on the daemon's own threads (or wherever the command is dropped) and must be
// cheap; the answers to one caller arrive in the order of its commands.
class ReplyTo {
 public:
  ReplyTo() = default;  // nobody waits
  ReplyTo(std::nullopt_t) {}
  template <class F>
    requires(std::is_invocable_v<F&, std::optional<MspResponse>> &&
             !std::is_same_v<std::decay_t<F>, ReplyTo>)
  ReplyTo(F callback) : target_(std::make_unique<Callback<F>>(std::move(callback))) {}

  ReplyTo(ReplyTo&& other) noexcept : target_(std::move(other.target_)) {}
  // The answer the replaced target was owed is reported dropped.
  ReplyTo& operator=(ReplyTo&& other) noexcept;
  ReplyTo(const ReplyTo&) = delete;
  ReplyTo& operator=(const ReplyTo&) = delete;
  ~ReplyTo() { drop(); }

  // Whether a report is still owed to someone.
  explicit operator bool() const { return target_ != nullptr; }

  // Delivers the answer; the one report. Afterwards the ReplyTo is empty.
  void deliver(MspResponse response) { report(std::move(response)); }
  // Reports the command dropped unanswered. Afterwards the ReplyTo is empty.
  void drop() { report(std::nullopt); }
  // Lets the target go unreported: for a command refused before it reached the daemon, whose
  // submitter hears of the refusal instead. Afterwards the ReplyTo is empty.
  void withdraw() noexcept { target_.reset(); }

 private:
  struct Target {
    virtual ~Target() = default;
    virtual void call(std::optional<MspResponse> response) = 0;
  };
  template <class F>
  struct Callback final : Target {
    explicit Callback(F f) : f(std::move(f)) {}
    void call(std::optional<MspResponse> response) override { f(std::move(response)); }
    F f;
  };

  void report(std::optional<MspResponse> response) noexcept;

  std::unique_ptr<Target> target_;
};

// One request to the daemon. GET commands carry where their answer goes; SET commands expect
// no reply from the flight controller, and their target is told whether the flight
// controller's side took their frame.
struct MspCommand {
  std::uint16_t code = 0;
  Bytes payload;
  bool is_set = false;
  ReplyTo reply;
  // Requested once nobody waits for the answer any more. A command not yet written by then is
  // dropped unwritten: a GET's reply could only be taken for a later request's, and a SET
  // whose caller was told it failed must never act.
  std::stop_token caller_gone{};
  // For a GET that answers a command before it (a DXL fetch after its forward): the link's
  // epoch that command went out on. On another epoch the GET fails unanswered by the link.
  std::optional<std::uint64_t> same_link{};
  // When the command was issued: one not written within the daemon's bound never is.
  std::chrono::steady_clock::time_point issued = std::chrono::steady_clock::now();
  // When its caller stops waiting (its deadline), if it will: a SET's confirmation ends before,
  // so that its caller hears whether it may act rather than only that time ran out.
  std::optional<std::chrono::steady_clock::time_point> answer_by{};
  // For a SET: false when its caller confirms it by the reply to its own next request (a DXL
  // forward, by its fetch). It is then answered once written, with no confirmation of its own.
  bool confirm = true;
};

using CommandSender = util::Sender<MspCommand>;
using CommandReceiver = util::Receiver<MspCommand>;

}  // namespace vek::msp
