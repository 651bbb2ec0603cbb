#include "msp/link/daemon.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"

namespace vek::msp {

// What the handle shares with its thread.
struct MspDaemonHandle::Shared {
  std::stop_source stop;  // the one stop of the run: the worker's, and the link's waits
  std::mutex fault_mutex;
  std::optional<std::string> fault;  // set when the thread ended by an escaped exception
};

namespace {

using Clock = std::chrono::steady_clock;

std::string fixed_fraction(std::uint64_t fraction, int width) {
  std::string digits = fmt::format("{:0{}}", fraction, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string() : "." + digits;
}

using StartReport = util::OneShotSender<IoStatus>;

bool abandoned(const MspCommand& command) { return command.caller_gone.stop_requested(); }

// A command not written this long after it was issued never is: its caller is told at once,
// rather than after a stall, and a command meant for then never acts later.
constexpr std::chrono::milliseconds kWriteWithin{2500};

bool overdue(const MspCommand& command, Clock::time_point now) {
  return now - command.issued > kWriteWithin;
}

std::string overdue_text() {
  return fmt::format("Transport error: команда не отправлена за {} мс", kWriteWithin.count());
}

void thread_body(StartReport report, TransmitterFactory make_transmitter, CommandReceiver commands,
                 std::stop_token stop) {
  log::debug(kDaemonLogTarget, "Worker thread spawned, creating transmitter...");
  auto made = make_transmitter(stop);
  if (!made) {
    report.send(made.error());
    return;
  }
  report.send(IoStatus{});  // dropped silently when the starter has given up
  MspDaemonWorker worker(std::move(commands), std::move(made).value(), std::move(stop));
  worker.run();
  // The worker, and with it the link and every command still queued, is released here.
}

}  // namespace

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

// ---- answers ----

// Delivers the answers of finished exchanges. The answers of the latest exchange are held
// back: when the link has more to do they go to the answering thread, so the next exchange
// starts at once; when it has nothing to do the daemon delivers them itself, sparing a lone
// caller the hop to another thread. Only one thread delivers at a time, in the order handed
// over, so the answers to one caller keep their order.
class MspDaemonWorker::Answerer {
 public:
  struct Job {
    std::vector<ReplyTo> replies;
    std::optional<MspResponse> response;  // nullopt: dropped unanswered

    void run() {
      for (std::size_t i = 0; i < replies.size(); ++i) {
        if (!response) {
          replies[i].drop();
        } else if (i + 1 == replies.size()) {
          replies[i].deliver(std::move(*response));
        } else {
          replies[i].deliver(*response);
        }
      }
    }
  };

  Answerer() : thread_([this] { loop(); }) {}
  ~Answerer() { finish(); }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  // The answers of the latest exchange, held until the link's next step is known.
  void hold(Job job) {
    hand_over();
    held_ = std::move(job);
  }

  // The link is about to be used: the held answers go to the answering thread.
  void hand_over() {
    if (!held_) return;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(*held_));
    }
    held_.reset();
    wake_.notify_one();
  }

  // The link is idle: the held answers are delivered here, unless answers handed over earlier
  // are still on their way (they go first).
  void settle() {
    if (!held_) return;
    {
      std::lock_guard lock(mutex_);
      if (!jobs_.empty() || delivering_) {
        jobs_.push_back(std::move(*held_));
        held_.reset();
        wake_.notify_one();
        return;
      }
    }
    // Nothing else can start meanwhile: only this thread hands over.
    Job job = std::move(*held_);
    held_.reset();
    job.run();
  }

  // Delivers everything handed over or held, then ends the answering thread.
  void finish() {
    hand_over();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !jobs_.empty() || closing_; });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      delivering_ = true;
      lock.unlock();
      try {
        job.run();
      } catch (const std::exception& e) {
        // Out of memory copying an answer: the callers not reached yet are told it was dropped.
        log::error(kDaemonLogTarget, "answering failed: {}", e.what());
      }
      job.replies.clear();
      lock.lock();
      delivering_ = false;
    }
  }

  std::optional<Job> held_;  // daemon thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool delivering_ = false;
  bool closing_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

// ---- worker ----

MspDaemonWorker::MspDaemonWorker(CommandReceiver commands, std::unique_ptr<Transmitter> transmitter,
                                 std::stop_token stop)
    : command_receiver_(std::move(commands)),
      transmitter_(std::move(transmitter)),
      stop_(std::move(stop)),
      answerer_(std::make_unique<Answerer>()) {}

