/*
 * Runs a worker thread that owns the link to the flight controller and serves commands from a
 * queue. start() makes the queue, spawns the thread and waits for its one report on whether the
 * transmitter could be opened. The worker then takes what is queued as a batch, sends the SETs
 * first and makes one exchange per GET code, answering the callers through their replies. Handle
 * and thread share a running flag, a stop source and a fault text: stop() only signals, while
 * join() waits for the thread and hands back its fault.
 */
#include "msp/daemon.hpp"

#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "msp/transmitters/serial.hpp"
#include "util/log.hpp"

namespace vek::msp {

// What the handle shares with its thread.
struct MspDaemonHandle::Shared {
  // Handed to the worker as a pointer of its own. It starts true and is only ever cleared: by a
  // failed or interrupted start, or by stop().
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::stop_source stop;
  std::mutex fault_mutex;
  std::optional<std::string> fault;  // set when the thread ended by an escaped exception
};

namespace {

using Clock = std::chrono::steady_clock;

// Pads to `width` digits before trimming zeros at the end, so each digit keeps its place: 50 at
// width 3 becomes "050", then ".05". Zero gives an empty string, without a point.
std::string fixed_fraction(std::uint64_t fraction, int width) {
  std::string digits = fmt::format("{:0{}}", fraction, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string() : "." + digits;
}

// Only the TCP link is given the stop token. A stop during a serial open is noticed once the open
// has returned.
IoResult<std::unique_ptr<Transmitter>> build_transmitter(const TransportConfig& config,
                                                         const TcpTiming& tcp,
                                                         std::stop_token stop) {
  if (const auto* serial = std::get_if<TransportConfig::Serial>(&config.transport)) {
    auto port = SerialTransmitter::open(serial->port, serial->baudrate);
    if (!port) return port.error();
    return std::unique_ptr<Transmitter>(std::move(port).value());
  }
  const auto& link = std::get<TransportConfig::Tcp>(config.transport);
  auto stream = TcpTransmitter::create(link.address, tcp, std::move(stop));
  if (!stream) return stream.error();
  return std::unique_ptr<Transmitter>(std::move(stream).value());
}

using StartReport = util::OneShotSender<IoStatus>;

// Opens the transmitter on the new thread, so that start() can give up on a slow open without
// being held by it.
void thread_body(StartReport report, TransportConfig config, DaemonOptions options,
                 CommandReceiver commands, std::shared_ptr<std::atomic<bool>> running,
                 std::stop_token stop) {
  log::debug(kDaemonLogTarget, "Worker thread spawned, creating transmitter...");
  // A factory from the options takes the place of both built-in transmitters; it gets the stop
  // token but not the TCP timing.
  auto made = options.make_transmitter ? options.make_transmitter(config, stop)
                                       : build_transmitter(config, options.tcp, stop);
  const auto* serial = std::get_if<TransportConfig::Serial>(&config.transport);
  if (!made) {
    if (serial) {
      log::error(kDaemonLogTarget, "Не удалось создать Serial передатчик: {}", made.error().text());
    } else {
      log::error(kDaemonLogTarget, "Не удалось создать TCP передатчик: {}", made.error().text());
    }
    // Cleared before the report, so the flag is already down when start() learns of the failure.
    running->store(false);
    report.send(made.error());
    return;
  }
  if (serial) {
    log::info(kDaemonLogTarget, "Serial: {} @ {} baud", serial->port, serial->baudrate);
  } else {
    log::info(kDaemonLogTarget, "TCP: {}", std::get<TransportConfig::Tcp>(config.transport).address);
  }
  report.send(IoStatus{});  // dropped silently when the starter has given up
  MspDaemonWorker worker(std::move(commands), std::move(made).value(), std::move(running),
                         std::move(stop));
  worker.run();
  // The worker, and with it the link and every command still queued, is released here.
}

}  // namespace

// Uses the largest unit with a whole part of at least one and drops no digits: 1500000 ns gives
// "1.5ms" and 2000000000 ns gives "2s". A negative duration counts as zero and gives "0ns".
std::string compact_duration(std::chrono::nanoseconds duration) {
  auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  if (total >= 1'000'000'000) {
    return fmt::format("{}{}s", total / 1'000'000'000, fixed_fraction(total % 1'000'000'000, 9));
  }
  if (total >= 1'000'000) {
    return fmt::format("{}{}ms", total / 1'000'000, fixed_fraction(total % 1'000'000, 6));
  }
  if (total >= 1'000) return fmt::format("{}{}µs", total / 1'000, fixed_fraction(total % 1'000, 3));
  return fmt::format("{}ns", total);
}

// ---- worker ----

MspDaemonWorker::MspDaemonWorker(CommandReceiver commands, std::unique_ptr<Transmitter> transmitter,
                                 std::shared_ptr<std::atomic<bool>> running, std::stop_token stop)
    : command_receiver_(std::move(commands)),
      transmitter_(std::move(transmitter)),
      running_(std::move(running)),
      stop_(std::move(stop)) {}

// Either signal is enough. The token is also what recv() waits with, as the flag alone could not
// wake a blocked worker.
bool MspDaemonWorker::stopping() const { return !running_->load() || stop_.stop_requested(); }

void MspDaemonWorker::run() {
  while (true) {
    auto first = command_receiver_.recv(stop_);
    if (first.status == util::RecvStatus::Closed) {
      log::debug(kDaemonLogTarget, "Канал команд закрыт, daemon завершается");
      log::debug(kDaemonLogTarget, "MSP Daemon остановлен");
      return;
    }
    // A stop drops the command that woke the worker, unanswered, like every one still queued.
    if (!first.ok() || stopping()) {
      log::debug(kDaemonLogTarget, "MSP Daemon остановлен");
      return;
    }
    std::vector<MspCommand> batch;
    batch.push_back(std::move(*first.value));
    // Takes what has piled up meanwhile, without waiting, so that GETs with the same code can
    // share an exchange.
    for (auto next = command_receiver_.try_recv(); next.ok(); next = command_receiver_.try_recv()) {
      batch.push_back(std::move(*next.value));
    }
    serve_batch(batch);
    if (stopping()) {
      log::debug(kDaemonLogTarget, "MSP Daemon остановлен");
      return;
    }
  }
}

// SETs go out before GETs, whatever their order in the queue. A batch of GET 100, SET 200, GET
// 101, GET 100 sends SET 200, then one request for 100 that answers two callers, then one for 101.
void MspDaemonWorker::serve_batch(std::vector<MspCommand>& batch) {
  std::vector<MspCommand> sets;
  // GET groups in the order their first command arrived.
  std::vector<std::vector<MspCommand>> groups;
  std::unordered_map<std::uint16_t, std::size_t> group_of;
  for (auto& command : batch) {
    if (command.is_set) {
      sets.push_back(std::move(command));
      continue;
    }
    // The index is stored only for a new code, whose group is then appended at just that place; a
    // known code keeps its index.
    auto [it, added] = group_of.try_emplace(command.code, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(std::move(command));
  }

  for (auto& set : sets) {
    // Checked before each command, so a stop waits for one send at most; the rest of the batch is
    // dropped unanswered.
    if (stopping()) return;
    set.reply.reset();  // nobody waits for a SET
    auto frame = encoder_.encode_v2(set.code, set.payload, 1);
    if (!frame) {
      log::error(kDaemonLogTarget, "Ошибка кодирования SET {}: {}", set.code, frame.error().text());
      continue;
    }
    // A failure is only logged and the next SET still goes out: the submitter was told no more
    // than that the command was queued.
    if (auto sent = transmitter_->send(*frame); !sent) {
      log::error(kDaemonLogTarget, "Ошибка отправки SET {}: {}", set.code, sent.error().text());
    }
  }
  for (auto& group : groups) {
    if (stopping()) return;
    serve_get_group(group);
  }
}

// The group must not be empty; serve_batch() creates one only when it has a command to put in it.
// Apart from a stop during the exchange, every way out answers each command that has a reply.
void MspDaemonWorker::serve_get_group(std::vector<MspCommand>& group) {
  const std::uint16_t code = group.front().code;
  // One exchange for the whole group, with the payload of its first command.
  auto frame = encoder_.encode(code, group.front().payload);
  if (!frame) {
    log::error(kDaemonLogTarget, "Ошибка кодирования GET {}: {}", code, frame.error().text());
    send_error_to_all(group, code, fmt::format("Encode error: {}", frame.error().text()));
    return;
  }
  const auto started = Clock::now();
  auto reply = transmitter_->request(*frame);
  // Checked first so that the duration is formatted only when the line is wanted.
  if (log::enabled(log::Level::Debug, kDaemonLogTarget)) {
    log::debug(kDaemonLogTarget, "RTT code={}: {}", code, compact_duration(Clock::now() - started));
  }
  if (!reply) {
    // A stop cut the exchange short: its callers are dropped like the commands still queued,
    // and the shut-down writes no failure of its own.
    if (reply.error().kind() == IoErrorKind::Interrupted && stopping()) return;
    // The first letter is a Latin capital O.
    log::error(kDaemonLogTarget, "Oшибка передачи GET {}: {}", code, reply.error().text());
    send_error_to_all(group, code, fmt::format("Transport error: {}", reply.error().text()));
    return;
  }
  // Each reply is decoded from a fresh state, so nothing left from an earlier one can run into it.
  decoder_.reset();
  auto messages = decoder_.decode_bytes(*reply);
  if (messages.empty()) {
    send_error_to_all(group, code,
                      fmt::format("Не удалось декодировать ответ: code={}, {} bytes", code,
                                  reply->size()));
    return;
  }
  // Only the first message counts; others in the same reply are ignored.
  const MSPMessage& message = messages.front();
  if (message.checksum_error || message.is_error) {
    send_error_to_all(group, code, fmt::format("CRC/packet ошибка: code={}", code));
    return;
  }
  // A different code is no failure: the callers get the payload together with the code that came,
  // not the one they asked for.
  if (message.code != code) {
    log::warn(kDaemonLogTarget, "Code mismatch: запросили {} получили {}", code, message.code);
  }
  for (auto& command : group) {
    if (!command.reply) continue;
    command.reply->send(MspResponse{message.payload, message.code, true, std::nullopt});
  }
}

// Callers get a response marked as failed, with no payload and the code they asked for, unlike a
// dropped command, which gives them no response.
void MspDaemonWorker::send_error_to_all(std::vector<MspCommand>& group, std::uint16_t code,
                                        const std::string& text) {
  for (auto& command : group) {
    if (!command.reply) continue;
    command.reply->send(MspResponse{{}, code, false, text});
  }
}

// ---- handle ----

MspDaemonHandle::MspDaemonHandle(CommandSender sender, std::shared_ptr<Shared> shared,
                                 std::thread thread)
    : command_sender_(std::move(sender)), shared_(std::move(shared)), thread_(std::move(thread)) {}

IoResult<MspDaemonHandle> MspDaemonHandle::start(TransportConfig transport, DaemonOptions options,
                                                 std::stop_token caller_stop) {
  auto [sender, receiver] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  auto shared = std::make_shared<Shared>();
  auto [report, report_wait] = util::make_oneshot<IoStatus>();
  // Copied now, because `options` is moved into the thread below.
  const auto start_wait = options.start_wait;

  std::thread thread;
  try {
    // The thread holds `shared` too, so the flag, the stop source and the fault outlive a handle
    // that has let go of it.
    thread = std::thread(
        [shared, report = std::move(report), transport = std::move(transport),
         options = std::move(options), receiver = std::move(receiver)]() mutable {
          // An exception leaving a thread's function would end the process; it is kept as text for
          // join() instead.
          try {
            thread_body(std::move(report), std::move(transport), std::move(options),
                        std::move(receiver), shared->running, shared->stop.get_token());
          } catch (const std::exception& e) {
            std::lock_guard lock(shared->fault_mutex);
            shared->fault = e.what();
          } catch (...) {
            std::lock_guard lock(shared->fault_mutex);
            shared->fault = "unknown fault";
          }
        });
  } catch (const std::system_error& e) {
    return IoError::os(e.code().value());
  }

  auto outcome = report_wait.recv_for(start_wait, caller_stop);
  if (!outcome.ok()) {
    // The thread is left to finish on its own: it finds the queue closed once this
    // function has dropped the only sender.
    if (outcome.status == util::RecvStatus::Stopped) {
      // The token can cut short an open that watches it. If the open succeeds all the same, the
      // worker sees the stop and leaves.
      shared->running->store(false);
      shared->stop.request_stop();
      thread.detach();
      return IoError(IoErrorKind::Interrupted, "interrupted");
    }
    thread.detach();
    return IoError(IoErrorKind::TimedOut, "Timeout waiting for transmitter initialization");
  }
  if (!outcome->ok()) {
    thread.join();  // it ends right after its report
    return outcome->error();
  }
  return MspDaemonHandle(std::move(sender), std::move(shared), std::move(thread));
}

MspDaemonHandle& MspDaemonHandle::operator=(MspDaemonHandle&& other) noexcept {
  if (this != &other) {
    // The old thread must be let go first: assigning over a joinable std::thread ends the process.
    release();
    command_sender_ = std::move(other.command_sender_);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

MspDaemonHandle::~MspDaemonHandle() { release(); }

// Lets the thread go without stopping it. The worker runs on while another sender, such as a
// DaemonQueue's, keeps the queue open.
void MspDaemonHandle::release() {
  command_sender_.reset();
  if (thread_.joinable()) thread_.detach();
}

// Returns at once, without waiting for the worker. A handle that has been moved from has no shared
// state, and nothing happens.
void MspDaemonHandle::stop() {
  if (!shared_) return;
  shared_->running->store(false);
  shared_->stop.request_stop();
}

// Call stop() first: this handle's own sender is dropped only after the wait, so until then it
// keeps the queue open and the worker waiting for commands. A second call does not wait and
// returns the same fault again.
util::Status MspDaemonHandle::join() {
  if (thread_.joinable()) thread_.join();
  command_sender_.reset();
  if (!shared_) return {};
  std::lock_guard lock(shared_->fault_mutex);
  if (shared_->fault) return util::make_error(*shared_->fault);
  return {};
}

}  // namespace vek::msp
