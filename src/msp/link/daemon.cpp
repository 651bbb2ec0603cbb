#include "msp/link/daemon.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <queue>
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

void thread_body(StartReport report, TransmitterFactory make_transmitter, CommandReceiver commands,
                 std::shared_ptr<CommandWatch> watch, std::stop_token stop) {
  log::debug(kDaemonLogTarget, "Worker thread spawned, creating transmitter...");
  auto made = make_transmitter(stop);
  if (!made) {
    report.send(made.error());
    return;
  }
  report.send(IoStatus{});  // dropped silently when the starter has given up
  MspDaemonWorker worker(std::move(commands), std::move(watch), std::move(made).value(),
                         std::move(stop));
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

MspDaemonWorker::MspDaemonWorker(CommandReceiver commands, std::shared_ptr<CommandWatch> watch,
                                 std::unique_ptr<Transmitter> transmitter, std::stop_token stop)
    : commands_(std::move(commands)),
      watch_(watch ? std::move(watch) : std::make_shared<CommandWatch>()),
      transmitter_(std::move(transmitter)),
      stop_(std::move(stop)),
      answerer_(std::make_unique<Answerer>()),
      watching_([watch = watch_](std::stop_token stop) { watch->run(stop); }) {
  if (transmitter_) {
    transmitter_->on_refusal([this](std::uint64_t command, bool sure) { refused(command, sure); });
  }
}

MspDaemonWorker::~MspDaemonWorker() = default;

bool MspDaemonWorker::stopping() const { return stop_.stop_requested(); }

void MspDaemonWorker::run() {
  serve();
  // Before the caller sees the run over, and before anything still queued is dropped.
  answerer_->finish();
}

void MspDaemonWorker::take(MspCommand command, std::vector<MspCommand>& into) {
  // A sender without a watch (a test's) leaves the fate to the daemon.
  if (!command.fate) command.fate = std::make_shared<CommandFate>(command);
  into.push_back(std::move(command));
}

void MspDaemonWorker::take_queued(std::vector<MspCommand>& batch) {
  for (std::size_t i = 0; i < kCommandQueueCapacity; ++i) {
    auto next = commands_.try_recv();
    if (!next.ok()) return;
    take(std::move(*next.value), batch);
  }
}

void MspDaemonWorker::serve() {
  auto stopped = [] { log::debug(kDaemonLogTarget, "MSP Daemon остановлен"); };
  while (true) {
    batch_ = std::move(carried_);
    carried_.clear();
    take_queued(batch_);
    if (batch_.empty()) {
      // Nothing waits for the link: the answers of the last exchange are delivered here.
      answerer_->settle();
      auto got = commands_.recv(stop_);
      if (got.status == util::RecvStatus::Closed) {
        log::debug(kDaemonLogTarget, "Канал команд закрыт, daemon завершается");
        stopped();
        return;
      }
      // A stop leaves the commands queued unanswered; they are dropped with the worker.
      if (!got.ok()) {
        stopped();
        return;
      }
      take(std::move(*got.value), batch_);
      take_queued(batch_);
    }
    if (stopping()) {
      stopped();
      return;
    }
    serve_batch(batch_);
    batch_.clear();  // every command in it has been answered
    if (stopping()) {
      stopped();
      return;
    }
  }
}

void MspDaemonWorker::serve_batch(std::vector<MspCommand>& batch) {
  std::optional<IoError> link_down;
  std::vector<MspCommand*> all;
  all.reserve(batch.size());
  for (MspCommand& command : batch) all.push_back(&command);
  // A lone GET, the batch of a quiet link, is its own group: nothing to sort or set aside.
  if (batch.size() == 1 && !batch.front().is_set) {
    if (!stopping()) serve_get_group(all, link_down);
  } else {
    std::vector<MspCommand*> sets;
    // GET groups in the order their first command arrived.
    std::vector<std::vector<MspCommand*>> groups;
    std::unordered_map<std::uint16_t, std::size_t> group_of;
    for (MspCommand* command : all) {
      if (command->is_set) {
        sets.push_back(command);
        continue;
      }
      auto [it, added] = group_of.try_emplace(command->code, groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(command);
    }
    if (!sets.empty()) serve_sets(sets, link_down);
    for (auto& group : groups) {
      if (stopping()) break;
      serve_get_group(group, link_down);
    }
  }
  // The callers a stop left unserved are told after the answers handed over before theirs;
  // those answered already are left alone.
  answer(all, Stage::Waiting, std::nullopt);
}

std::optional<Clock::time_point> MspDaemonWorker::confirm_by(
    const std::vector<MspCommand*>& written) {
  std::optional<Clock::time_point> by;
  for (const MspCommand* set : written) {
    const auto tell_by = set->fate->tell_by();
    if (!tell_by) return std::nullopt;
    if (!by || *tell_by > *by) by = tell_by;
  }
  return by;
}

void MspDaemonWorker::serve_sets(const std::vector<MspCommand*>& sets,
                                 std::optional<IoError>& link_down) {
  std::vector<MspCommand*> written;
  for (MspCommand* set : sets) {
    if (stopping()) break;
    if (write_set(*set, link_down)) {
      written.push_back(set);
      awaiting_.emplace_back(transmitter_->last_command(), set);
    }
  }
  // Those whose callers have been told meanwhile (their deadline came) wait for nothing.
  std::erase_if(written, [](MspCommand* set) { return set->fate->stage() != Stage::Written; });
  if (!written.empty()) {
    // One request after all of them: its answer shows that the flight controller has read
    // every SET written before it. Without it, a written SET may still act, or not. It goes
    // on for as long as one of their callers waits; each of the others is told at its time.
    IoStatus confirmed = IoStatus(IoError(IoErrorKind::Other, "not confirmed"));
    if (link_down) {
      confirmed = *link_down;
    } else {
      answerer_->hand_over();
      transmitter_->confirm_by(confirm_by(written));
      link_since_ = Clock::now();
      confirmed = transmitter_->confirm();
      if (!confirmed) {
        log::error(kDaemonLogTarget, "SET не подтверждены: {}", confirmed.error().text());
        note_failure(confirmed.error(), link_down);
      }
    }
    for (MspCommand* set : written) {
      if (confirmed) {
        MspResponse ok{{}, set->code, true, std::nullopt};
        ok.link = transmitter_->epoch();
        answer(*set, Stage::Written, std::move(ok));
      } else {
        answer(*set, Stage::Written, set->fate->unconfirmed());
      }
    }
  }
  awaiting_.clear();
  fail_stranded();
}

void MspDaemonWorker::refused(std::uint64_t command, bool sure) {
  auto it = std::find_if(awaiting_.begin(), awaiting_.end(),
                         [&](const auto& a) { return a.first == command; });
  if (it == awaiting_.end()) return;  // answered already: its confirmation failed, or no caller
  MspCommand& set = *it->second;
  awaiting_.erase(it);
  if (!sure) {
    // Refused, or not: its confirmation cannot tell it from the other SETs of its id.
    answer(set, Stage::Written, set.fate->unconfirmed());
  } else {
    log::error(kDaemonLogTarget, "{}: code={}", kRefusedText, set.code);
    MspResponse response{{}, set.code, false, fmt::format("{}: code={}", kRefusedText, set.code)};
    response.link = transmitter_->epoch();
    answer(set, Stage::Written, std::move(response));
  }
  answerer_->hand_over();  // the link is still busy
}

bool MspDaemonWorker::write_set(MspCommand& set, std::optional<IoError>& link_down) {
  CommandFate& fate = *set.fate;
  auto failed = [&](std::string text) {
    MspResponse response{{}, set.code, false, std::move(text)};
    response.link = transmitter_->epoch();
    answer(set, Stage::Waiting, std::move(response));
    return false;
  };
  // A caller that has gone was told it failed (or hears nothing), so its SET must never act,
  // nor one whose time is up: its caller is told so (by the watch, or here if first).
  if (!fate.may_write(Clock::now())) {
    answer_unwritten(set);
    return false;
  }
  auto frame = encoder_.encode_v2(set.code, set.payload, 1);
  if (!frame) {
    log::error(kDaemonLogTarget, "Ошибка кодирования SET {}: {}", set.code, frame.error().text());
    return failed(fmt::format("Encode error: {}", frame.error().text()));
  }
  if (link_down) {
    log::error(kDaemonLogTarget, "Ошибка отправки SET {}: {}", set.code, link_down->text());
    return failed(fmt::format("Transport error: {}", link_down->text()));
  }
  answerer_->hand_over();
  // Asked after each wait of the link's and right before its bytes go out.
  bool refused = false;
  link_since_ = Clock::now();
  auto sent = transmitter_->send(*frame, [&](bool now) {
    const bool goes = now ? fate.claim(Clock::now()) : fate.may_write(Clock::now());
    refused = !goes;
    return goes;
  });
  if (sent) {
    fate.written_on(transmitter_->epoch());
    if (!set.confirm) {
      // One its caller confirms itself (a DXL forward, by its fetch's reply) is answered once
      // written, outside the pass's confirmation.
      MspResponse ok{{}, set.code, true, std::nullopt};
      ok.link = transmitter_->epoch();
      answer(set, Stage::Written, std::move(ok));
      return false;
    }
    return true;
  }
  if (refused) {
    answer_unwritten(set);
    return false;
  }
  // Claimed, but not written: a frame that fails is never delivered later.
  auto not_written = [&](std::optional<MspResponse> response) {
    if (fate.stage() == Stage::Written) {
      answer(set, Stage::Written, std::move(response));
    } else {
      answer(set, Stage::Waiting, std::move(response));
    }
    return false;
  };
  // A stop cut the write short: the shut-down writes no failure of its own.
  if (sent.error().kind() == IoErrorKind::Interrupted && stopping()) return not_written(std::nullopt);
  log::error(kDaemonLogTarget, "Ошибка отправки SET {}: {}", set.code, sent.error().text());
  note_failure(sent.error(), link_down);
  MspResponse response{{}, set.code, false, fmt::format("Transport error: {}", sent.error().text())};
  response.link = transmitter_->epoch();
  return not_written(std::move(response));
}

void MspDaemonWorker::serve_get_group(std::vector<MspCommand*>& group,
                                      std::optional<IoError>& link_down) {
  // Nothing is sent for callers that have gone, nor for commands whose time is up: a DXL fetch
  // whose transaction was given up would otherwise go out after the next transaction's forward
  // (SETs go first in a pass) and take that transaction's status packet.
  const auto now = Clock::now();
  std::erase_if(group, [&](MspCommand* command) {
    if (command->fate->may_write(now)) return false;
    answer_unwritten(*command);
    return true;
  });
  if (group.empty()) return;
  const std::uint16_t code = group.front()->code;
  // A fetch that belongs to a command on another link would read that link's last answer.
  const auto same_link = group.front()->same_link;
  auto link_changed = [&](Stage from) {
    if (!same_link || *same_link == transmitter_->epoch()) return false;
    answer(group, from, MspResponse{{}, code, false, "Transport error: связь сменилась после команды"});
    return true;
  };
  if (link_changed(Stage::Waiting)) return;
  // One exchange for the whole group, with the payload of its first command.
  auto frame = encoder_.encode(code, group.front()->payload);
  if (!frame) {
    log::error(kDaemonLogTarget, "Ошибка кодирования GET {}: {}", code, frame.error().text());
    send_error_to_all(group, code, fmt::format("Encode error: {}", frame.error().text()));
    return;
  }
  auto transport_failure = [&](const IoError& error, Stage from) {
    // The first letter is a Latin capital O.
    log::error(kDaemonLogTarget, "Oшибка передачи GET {}: {}", code, error.text());
    answer(group, from, MspResponse{{}, code, false, fmt::format("Transport error: {}", error.text())});
  };
  if (link_down) {
    transport_failure(*link_down, Stage::Waiting);
    return;
  }
  answerer_->hand_over();  // the link is busy from here on
  reply_.expect(code);
  const auto started = Clock::now();
  link_since_ = started;
  // Claimed after each wait of the link's, right before its bytes go out: until then the watch
  // answers those whose time runs out, and the group is the daemon's only from there on.
  bool claimed = false;
  bool refused = false;
  auto reply = transmitter_->request(*frame, reply_, [&](bool now) {
    const auto at = Clock::now();
    bool goes = false;
    for (MspCommand* command : group) {
      goes = (now ? command->fate->claim(at) : command->fate->may_write(at)) || goes;
    }
    claimed = now && goes;
    refused = !goes;
    return goes;
  });
  if (log::enabled(log::Level::Debug, kDaemonLogTarget)) {
    log::debug(kDaemonLogTarget, "RTT code={}: {}", code, compact_duration(Clock::now() - started));
  }
  // Those not claimed leave the group: their time ran out, or their callers went. Their reply,
  // should it come, is nobody's.
  if (claimed) {
    std::erase_if(group, [&](MspCommand* command) {
      if (command->fate->stage() == Stage::Written) return false;
      answer_unwritten(*command);
      return true;
    });
  }
  const Stage stage = claimed ? Stage::Written : Stage::Waiting;
  // Late replies to earlier requests, read past on the way to this one.
  for (std::uint16_t other : reply_.skipped()) {
    log::warn(kDaemonLogTarget, "Code mismatch: запросили {} получили {}", code, other);
  }
  if (!reply) {
    // A stop cut the exchange short: its callers are dropped like the commands still queued,
    // and the shut-down writes no failure of its own.
    if (reply.error().kind() == IoErrorKind::Interrupted && stopping()) {
      answer(group, stage, std::nullopt);
      return;
    }
    // None could still be written: each is answered as its fate says (by the watch, mostly).
    if (refused) {
      for (MspCommand* command : group) answer_unwritten(*command);
      return;
    }
    transport_failure(reply.error(), stage);
    note_failure(reply.error(), link_down);
    fail_stranded();
    return;
  }
  if (link_changed(Stage::Written)) return;
  if (!reply_.answered()) {
    answer(group, Stage::Written,
           MspResponse{{}, code, false,
                       fmt::format("Не удалось декодировать ответ: code={}, {} bytes", code,
                                   reply->size())});
    return;
  }
  const MSPMessage& message = *reply_.answer();
  if (message.checksum_error || message.is_error) {
    answer(group, Stage::Written,
           MspResponse{{}, code, false, fmt::format("CRC/packet ошибка: code={}", code)});
    return;
  }
  answer(group, Stage::Written, MspResponse{message.payload, message.code, true, std::nullopt});
}

void MspDaemonWorker::note_failure(const IoError& error, std::optional<IoError>& link_down) {
  if (!link_down && transmitter_->reconnect_failed()) link_down = error;
  // The flight controller is stalled: every command that has waited through the failed wait
  // would wait as long again. Only those: one that came meanwhile, or comes later, may find it
  // answering again (a wait begun before it resumed can end unanswered after).
  if (transmitter_->stalled()) {
    link_down = error;
    if (!stall_) stall_ = error;
    std::vector<MspCommand> queued;
    take_queued(queued);
    for (MspCommand& command : queued) {
      auto& to = command.issued < link_since_ ? stranded_ : carried_;
      to.push_back(std::move(command));
    }
  }
}

void MspDaemonWorker::fail_stranded() {
  if (!stall_) return;
  const std::string text = fmt::format("Transport error: {}", stall_->text());
  for (MspCommand& command : stranded_) {
    if (abandoned(command)) {
      answer(command, Stage::Waiting, std::nullopt);
    } else {
      answer(command, Stage::Waiting, MspResponse{{}, command.code, false, text});
    }
  }
  stranded_.clear();
  stall_.reset();
}

void MspDaemonWorker::send_error_to_all(const std::vector<MspCommand*>& group,
                                        std::uint16_t code, std::string text) {
  answer(group, Stage::Waiting, MspResponse{{}, code, false, std::move(text)});
}

void MspDaemonWorker::mark_stall(std::optional<MspResponse>& response) const {
  if (response && !response->success &&
      (transmitter_->stalled() || transmitter_->reconnect_failed())) {
    response->stalled = true;
  }
}

void MspDaemonWorker::answer(const std::vector<MspCommand*>& group, Stage from,
                             std::optional<MspResponse> response) {
  mark_stall(response);
  Answerer::Job job{{}, std::move(response)};
  for (MspCommand* command : group) {
    command->fate->answer_from(from, [&](ReplyTo& reply) {
      if (reply) job.replies.push_back(std::move(reply));
    });
  }
  if (!job.replies.empty()) answerer_->hold(std::move(job));
}

void MspDaemonWorker::answer(MspCommand& one, Stage from, std::optional<MspResponse> response) {
  mark_stall(response);
  Answerer::Job job{{}, std::move(response)};
  one.fate->answer_from(from, [&](ReplyTo& reply) {
    if (reply) job.replies.push_back(std::move(reply));
  });
  if (!job.replies.empty()) answerer_->hold(std::move(job));
}

void MspDaemonWorker::answer_unwritten(MspCommand& one) {
  answer(one, Stage::Waiting, one.fate->unwritten());
}

// ---- handle ----

MspDaemonHandle::MspDaemonHandle(CommandSender sender, std::shared_ptr<Shared> shared,
                                 std::thread thread)
    : command_sender_(std::move(sender)), shared_(std::move(shared)), thread_(std::move(thread)) {}

IoResult<MspDaemonHandle> MspDaemonHandle::start(TransmitterFactory make_transmitter,
                                                 DaemonOptions options, std::stop_token caller_stop) {
  auto [sender, receiver, watch] = make_command_channel(kCommandQueueCapacity);
  auto shared = std::make_shared<Shared>();
  auto [report, report_wait] = util::make_oneshot<IoStatus>();
  const auto start_wait = options.start_wait;

  std::thread thread;
  try {
    thread = std::thread(
        [shared, report = std::move(report), make_transmitter = std::move(make_transmitter),
         receiver = std::move(receiver), watch = std::move(watch)]() mutable {
          try {
            thread_body(std::move(report), std::move(make_transmitter), std::move(receiver),
                        std::move(watch), shared->stop.get_token());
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