MspDaemonWorker::~MspDaemonWorker() = default;

bool MspDaemonWorker::stopping() const { return stop_.stop_requested(); }

void MspDaemonWorker::run() {
  serve();
  // Before the caller sees the run over, and before anything still queued is dropped.
  answerer_->finish();
}

void MspDaemonWorker::serve() {
  while (true) {
    auto first = command_receiver_.try_recv();
    if (!first.ok()) {
      // Nothing waits for the link: the answers of the last exchange are delivered here.
      answerer_->settle();
      first = command_receiver_.recv(stop_);
    }
    if (first.status == util::RecvStatus::Closed) {
      log::debug(kDaemonLogTarget, "Канал команд закрыт, daemon завершается");
      log::debug(kDaemonLogTarget, "MSP Daemon остановлен");
      return;
    }
    // A stop drops the command that woke the worker, unanswered, like every one still queued.
    if (!first.ok() || stopping()) {
      if (first.ok()) {
        std::vector<MspCommand> dropped;
        dropped.push_back(std::move(*first.value));
        answer(dropped, std::nullopt);
      }
      log::debug(kDaemonLogTarget, "MSP Daemon остановлен");
      return;
    }
    batch_.push_back(std::move(*first.value));
    for (auto next = command_receiver_.try_recv(); next.ok(); next = command_receiver_.try_recv()) {
      batch_.push_back(std::move(*next.value));
    }
    serve_batch(batch_);
    batch_.clear();  // every command in it has been answered; its room is kept for the next
    if (stopping()) {
      log::debug(kDaemonLogTarget, "MSP Daemon остановлен");
      return;
    }
  }
}

