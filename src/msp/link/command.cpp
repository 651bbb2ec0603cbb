/*
 * Carries a command from its sender to its single answer. CommandSender moves the reply into a
 * CommandFate, queues the command and then enters the fate in the CommandWatch. From there the
 * receiving side and the watch thread may both try to settle it; an atomic exchange on the stage
 * picks one winner, and the winner alone touches the reply. The watch holds weak references, so it
 * never keeps a settled command alive.
 */
#include "msp/link/command.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "util/log.hpp"

namespace vek::msp {

ReplyTo& ReplyTo::operator=(ReplyTo&& other) noexcept {
  // Without this test, self-assignment would report the target dropped and lose it.
  if (this != &other) {
    drop();
    target_ = std::move(other.target_);
  }
  return *this;
}

void ReplyTo::report(std::optional<MspResponse> response) noexcept {
  // Emptied before the call, so a second report, even one made from inside the callback, finds no
  // target and does nothing.
  std::unique_ptr<Target> target = std::move(target_);
  if (!target) return;
  // The callback is the caller's; a fault in it must not end the daemon's threads.
  try {
    target->call(std::move(response));
  } catch (const std::exception& e) {
    log::error(kDaemonLogTarget, "reply callback failed: {}", e.what());
  } catch (...) {
    log::error(kDaemonLogTarget, "reply callback failed");
  }
}

// ---- a command's fate ----

CommandFate::CommandFate(MspCommand& command)
    : reply_(std::move(command.reply)),
      code_(command.code),
      is_set_(command.is_set),
      caller_gone_(command.caller_gone),
      issued_(command.issued),
      write_by_(command.issued + kWriteWithin) {
  // With a deadline 1000 ms after issue, both times are 750 ms. With 10 s, tell_by_ is 9750 ms and
  // write_by_ stays at 2500 ms. With 100 ms, both lie before the issue, so claim() refuses from
  // the start.
  if (command.answer_by) {
    tell_by_ = *command.answer_by - kAnswerMargin;
    write_by_ = std::min(write_by_, *tell_by_);
  }
}

bool CommandFate::may_write(Clock::time_point now) const {
  // A snapshot that may be outdated at once; claim() is what decides.
  return stage() == Stage::Waiting && !caller_gone() && now < write_by_;
}

bool CommandFate::claim(Clock::time_point now) {
  // Refusing here leaves the stage at Waiting, so the caller is still owed an answer.
  if (caller_gone() || now >= write_by_) return false;
  int expected = static_cast<int>(Stage::Waiting);
  // Fails if the watch has answered since the checks above, so a command reported as unwritten is
  // not written afterwards.
  return stage_.compare_exchange_strong(expected, static_cast<int>(Stage::Written),
                                        std::memory_order_acq_rel);
}

std::optional<MspResponse> CommandFate::unwritten() const {
  // A caller that has gone was told it failed (or hears nothing): nobody to tell.
  if (caller_gone()) return std::nullopt;
  // The bound this command really had, 750 ms for a deadline of 1000 ms. It is negative when the
  // deadline was closer than the margin, and is then shown as 0.
  const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(write_by_ - issued_);
  return MspResponse{{}, code_, false,
                     fmt::format("Transport error: команда не отправлена за {} мс",
                                 std::max<std::int64_t>(within.count(), 0))};
}

MspResponse CommandFate::unconfirmed() const {
  MspResponse response{{}, code_, false, std::string(kUnconfirmedText)};
  response.maybe_applied = true;
  response.link = link_.load(std::memory_order_relaxed);
  return response;
}

void CommandFate::look(Clock::time_point now) {
  auto tell = [](std::optional<MspResponse> response) {
    return [&response](ReplyTo& reply) {
      if (response) {
        reply.deliver(std::move(*response));
      } else {
        reply.drop();
      }
    };
  };
  // If the command is claimed between this test and the exchange, answer_from fails and the
  // written case below still gets its turn. That matters when both times are equal, as the watch
  // then looks just once.
  if (now >= write_by_ && stage() == Stage::Waiting) {
    if (answer_from(Stage::Waiting, tell(unwritten()))) return;
  }
  // A written GET is left alone here: its exchange brings the answer.
  if (is_set_ && tell_by_ && now >= *tell_by_ && stage() == Stage::Written) {
    (void)answer_from(Stage::Written, tell(unconfirmed()));
  }
}

// ---- the watch ----

void CommandWatch::push(Clock::time_point at, const std::shared_ptr<CommandFate>& fate,
                        bool& wake) {
  watched_.push({at, fate});
  // While the watch thread is looking, looks_at_ is min(), so no entry counts as earlier and none
  // wakes it.
  if (!looks_at_ || at < *looks_at_) {
    wake = true;
    poked_ = true;
  }
}

void CommandWatch::add(const std::shared_ptr<CommandFate>& fate) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Commands are mostly answered in the order of issue: those let go leave from the top.
    while (!watched_.empty() && watched_.top().fate.expired()) watched_.pop();
    push(fate->write_by(), fate, wake);
    // tell_by is never earlier than write_by. When they are equal, one look serves both; a SET
    // with a 10 s deadline gets two entries, at 2500 and 9750 ms.
    if (fate->is_set() && fate->tell_by() && *fate->tell_by() > fate->write_by()) {
      push(*fate->tell_by(), fate, wake);
    }
  }
  // Notified after the lock is released, so the woken thread need not wait for it. poked_ was set
  // under the lock, so the wake-up cannot be missed.
  if (wake) changed_.notify_one();
}

