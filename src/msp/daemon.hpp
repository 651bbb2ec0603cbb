#pragma once
// The MSP daemon: the one thread that owns the flight-controller link. Callers queue
// MspCommands; the daemon takes what has accumulated as one batch, writes the SET frames
// first, then makes one exchange per distinct GET id and answers every waiter of that id.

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
#include <variant>

#include "msp/bytes.hpp"
#include "msp/codec/decoder.hpp"
#include "msp/codec/encoder.hpp"
#include "msp/io_error.hpp"
#include "msp/transmitters/tcp.hpp"
#include "msp/transmitters/transmitter.hpp"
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

using ReplySlot = util::OneShotSender<MspResponse>;
using ReplyReceiver = util::OneShotReceiver<MspResponse>;

// One request to the daemon. GET commands carry a reply slot; SET commands expect no reply.
struct MspCommand {
  std::uint16_t code = 0;
  Bytes payload;
  bool is_set = false;
  std::optional<ReplySlot> reply;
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

// The worker loop; runs on the daemon thread only.
class MspDaemonWorker {
 public:
  MspDaemonWorker(CommandReceiver commands, std::unique_ptr<Transmitter> transmitter,
                  std::shared_ptr<std::atomic<bool>> running, std::stop_token stop = {});

  // Serves batches until the queue closes, or until a stop (flag cleared and the stop token
  // triggered). Commands still queued at the end are dropped: their reply slots close.
  void run();

  // Answers every command of the group that has a reply slot with a failure.
  static void send_error_to_all(std::vector<MspCommand>& group, std::uint16_t code,
                                const std::string& text);

 private:
  bool stopping() const;
  void serve_batch(std::vector<MspCommand>& batch);
  void serve_get_group(std::vector<MspCommand>& group);

  CommandReceiver command_receiver_;
  Encoder encoder_{512};
  Decoder decoder_{2048};
  std::unique_ptr<Transmitter> transmitter_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::stop_token stop_;
};

class MspDaemonHandle {
 public:
  // Starts the daemon thread and waits until it has built its link, at most the start wait
  // of the options: the link's error, TimedOut "Timeout waiting for transmitter
  // initialization", or a handle. A stop of the caller ends the wait early (Interrupted).
  static IoResult<MspDaemonHandle> start(TransportConfig transport, DaemonOptions options = {},
                                         std::stop_token caller_stop = {});

  MspDaemonHandle(MspDaemonHandle&&) noexcept = default;
  MspDaemonHandle& operator=(MspDaemonHandle&& other) noexcept;
  MspDaemonHandle(const MspDaemonHandle&) = delete;
  MspDaemonHandle& operator=(const MspDaemonHandle&) = delete;
  // Releases the sender and detaches a thread that was not joined; the thread ends once
  // every sender is gone.
  ~MspDaemonHandle();

  // A further sending end of the command queue.
  CommandSender get_command_sender() const { return command_sender_; }

  // Clears the running flag and wakes the worker, also when it waits on an empty queue.
  // No exchange starts afterwards; commands still queued are dropped, and so are the callers
  // of an exchange that the stop cut short.
  void stop();

  // Waits for the daemon thread to end and releases the handle's sender. The error holds
  // the description of a fault that ended the thread.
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
