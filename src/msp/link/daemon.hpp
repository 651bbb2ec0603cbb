#pragma once
// The MSP daemon: the one thread that owns the flight-controller link. Callers queue
// MspCommands; the daemon takes what has accumulated as one batch, writes the SET frames
// first, then makes one exchange per distinct GET id and answers every waiter of that id.
// While the link has more to do, the answers of an exchange go to an answering thread, so
// that waking the waiters does not hold up the next exchange.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "msp/link/bytes.hpp"
#include "msp/link/codec/encoder.hpp"
#include "msp/link/codec/reply_end.hpp"
#include "msp/link/io_error.hpp"
#include "msp/link/transmitters/tcp.hpp"
#include "msp/link/transmitters/transmitter.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace vek::msp {

inline constexpr std::string_view kDaemonLogTarget = "vek_api_msp::daemon";
inline constexpr std::size_t kCommandQueueCapacity = 100;

// Which link the daemon builds.
struct TransportConfig {
  struct Serial {
    std::string port;
    std::uint32_t baudrate = 0;
  };
  struct Tcp {
    std::string address;  // an IP literal, a colon and a port
  };
  std::variant<Serial, Tcp> transport;

  TransportConfig(Serial s) : transport(std::move(s)) {}
  TransportConfig(Tcp t) : transport(std::move(t)) {}
};

// The daemon's answer to one GET caller.
struct MspResponse {
  Bytes data;                        // the reply payload; empty on failure
  std::uint16_t code = 0;            // the reply's id on success, the requested id on failure
  bool success = false;
  std::optional<std::string> error;  // absent on success
};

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
// no reply, but may carry a target that is told whether their frame was written.
struct MspCommand {
  std::uint16_t code = 0;
  Bytes payload;
  bool is_set = false;
  ReplyTo reply;
};

using CommandSender = util::Sender<MspCommand>;
using CommandReceiver = util::Receiver<MspCommand>;

// Builds the link on the daemon thread; the stop token ends a reconnect schedule early.
using TransmitterFactory = std::function<IoResult<std::unique_ptr<Transmitter>>(
    const TransportConfig&, std::stop_token)>;

struct DaemonOptions {
  // How long the start waits for the link to be built.
  std::chrono::milliseconds start_wait{15000};
  TcpTiming tcp;
  // Empty: the serial or TCP transmitter the configuration names.
  TransmitterFactory make_transmitter;
};

// The worker loop; runs on the daemon thread only. It owns the answering thread, which it
// joins when its run ends and at the latest when it is destroyed.
class MspDaemonWorker {
 public:
  MspDaemonWorker(CommandReceiver commands, std::unique_ptr<Transmitter> transmitter,
                  std::shared_ptr<std::atomic<bool>> running, std::stop_token stop = {});

  ~MspDaemonWorker();
  MspDaemonWorker(const MspDaemonWorker&) = delete;
  MspDaemonWorker& operator=(const MspDaemonWorker&) = delete;

  // Serves batches until the queue closes, or until a stop (flag cleared and the stop token
  // triggered). Every answer is delivered before it returns. Commands still queued at the end
  // are dropped, after those answers: their callers are told so.
  void run();

 private:
  class Answerer;

  bool stopping() const;
  void serve();
  void serve_batch(std::vector<MspCommand>& batch);
  // link_down: the error of a reconnect that failed earlier in this pass, if one did; the
  // commands after it fail with that error at once instead of waiting for another.
  void serve_set(MspCommand& set, std::optional<IoError>& link_down);
  void serve_get_group(std::vector<MspCommand>& group, std::optional<IoError>& link_down);
  // Hands the group's callers their answer (nullopt: dropped unanswered), in turn after the
  // answers handed over before.
  void answer(std::vector<MspCommand>& group, std::optional<MspResponse> response);
  void send_error_to_all(std::vector<MspCommand>& group, std::uint16_t code, std::string text);

  CommandReceiver command_receiver_;
  Encoder encoder_{512};
  ReplyEnd reply_{2048};
  std::unique_ptr<Transmitter> transmitter_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::stop_token stop_;
  // Declared after the queue: it delivers what it holds before the queued commands are dropped.
  std::unique_ptr<Answerer> answerer_;
};

class MspDaemonHandle {
 public:
  // Starts the daemon thread and waits until it has built its link, at most the start wait
  // of the options: the link's error, TimedOut "Timeout waiting for transmitter
  // initialization", or a handle. A stop of the caller ends the wait early (Interrupted).
  // When the start gives up, the thread is stopped and joined before this returns.
  static IoResult<MspDaemonHandle> start(TransportConfig transport, DaemonOptions options = {},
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

  // Clears the running flag and wakes the worker, also when it waits on an empty queue or on
  // the link. No exchange starts afterwards; commands still queued are dropped, and so are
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