void CommandWatch::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::vector<std::shared_ptr<CommandFate>> due;
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    while (!watched_.empty() && (watched_.top().at <= now || watched_.top().fate.expired())) {
      // The strong reference keeps the fate alive until its look is over.
      if (auto fate = watched_.top().fate.lock()) due.push_back(std::move(fate));
      watched_.pop();
    }
    if (!due.empty()) {
      looks_at_ = Clock::time_point::min();  // adders need not wake it: it reads the list again
      // look() runs reply callbacks, and one that sends a command comes back to add(), which takes
      // this same mutex.
      lock.unlock();
      for (auto& fate : due) fate->look(now);
      due.clear();  // a fate may end here: outside the lock
      lock.lock();
      // Entries added while unlocked woke nobody, so the list and the clock are read again before
      // any wait.
      continue;
    }
    // Cleared under the lock that adders need: whatever came before is already in the list read
    // below.
    poked_ = false;
    if (watched_.empty()) {
      looks_at_.reset();
      changed_.wait(lock, stop, [&] { return poked_; });
    } else {
      looks_at_ = watched_.top().at;
      changed_.wait_until(lock, stop, *looks_at_, [&] { return poked_; });
    }
  }
}

// ---- sending ----

template <class Send>
util::SendResult<MspCommand> CommandSender::through(MspCommand command, Send&& send) {
  // The command goes back untouched, with its reply still in it.
  if (!sender_) return {util::SendStatus::Disconnected, std::move(command)};
  if (!watch_) return send(std::move(command));
  // Apart from its control block: the watch's weak reference, which may outlive the command by
  // seconds, then holds only that.
  std::shared_ptr<CommandFate> fate(new CommandFate(command));
  command.fate = fate;
  auto sent = send(std::move(command));
  if (sent.ok()) {
    // Added after the queue took it, so it may be answered already; the look then finds the stage
    // moved on and does nothing.
    watch_->add(fate);
  } else {
    // Nobody else has seen it: its reply goes back to the command, to be refused with it.
    (void)fate->answer_from(CommandFate::Stage::Waiting,
                            [&](ReplyTo& reply) { sent.refused->reply = std::move(reply); });
    // The command is as it was before the call, and sending it again gives it a new fate.
    sent.refused->fate.reset();
  }
  return sent;
}

util::SendResult<MspCommand> CommandSender::send(MspCommand command, std::stop_token stop) {
  // through() calls the lambda at most once, so the captured stop token can be moved out of it.
  return through(std::move(command),
                 [&](MspCommand c) { return sender_->send(std::move(c), std::move(stop)); });
}

util::SendResult<MspCommand> CommandSender::send_until(MspCommand command,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::stop_token stop) {
  return through(std::move(command), [&](MspCommand c) {
    return sender_->send_until(std::move(c), deadline, std::move(stop));
  });
}

util::SendResult<MspCommand> CommandSender::try_send(MspCommand command) {
  return through(std::move(command), [&](MspCommand c) { return sender_->try_send(std::move(c)); });
}

CommandChannel make_command_channel(std::size_t capacity) {
  auto [sender, receiver] = util::make_channel<MspCommand>(capacity);
  // Shared by the sender and the returned channel. Nothing here starts it: due commands are looked
  // at once some thread calls run().
  auto watch = std::make_shared<CommandWatch>();
  return {CommandSender(std::move(sender), watch), std::move(receiver), watch};
}

}  // namespace vek::msp
