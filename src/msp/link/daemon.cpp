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

// ---- the watch ----

// One command on its way through the daemon. It is answered by whoever claims it first: the
// daemon, to write it or to answer it unwritten, or the watch, once its time to be written has
// run out. The one that loses leaves its answer alone.
struct MspDaemonWorker::Pending {
  enum Claim : int { Waiting, Daemon, Expired };

  explicit Pending(MspCommand c) : command(std::move(c)), due(command.issued + kWriteWithin) {}

  bool claim_for(Claim who) {
    int expected = Waiting;
    return claim.compare_exchange_strong(expected, who, std::memory_order_acq_rel);
  }
  // The daemon may answer it: claimed now or before.
  bool daemons() {
    return claim_for(Daemon) || claim.load(std::memory_order_acquire) == Daemon;
  }

  // Only the one that claimed it touches its reply; its other fields are not changed.
  MspCommand command;
  Clock::time_point due;
  std::atomic<int> claim{Waiting};
};

// Takes the commands from the callers' queue as they come and keeps them ready for the daemon,
// each with its claim, and answers those whose time runs out while they wait, also while the
// daemon waits on the link. It holds at most kWatchedCapacity of them; beyond that, commands
// wait in the queue, unwatched, until some are taken or expire.
class MspDaemonWorker::Intake {
 public:
  enum class Took { Ok, Closed, Stopped };

  explicit Intake(CommandReceiver commands)
      : commands_(std::move(commands)), thread_([this](std::stop_token stop) { loop(stop); }) {}
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  bool empty() {
    std::lock_guard lock(mutex_);
    return ready_.empty();
  }

  // Waits until a command is ready (Ok), the queue has closed with none left, or the stop.
  Took wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait(lock, stop, [&] { return !ready_.empty() || closed_; })) return Took::Stopped;
    return ready_.empty() ? Took::Closed : Took::Ok;
  }

  // Moves the commands ready now that were issued before `before` to the end of `out`, oldest
  // first; the later ones stay, in order.
  void take_issued_before(Clock::time_point before, std::vector<Entry>& out) {
    {
      std::lock_guard lock(mutex_);
      auto later = std::stable_partition(ready_.begin(), ready_.end(), [&](const Entry& e) {
        return e->command.issued < before;
      });
      std::move(ready_.begin(), later, std::back_inserter(out));
      ready_.erase(ready_.begin(), later);
    }
    room_.notify_one();
  }

  // Moves every command ready now to the end of `out`, oldest first.
  void take_all(std::vector<Entry>& out) {
    {
      std::lock_guard lock(mutex_);
      std::move(ready_.begin(), ready_.end(), std::back_inserter(out));
      ready_.clear();
    }
    room_.notify_one();
  }

 private:
  struct Watched {
    Clock::time_point due;
    std::weak_ptr<Pending> entry;
    bool operator>(const Watched& other) const { return due > other.due; }
  };

  void loop(std::stop_token stop) {
    bool open = true;
    while (!stop.stop_requested()) {
      expire_due();
      // Commands answered and let go already need no waking for.
      while (!watched_.empty() && watched_.top().entry.expired()) watched_.pop();
      std::optional<Clock::time_point> next;
      if (!watched_.empty()) next = watched_.top().due;
      if (open && ready_count() < kWatchedCapacity) {
        auto got = next ? commands_.recv_for(*next - Clock::now(), stop) : commands_.recv(stop);
        if (got.ok()) {
          admit(std::move(*got.value));
        } else if (got.status == util::RecvStatus::Closed) {
          open = false;
          {
            std::lock_guard lock(mutex_);
            closed_ = true;
          }
          arrived_.notify_all();
        }
      } else {
        std::unique_lock lock(mutex_);
        auto room = [&] { return open && ready_.size() < kWatchedCapacity; };
        if (next) {
          room_.wait_until(lock, stop, *next, room);
        } else {
          room_.wait(lock, stop, room);
        }
      }
    }
  }

  std::size_t ready_count() {
    std::lock_guard lock(mutex_);
    return ready_.size();
  }

  // Makes the command ready, with every other one already queued behind it (as room allows),
  // so that what accumulated reaches the daemon as one batch.
  void admit(MspCommand command) {
    std::vector<Entry> arrived;
    arrived.push_back(std::make_shared<Pending>(std::move(command)));
    std::size_t room = kWatchedCapacity - std::min(kWatchedCapacity, ready_count());
    while (arrived.size() < room) {
      auto next = commands_.try_recv();
      if (!next.ok()) break;
      arrived.push_back(std::make_shared<Pending>(std::move(*next.value)));
    }
    for (const Entry& entry : arrived) watched_.push({entry->due, entry});
    {
      std::lock_guard lock(mutex_);
      std::move(arrived.begin(), arrived.end(), std::back_inserter(ready_));
    }
    arrived_.notify_all();
  }

  // Answers the commands whose time ran out unclaimed; they leave the ready ones.
  void expire_due() {
    const auto now = Clock::now();
    std::vector<Entry> expired;
    while (!watched_.empty() && watched_.top().due <= now) {
      Entry entry = watched_.top().entry.lock();
      watched_.pop();
      if (entry && entry->claim_for(Pending::Expired)) expired.push_back(std::move(entry));
    }
    if (expired.empty()) return;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(ready_, [](const Entry& e) {
        return e->claim.load(std::memory_order_acquire) == Pending::Expired;
      });
    }
    room_.notify_one();
    for (auto& entry : expired) {
      MspCommand& command = entry->command;
      if (abandoned(command)) {
        command.reply.drop();
      } else {
        command.reply.deliver(MspResponse{{}, command.code, false, overdue_text()});
      }
    }
  }

  CommandReceiver commands_;
  // The watch thread's own: every command admitted, by when it must be written.
  std::priority_queue<Watched, std::vector<Watched>, std::greater<>> watched_;
  std::mutex mutex_;
  std::condition_variable_any arrived_;  // a command is ready, or the queue has closed
  std::condition_variable_any room_;     // the daemon took the ready ones
  std::deque<Entry> ready_;
  bool closed_ = false;
  std::jthread thread_;  // last: it starts once the rest is in place, and ends first
};

