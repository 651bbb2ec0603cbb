#pragma once
// What callers and the daemon exchange: the command, where its answer goes, and the answer.
// The operations above the link include this header and nothing else of the link's threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
// What the caller of a SET the flight controller refused hears, followed by ": code={id}": an
// error reply of its id came after it and before its confirmation. It never acts.
inline constexpr std::string_view kRefusedText = "Полётный контроллер отклонил команду";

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

class CommandFate;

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
  // When its caller stops waiting (its deadline), if it will: it is answered before, never
  // written after, and a SET written but not yet confirmed then is answered that it may act.
  std::optional<std::chrono::steady_clock::time_point> answer_by{};
  // For a SET: false when its caller confirms it by the reply to its own next request (a DXL
  // forward, by its fetch). It is then answered once written, with no confirmation of its own.
  bool confirm = true;
  // Set as it is sent to the daemon (see CommandSender): what becomes of it, and its reply.
  std::shared_ptr<CommandFate> fate{};
};

// How long after its issue a command may still be written: one not written by then never is,
// so a command meant for a moment past never acts later. The one definition of that bound.
inline constexpr std::chrono::milliseconds kWriteWithin{2500};
// How long before its caller's deadline the caller is told what became of its command: time for
// the answer to reach it, the one definition of that margin (DXL writes keep it too). It must
// cover the caller's request reaching the service (the deadline counts from there), the watch
// waking, and the answer going back, each a thread waiting for a core on a busy machine: beside
// CPU hogs twice the cores, a call answered at once took up to 0.2 s there and back on 8 cores,
// where 100 ms left about one caller in a hundred hearing only that time ran out. A caller with
// less time than this hears at once that its command was not written, which is never taken for
// an answer that may have acted.
inline constexpr std::chrono::milliseconds kAnswerMargin{250};

// What became of one command, decided here alone. Every part of the link asks it before it acts
// (the daemon before and right after each wait, the watch when a time of the command's comes),
// and only the one that moves it on from the stage it saw answers the caller, exactly once:
//   Waiting -> Written   the daemon writes it (a GET: its request) right after claim()
//   Waiting -> Answered  never written: its caller went, its time ran out, or the link failed
//   Written -> Answered  a SET: OK once confirmed, else the unconfirmed text (also when its
//                        caller's deadline comes first); a GET: its exchange's answer
// The times are those of the command when it was sent; they never change.
class CommandFate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Stage : int { Waiting, Written, Answered };

  // Takes the command's reply: from now on the fate answers it.
  explicit CommandFate(MspCommand& command);
  CommandFate(const CommandFate&) = delete;
  CommandFate& operator=(const CommandFate&) = delete;

  Stage stage() const { return static_cast<Stage>(stage_.load(std::memory_order_acquire)); }
  bool is_set() const { return is_set_; }
  // Until when it may be written: kWriteWithin after its issue, or kAnswerMargin before its
  // caller's deadline when that comes first.
  Clock::time_point write_by() const { return write_by_; }
  // When the caller of a written SET is told, if its confirmation has not come by then
  // (kAnswerMargin before its deadline); nothing: the confirmation may take its own time.
  std::optional<Clock::time_point> tell_by() const { return tell_by_; }

  // Whether it may still be written now: waiting, its caller there, its time not up.
  bool may_write(Clock::time_point now) const;
  // Asked right before its bytes go out: true, and it is written now; false, and it never is.
  bool claim(Clock::time_point now);
  // The one answer to its caller, from the stage it is in: false (and the answer is left
  // alone) when it has moved on. `deliver` gets the reply to answer; the daemon hands it to its
  // answering thread, anyone else answers at once.
  template <class Deliver>
  bool answer_from(Stage from, Deliver&& deliver) {
    int expected = static_cast<int>(from);
    if (!stage_.compare_exchange_strong(expected, static_cast<int>(Stage::Answered),
                                        std::memory_order_acq_rel)) {
      return false;
    }
    deliver(reply_);
    return true;
  }
  // Answers it from whichever stage it is in, unless answered already.
  template <class Deliver>
  bool answer(Deliver&& deliver) {
    return answer_from(Stage::Waiting, deliver) || answer_from(Stage::Written, deliver);
  }

  // What its caller hears when it is never written because its caller went (nothing) or its
  // time ran out ("Transport error: команда не отправлена за {N} мс", N its own bound).
  std::optional<MspResponse> unwritten() const;
  // What the caller of a SET written but not confirmed hears (maybe_applied).
  MspResponse unconfirmed() const;
  // The link's epoch it was written on (see MspResponse::link).
  void written_on(std::uint64_t link) { link_.store(link, std::memory_order_relaxed); }

  // The watch's look at it at `now`: answers it when its time has come (unwritten past
  // write_by, or a SET written but unconfirmed at tell_by).
  void look(Clock::time_point now);

 private:
  bool caller_gone() const { return caller_gone_.stop_requested(); }

  ReplyTo reply_;  // touched only by the one that moved the stage to Answered
  std::atomic<int> stage_{static_cast<int>(Stage::Waiting)};
  std::uint16_t code_;
  bool is_set_;
  std::stop_token caller_gone_;
  Clock::time_point issued_;
  Clock::time_point write_by_;
  std::optional<Clock::time_point> tell_by_;
  std::atomic<std::uint64_t> link_{0};
};