void MspDaemonWorker::serve_batch(std::vector<MspCommand>& batch) {
  // A lone GET, the batch of a quiet link, is its own group: nothing to sort or set aside.
  if (batch.size() == 1 && !batch.front().is_set) {
    std::optional<IoError> link_down;
    if (!stopping()) serve_get_group(batch, link_down);
    // A stop left it unserved (a caller that had gone is answered already).
    if (!batch.empty() && batch.front().reply) answer(batch, std::nullopt);
    return;
  }
  std::vector<MspCommand*> sets;
  // GET groups in the order their first command arrived.
  std::vector<std::vector<MspCommand>> groups;
  std::unordered_map<std::uint16_t, std::size_t> group_of;
  for (auto& command : batch) {
    if (command.is_set) {
      sets.push_back(&command);
      continue;
    }
    auto [it, added] = group_of.try_emplace(command.code, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(std::move(command));
  }

  std::optional<IoError> link_down;
  bool stopped = false;
  for (MspCommand* set : sets) {
    if ((stopped = stopping())) break;
    serve_set(*set, link_down);
  }
  for (auto& group : groups) {
    if (stopped || (stopped = stopping())) break;
    serve_get_group(group, link_down);
  }
  // The callers a stop left unserved are told after the answers handed over before theirs.
  std::vector<MspCommand> unserved;
  for (MspCommand* set : sets) {
    if (set->reply) unserved.push_back(std::move(*set));
  }
  for (auto& group : groups) {
    for (auto& command : group) {
      if (command.reply) unserved.push_back(std::move(command));
    }
  }
  if (!unserved.empty()) answer(unserved, std::nullopt);
}

void MspDaemonWorker::serve_set(MspCommand& set, std::optional<IoError>& link_down) {
  // A SET's caller is told once the flight controller's side has taken its frame, and only
  // then: a SET answered as done that never reached it would be a command lost in silence
  // (and the DXL relay fetches nothing after a forward that never went out). Nothing is read
  // back.
  auto report = [&](bool written, std::optional<std::string> error) {
    if (!set.reply) return;
    std::vector<MspCommand> one;
    one.push_back(std::move(set));
    MspResponse response{{}, one.front().code, written, std::move(error)};
    response.link = transmitter_->epoch();
    answer(one, std::move(response));
  };
  // A caller that has gone was told it failed (or hears nothing): its SET must never act.
  if (abandoned(set)) {
    std::vector<MspCommand> one;
    one.push_back(std::move(set));
    answer(one, std::nullopt);
    return;
  }
  if (overdue(set, Clock::now())) {
    report(false, overdue_text());
    return;
  }
  auto frame = encoder_.encode_v2(set.code, set.payload, 1);
  if (!frame) {
    log::error(kDaemonLogTarget, "Ошибка кодирования SET {}: {}", set.code, frame.error().text());
    report(false, fmt::format("Encode error: {}", frame.error().text()));
    return;
  }
  if (!link_down) answerer_->hand_over();
  IoStatus sent = link_down ? IoStatus(*link_down) : transmitter_->send(*frame);
  if (sent) {
    // Written: it is done once the flight controller shows it has read it.
    if (transmitter_->confirm()) {
      report(true, std::nullopt);
      return;
    }
    if (!set.reply) return;
    std::vector<MspCommand> one;
    one.push_back(std::move(set));
    MspResponse response{{}, one.front().code, false, std::string(kUnconfirmedText)};
    response.maybe_applied = true;
    response.link = transmitter_->epoch();
    answer(one, std::move(response));
    return;
  }
  // A stop cut the write short: the shut-down writes no failure of its own.
  if (sent.error().kind() == IoErrorKind::Interrupted && stopping()) return;
  log::error(kDaemonLogTarget, "Ошибка отправки SET {}: {}", set.code, sent.error().text());
  if (!link_down && transmitter_->reconnect_failed()) link_down = sent.error();
  report(false, fmt::format("Transport error: {}", sent.error().text()));
}

void MspDaemonWorker::serve_get_group(std::vector<MspCommand>& group,
                                      std::optional<IoError>& link_down) {
  // Nothing is sent for callers that have gone: a DXL fetch whose transaction was given up
  // would otherwise go out after the next transaction's forward (SETs go first in a pass) and
  // take that transaction's status packet.
  if (std::any_of(group.begin(), group.end(), abandoned)) {
    auto gone = std::stable_partition(group.begin(), group.end(),
                                      [](const MspCommand& c) { return !abandoned(c); });
    std::vector<MspCommand> dropped(std::make_move_iterator(gone),
                                    std::make_move_iterator(group.end()));
    group.erase(gone, group.end());
    answer(dropped, std::nullopt);
    if (group.empty()) return;
  }
  const auto now = Clock::now();
  if (std::any_of(group.begin(), group.end(), [&](const MspCommand& c) { return overdue(c, now); })) {
    auto late = std::stable_partition(group.begin(), group.end(),
                                      [&](const MspCommand& c) { return !overdue(c, now); });
    std::vector<MspCommand> failed(std::make_move_iterator(late),
                                   std::make_move_iterator(group.end()));
    group.erase(late, group.end());
    send_error_to_all(failed, failed.front().code, overdue_text());
    if (group.empty()) return;
  }
  const std::uint16_t code = group.front().code;
  // A fetch that belongs to a command on another link would read that link's last answer.
  const auto same_link = group.front().same_link;
  auto link_changed = [&] {
    if (!same_link || *same_link == transmitter_->epoch()) return false;
    send_error_to_all(group, code, "Transport error: связь сменилась после команды");
    return true;
  };
  if (link_changed()) return;
  // One exchange for the whole group, with the payload of its first command.
  auto frame = encoder_.encode(code, group.front().payload);
  if (!frame) {
    log::error(kDaemonLogTarget, "Ошибка кодирования GET {}: {}", code, frame.error().text());
    send_error_to_all(group, code, fmt::format("Encode error: {}", frame.error().text()));
    return;
  }
  auto transport_failure = [&](const IoError& error) {
    // The first letter is a Latin capital O.
    log::error(kDaemonLogTarget, "Oшибка передачи GET {}: {}", code, error.text());
    send_error_to_all(group, code, fmt::format("Transport error: {}", error.text()));
  };
  if (link_down) {
    transport_failure(*link_down);
    return;
  }
  answerer_->hand_over();  // the link is busy from here on
  reply_.expect(code);
  const auto started = Clock::now();
  auto reply = transmitter_->request(*frame, reply_);
  if (log::enabled(log::Level::Debug, kDaemonLogTarget)) {
    log::debug(kDaemonLogTarget, "RTT code={}: {}", code, compact_duration(Clock::now() - started));
  }
  // Late replies to earlier requests, read past on the way to this one.
  for (std::uint16_t other : reply_.skipped()) {
    log::warn(kDaemonLogTarget, "Code mismatch: запросили {} получили {}", code, other);
  }
  if (!reply) {
    // A stop cut the exchange short: its callers are dropped like the commands still queued,
    // and the shut-down writes no failure of its own.
    if (reply.error().kind() == IoErrorKind::Interrupted && stopping()) {
      answer(group, std::nullopt);
      return;
    }
    transport_failure(reply.error());
    if (transmitter_->reconnect_failed()) link_down = reply.error();
    // The flight controller is stalled: every command waiting now would wait as long again.
    if (transmitter_->stalled()) {
      link_down = reply.error();
      fail_waiting(reply.error());
    }
    return;
  }
  if (link_changed()) return;
  if (!reply_.answered()) {
    send_error_to_all(group, code,
                      fmt::format("Не удалось декодировать ответ: code={}, {} bytes", code,
                                  reply->size()));
    return;
  }
  const MSPMessage& message = *reply_.answer();
  if (message.checksum_error || message.is_error) {
    send_error_to_all(group, code, fmt::format("CRC/packet ошибка: code={}", code));
    return;
  }
  answer(group, MspResponse{message.payload, message.code, true, std::nullopt});
}

void MspDaemonWorker::fail_waiting(const IoError& error) {
  for (auto next = command_receiver_.try_recv(); next.ok(); next = command_receiver_.try_recv()) {
    std::vector<MspCommand> one;
    one.push_back(std::move(*next.value));
    if (abandoned(one.front())) {
      answer(one, std::nullopt);
    } else {
      send_error_to_all(one, one.front().code, fmt::format("Transport error: {}", error.text()));
    }
  }
}

void MspDaemonWorker::send_error_to_all(std::vector<MspCommand>& group, std::uint16_t code,
                                        std::string text) {
  answer(group, MspResponse{{}, code, false, std::move(text)});
}

void MspDaemonWorker::answer(std::vector<MspCommand>& group, std::optional<MspResponse> response) {
  Answerer::Job job{{}, std::move(response)};
  job.replies.reserve(group.size());
  for (auto& command : group) {
    if (command.reply) job.replies.push_back(std::move(command.reply));
  }
  if (!job.replies.empty()) answerer_->hold(std::move(job));
}

// ---- handle ----

MspDaemonHandle::MspDaemonHandle(CommandSender sender, std::shared_ptr<Shared> shared,
                                 std::thread thread)
    : command_sender_(std::move(sender)), shared_(std::move(shared)), thread_(std::move(thread)) {}

IoResult<MspDaemonHandle> MspDaemonHandle::start(TransmitterFactory make_transmitter,
                                                 DaemonOptions options, std::stop_token caller_stop) {
  auto [sender, receiver] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  auto shared = std::make_shared<Shared>();
  auto [report, report_wait] = util::make_oneshot<IoStatus>();
  const auto start_wait = options.start_wait;

  std::thread thread;
  try {
    thread = std::thread(
        [shared, report = std::move(report), make_transmitter = std::move(make_transmitter),
         receiver = std::move(receiver)]() mutable {
          try {
            thread_body(std::move(report), std::move(make_transmitter), std::move(receiver),
                        shared->stop.get_token());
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
    // Giving up stops the thread, which may still be connecting or holding the port, and
    // waits for it: nothing of a failed start is left behind. Its waits all end on stop.
    shared->stop.request_stop();
    sender.reset();
    thread.join();
    if (outcome.status == util::RecvStatus::Stopped) {
      return IoError(IoErrorKind::Interrupted, "interrupted");
    }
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
    release();
    command_sender_ = std::move(other.command_sender_);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

MspDaemonHandle::~MspDaemonHandle() { release(); }

void MspDaemonHandle::release() {
  stop();
  (void)join();
}

void MspDaemonHandle::stop() {
  if (!shared_) return;
  shared_->stop.request_stop();
}

util::Status MspDaemonHandle::join() {
  // The handle's own sender goes first: it alone would keep the queue, and so the worker, alive.
  command_sender_.reset();
  if (thread_.joinable()) thread_.join();
  if (!shared_) return {};
  std::lock_guard lock(shared_->fault_mutex);
  if (shared_->fault) return util::make_error(*shared_->fault);
  return {};
}

}  // namespace vek::msp