// ---- worker ----

MspDaemonWorker::MspDaemonWorker(CommandReceiver commands, std::unique_ptr<Transmitter> transmitter,
                                 std::stop_token stop)
    : intake_(std::make_unique<Intake>(std::move(commands))),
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
    // Nothing waits for the link: the answers of the last exchange are delivered here.
    if (intake_->empty()) answerer_->settle();
    auto took = intake_->wait(stop_);
    if (took == Intake::Took::Closed) {
      log::debug(kDaemonLogTarget, "Канал команд закрыт, daemon завершается");
      log::debug(kDaemonLogTarget, "MSP Daemon остановлен");
      return;
    }
    // A stop leaves the commands ready unanswered; they are dropped with the worker.
    if (took == Intake::Took::Stopped || stopping()) {
      log::debug(kDaemonLogTarget, "MSP Daemon остановлен");
      return;
    }
    intake_->take_all(batch_);
    serve_batch(batch_);
    batch_.clear();  // every command in it has been answered; its room is kept for the next
    if (stopping()) {
      log::debug(kDaemonLogTarget, "MSP Daemon остановлен");
      return;
    }
  }
}

void MspDaemonWorker::serve_batch(std::vector<Entry>& batch) {
  std::optional<IoError> link_down;
  // A lone GET, the batch of a quiet link, is its own group: nothing to sort or set aside.
  if (batch.size() == 1 && !batch.front()->command.is_set) {
    if (!stopping()) serve_get_group(batch, link_down);
    // A stop left it unserved (one answered already is left alone).
    answer(batch, std::nullopt);
    return;
  }
  std::vector<Pending*> sets;
  // GET groups in the order their first command arrived.
  std::vector<std::vector<Entry>> groups;
  std::unordered_map<std::uint16_t, std::size_t> group_of;
  for (auto& entry : batch) {
    if (entry->command.is_set) {
      sets.push_back(entry.get());
      continue;
    }
    auto [it, added] = group_of.try_emplace(entry->command.code, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(entry);
  }

  if (!sets.empty()) serve_sets(sets, link_down);
  for (auto& group : groups) {
    if (stopping()) break;
    serve_get_group(group, link_down);
  }
  // The callers a stop left unserved are told after the answers handed over before theirs;
  // those answered already are left alone.
  answer(batch, std::nullopt);
}

namespace {

// How long before its caller's deadline a SET's confirmation gives up: time for the answer to
// reach the caller.
constexpr std::chrono::milliseconds kAnswerMargin{100};

}  // namespace

std::optional<Clock::time_point> MspDaemonWorker::confirm_by(const std::vector<SetAnswer>& answers) {
  std::optional<Clock::time_point> by;
  for (const SetAnswer& a : answers) {
    const auto& deadline = a.set->command.answer_by;
    if (!a.written || !deadline) continue;
    if (!by || *deadline - kAnswerMargin < *by) by = *deadline - kAnswerMargin;
  }
  return by;
}

void MspDaemonWorker::serve_sets(const std::vector<Pending*>& sets,
                                 std::optional<IoError>& link_down) {
  std::vector<SetAnswer> answers;
  answers.reserve(sets.size());
  for (Pending* set : sets) {
    if (stopping()) break;
    answers.push_back(write_set(*set, link_down));
  }
  if (std::any_of(answers.begin(), answers.end(), [](const SetAnswer& a) { return a.written; })) {
    // One request after all of them: its answer shows that the flight controller has read
    // every SET written before it. Without it, a written SET may still act, or not.
    IoStatus confirmed = IoStatus(IoError(IoErrorKind::Other, "not confirmed"));
    if (link_down) {
      confirmed = *link_down;
    } else {
      answerer_->hand_over();
      transmitter_->confirm_by(confirm_by(answers));
      link_since_ = Clock::now();
      confirmed = transmitter_->confirm();
      if (!confirmed) {
        log::error(kDaemonLogTarget, "SET не подтверждены: {}", confirmed.error().text());
        note_failure(confirmed.error(), link_down);
      }
    }
    for (SetAnswer& a : answers) {
      if (!a.written) continue;
      if (confirmed) {
        a.response->success = true;
      } else {
        a.response->error = std::string(kUnconfirmedText);
        a.response->maybe_applied = true;
      }
    }
  }
  for (SetAnswer& a : answers) answer(*a.set, std::move(a.response));
  fail_stranded();
}

MspDaemonWorker::SetAnswer MspDaemonWorker::write_set(Pending& set,
                                                      std::optional<IoError>& link_down) {
  const MspCommand& command = set.command;
  auto failed = [&](std::string text) {
    MspResponse response{{}, command.code, false, std::move(text)};
    response.link = transmitter_->epoch();
    return SetAnswer{&set, std::move(response)};
  };
  // Why a SET is not written now, if it is not: a caller that has gone was told it failed (or
  // hears nothing), so its SET must never act, nor one whose caller stops waiting before its
  // confirmation could come; and one issued too long ago is meant for a moment past.
  auto refusal = [&]() -> std::optional<SetAnswer> {
    if (abandoned(command)) return SetAnswer{&set, std::nullopt};
    if (command.answer_by && Clock::now() >= *command.answer_by - kAnswerMargin) {
      return SetAnswer{&set, std::nullopt};
    }
    if (overdue(command, Clock::now())) return failed(overdue_text());
    return std::nullopt;
  };
  auto frame = encoder_.encode_v2(command.code, command.payload, 1);
  if (!frame) {
    log::error(kDaemonLogTarget, "Ошибка кодирования SET {}: {}", command.code,
               frame.error().text());
    return refusal().value_or(failed(fmt::format("Encode error: {}", frame.error().text())));
  }
  if (link_down) {
    if (auto refused = refusal()) return *refused;
    log::error(kDaemonLogTarget, "Ошибка отправки SET {}: {}", command.code, link_down->text());
    return failed(fmt::format("Transport error: {}", link_down->text()));
  }
  answerer_->hand_over();
  // Checked right before its bytes go out, after any wait of the link's; one the watch has
  // answered meanwhile is not written either (its answer is then left to the watch).
  std::optional<SetAnswer> refused;
  link_since_ = Clock::now();
  auto sent = transmitter_->send(*frame, [&] {
    refused = refusal();
    if (!refused && !set.claim_for(Pending::Daemon)) refused = SetAnswer{&set, std::nullopt};
    return !refused;
  });
  if (refused) return *refused;
  if (sent) {
    SetAnswer written = failed({});
    written.response->error.reset();
    // One its caller confirms itself is answered written, outside the pass's confirmation.
    written.written = command.confirm;
    written.response->success = !command.confirm;
    return written;
  }
  // A stop cut the write short: the shut-down writes no failure of its own.
  if (sent.error().kind() == IoErrorKind::Interrupted && stopping()) return {&set, std::nullopt};
  log::error(kDaemonLogTarget, "Ошибка отправки SET {}: {}", command.code, sent.error().text());
  note_failure(sent.error(), link_down);
  return failed(fmt::format("Transport error: {}", sent.error().text()));
}

void MspDaemonWorker::serve_get_group(std::vector<Entry>& group,
                                      std::optional<IoError>& link_down) {
  auto set_apart = [&](auto pred) {
    auto apart = std::stable_partition(group.begin(), group.end(),
                                       [&](const Entry& e) { return !pred(e->command); });
    std::vector<Entry> out(std::make_move_iterator(apart), std::make_move_iterator(group.end()));
    group.erase(apart, group.end());
    return out;
  };
  // Nothing is sent for callers that have gone: a DXL fetch whose transaction was given up
  // would otherwise go out after the next transaction's forward (SETs go first in a pass) and
  // take that transaction's status packet.
  if (auto gone = set_apart(abandoned); !gone.empty()) {
    answer(gone, std::nullopt);
    if (group.empty()) return;
  }
  const auto now = Clock::now();
  if (auto late = set_apart([&](const MspCommand& c) { return overdue(c, now); }); !late.empty()) {
    send_error_to_all(late, late.front()->command.code, overdue_text());
    if (group.empty()) return;
  }
  const std::uint16_t code = group.front()->command.code;
  // A fetch that belongs to a command on another link would read that link's last answer.
  const auto same_link = group.front()->command.same_link;
  auto link_changed = [&] {
    if (!same_link || *same_link == transmitter_->epoch()) return false;
    send_error_to_all(group, code, "Transport error: связь сменилась после команды");
    return true;
  };
  if (link_changed()) return;
  // One exchange for the whole group, with the payload of its first command.
  auto frame = encoder_.encode(code, group.front()->command.payload);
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
  // The group is the daemon's from here on; those the watch has answered leave it, and their
  // reply, should it come, is nobody's.
  std::erase_if(group, [](const Entry& e) { return !e->daemons(); });
  if (group.empty()) return;
  answerer_->hand_over();  // the link is busy from here on
  reply_.expect(code);
  const auto started = Clock::now();
  link_since_ = Clock::now();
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
    note_failure(reply.error(), link_down);
    fail_stranded();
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

void MspDaemonWorker::note_failure(const IoError& error, std::optional<IoError>& link_down) {
  if (!link_down && transmitter_->reconnect_failed()) link_down = error;
  // The flight controller is stalled: every command that has waited through the failed wait
  // would wait as long again. Only those: one that came meanwhile, or comes later, may find it
  // answering again (a wait begun before it resumed can end unanswered after).
  if (transmitter_->stalled()) {
    link_down = error;
    if (!stall_) stall_ = error;
    intake_->take_issued_before(link_since_, stranded_);
  }
}

void MspDaemonWorker::fail_stranded() {
  if (!stall_) return;
  const std::string text = fmt::format("Transport error: {}", stall_->text());
  for (Entry& entry : stranded_) {
    if (abandoned(entry->command)) {
      answer(*entry, std::nullopt);
    } else {
      answer(*entry, MspResponse{{}, entry->command.code, false, text});
    }
  }
  stranded_.clear();
  stall_.reset();
}

void MspDaemonWorker::send_error_to_all(std::vector<Entry>& group, std::uint16_t code,
                                        std::string text) {
  answer(group, MspResponse{{}, code, false, std::move(text)});
}

void MspDaemonWorker::mark_stall(std::optional<MspResponse>& response) const {
  if (response && !response->success &&
      (transmitter_->stalled() || transmitter_->reconnect_failed())) {
    response->stalled = true;
  }
}

void MspDaemonWorker::answer(std::vector<Entry>& group, std::optional<MspResponse> response) {
  mark_stall(response);
  Answerer::Job job{{}, std::move(response)};
  job.replies.reserve(group.size());
  for (auto& entry : group) {
    if (entry->daemons() && entry->command.reply) job.replies.push_back(std::move(entry->command.reply));
  }
  if (!job.replies.empty()) answerer_->hold(std::move(job));
}

void MspDaemonWorker::answer(Pending& one, std::optional<MspResponse> response) {
  if (!one.daemons() || !one.command.reply) return;
  mark_stall(response);
  Answerer::Job job{{}, std::move(response)};
  job.replies.push_back(std::move(one.command.reply));
  answerer_->hold(std::move(job));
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