// The watch's list: weak references to the commands on their way, by the time each must be
// looked at (for most, the order of issue). Senders add to it as they send; the daemon's watch
// thread runs it. Nothing passes through it: commands go straight to the daemon.
class CommandWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // From any thread: the command will be looked at when its times come. Entries of commands
  // answered and let go meanwhile are cleared on the way.
  void add(const std::shared_ptr<CommandFate>& fate);
  // The watch thread's loop, until the stop: looks at each command when its time comes, even
  // while the daemon waits on the link.
  void run(std::stop_token stop);

 private:
  struct Watched {
    Clock::time_point at;
    std::weak_ptr<CommandFate> fate;
    bool operator>(const Watched& other) const { return at > other.at; }
  };
  void push(Clock::time_point at, const std::shared_ptr<CommandFate>& fate, bool& wake);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::priority_queue<Watched, std::vector<Watched>, std::greater<>> watched_;
  // When the watch thread looks next: nothing while it waits for a first entry; min() while it
  // is looking (it reads the list again before it waits).
  std::optional<Clock::time_point> looks_at_;
  bool poked_ = false;  // an entry due before looks_at_ came
};

// A sending end of the daemon's command queue. Each command sent gets its fate, which its
// reply moves into, and the watch a weak reference to it, before it goes straight to the
// daemon. A sender without a watch (a queue nobody serves but a test) sends commands as they
// are. A command refused comes back whole, its reply back in place.
class CommandSender {
 public:
  CommandSender() = default;
  CommandSender(util::Sender<MspCommand> sender,  // NOLINT: a bare queue is a sender too
                std::shared_ptr<CommandWatch> watch = nullptr)
      : sender_(std::move(sender)), watch_(std::move(watch)) {}

  util::SendResult<MspCommand> send(MspCommand command, std::stop_token stop = {});
  util::SendResult<MspCommand> send_until(MspCommand command, std::chrono::steady_clock::time_point deadline,
                                          std::stop_token stop = {});
  util::SendResult<MspCommand> try_send(MspCommand command);
  bool is_disconnected() const { return sender_ ? sender_->is_disconnected() : true; }
  void reset() {
    sender_.reset();
    watch_.reset();
  }

 private:
  // Gives the command its fate before it is sent; watches it once it is in the queue, or puts
  // its reply back when it was refused.
  template <class Send>
  util::SendResult<MspCommand> through(MspCommand command, Send&& send);

  std::optional<util::Sender<MspCommand>> sender_;
  std::shared_ptr<CommandWatch> watch_;
};

using CommandReceiver = util::Receiver<MspCommand>;

// The daemon's queue: its senders, its receiving end, and the watch they share.
struct CommandChannel {
  CommandSender sender;
  CommandReceiver receiver;
  std::shared_ptr<CommandWatch> watch;
};
CommandChannel make_command_channel(std::size_t capacity);

}  // namespace vek::msp
