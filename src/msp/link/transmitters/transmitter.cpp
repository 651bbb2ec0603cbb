#include "msp/link/transmitters/transmitter.hpp"

#include <algorithm>
#include <utility>

#include "msp/link/command.hpp"
#include "util/log.hpp"

namespace vek::msp {
namespace {

// A command goes only to a flight controller that answered this recently: one that is stalled
// would act on it whenever it resumes, long after.
constexpr std::chrono::seconds kAnsweredWithin{1};
// Replies one step may read while it is not done: markers answered damaged, or the backlog of
// a stall answered in order (each reply of a reused marker id settles the oldest of them).
constexpr int kTurnsPerStep = 64;

// A request or command whose claim was refused: never written.
IoError not_sent() { return IoError(IoErrorKind::Other, "команда не отправлена"); }

}  // namespace

IoResult<Bytes> Transmitter::exchange(ByteView frame, ReplyEnd& reply) {
  if (auto written = write_request(frame); !written) return written.error();
  return read_reply(reply, Reading::Keep);
}

IoResult<Bytes> Transmitter::request(ByteView frame, ReplyEnd& reply, const WriteClaim& claim) {
  // Claimed right before its bytes go out: one whose time ran out while the link waited is
  // answered at that time, never written later.
  if (resync_ == Resync::None) {
    if (claim && !claim(true)) return not_sent();
    return exchange(frame, reply);
  }
  stalled_ = false;
  if (claim && !claim(false)) return not_sent();
  read_waiting();
  auto code = reply.expected();
  if (!code) code = request_code(frame);
  if (!code) {  // any frame answers it: nothing to keep apart
    if (claim && !claim(true)) return not_sent();
    return exchange(frame, reply);
  }
  if (auto free = bring_in_step({Goal::Kind::Free, *code}); !free) return free.error();
  if (no_room(*code)) {
    return IoError(IoErrorKind::TimedOut, "Связь не восстановлена маркерами");
  }
  if (claim && !claim(true)) return not_sent();
  if (auto written = write_request(frame); !written) return written.error();
  ledger_.request_written(*code, connection(), false, Clock::now());
  auto bytes = read_reply(reply, Reading::Keep);
  settle(reply);
  return bytes;
}

IoStatus Transmitter::send(ByteView frame, const WriteClaim& claim) {
  if (resync_ == Resync::Marker) {
    stalled_ = false;
    if (auto ready = ready_for_command(); !ready) return ready;
    if (claim && !claim(false)) return not_sent();
    read_waiting();
    if (auto answering = bring_in_step({Goal::Kind::Answering}); !answering) return answering;
  }
  if (claim && !claim(true)) return not_sent();
  if (auto written = write(frame); !written) return written;
  if (resync_ == Resync::Marker) {
    command_ = Command{connection(), ledger_.command_written(connection())};
    if (const auto code = request_code(frame)) {
      forget_settled();
      // A flight controller that stays silent keeps its connection a while: the oldest, whose
      // refusal would long have come, go first.
      if (unconfirmed_.size() >= Ledger::kCapacity) unconfirmed_.erase(unconfirmed_.begin());
      unconfirmed_.push_back({command_->connection, command_->seq, *code});
    }
  }
  return {};
}

IoStatus Transmitter::confirm() {
  if (resync_ == Resync::None || !command_) return {};
  stalled_ = false;
  if (command_->connection != connection()) {
    return IoError(IoErrorKind::ConnectionReset, "Соединение сменилось до подтверждения");
  }
  read_waiting();
  marker_by_ = std::exchange(confirm_by_, std::nullopt);
  auto confirmed = bring_in_step({Goal::Kind::Confirmed, 0, command_->seq});
  marker_by_.reset();
  return confirmed;
}

bool Transmitter::commands_unconfirmed() const {
  return command_ && command_->connection == connection() &&
         !ledger_.confirmed(command_->connection, command_->seq);
}

void Transmitter::leave(std::uint64_t connection) { ledger_.left(connection); }

bool Transmitter::met(const Goal& goal) const {
  switch (goal.kind) {
    case Goal::Kind::Free:
      return !ledger_.blocker(goal.code);
    case Goal::Kind::Answering: {
      // On this connection: a new one may lead to a flight controller still starting.
      const auto last = ledger_.last_answer();
      return last && Clock::now() - *last <= kAnsweredWithin && ledger_.answered_on(connection());
    }
    case Goal::Kind::Confirmed:
      // Only on the connection the commands went out on: on a later one the flight controller
      // may never have read them (one killed and started again answers there at once).
      return command_ && ledger_.confirmed(command_->connection, goal.command);
  }
  return false;
}

std::optional<MarkerPolicy::Pending> Transmitter::pending(const Goal& goal,
                                                          Ledger::Seq step) const {
  const Ledger::Owed* newest = ledger_.newest_request(connection());
  // A request other than a marker still owed was waited for its whole bound by its own read.
  if (newest == nullptr || (!newest->marker && newest->seq < step)) return std::nullopt;
  // Its answer settles everything written before it: the blocker of a free id, or a command.
  bool settles = true;
  if (goal.kind == Goal::Kind::Free) {
    const auto blocker = ledger_.blocker(goal.code);
    settles = !blocker || blocker->seq <= newest->seq;
  } else if (goal.kind == Goal::Kind::Confirmed) {
    settles = newest->seq > goal.command;
  }
  if (!settles) return std::nullopt;
  return MarkerPolicy::Pending{newest->seq, newest->written, newest->seq >= step, newest->code};
}

bool Transmitter::no_room(std::uint16_t code) {
  if (ledger_.has_room(code, connection(), false)) return false;
  stalled_ = true;
  return true;
}

IoStatus Transmitter::bring_in_step(const Goal& goal) {
  const Ledger::Seq step = ledger_.next_seq();
  MarkerPolicy::Wait wait;
  wait.until = marker_by_;
  auto unanswered_text = [](std::uint16_t code) {
    return IoError(IoErrorKind::TimedOut, fmt::format("Нет ответа на маркер (code={})", code));
  };
  std::optional<std::uint16_t> last_target;
  for (int turn = 0; turn < kTurnsPerStep; ++turn) {
    if (met(goal)) return {};
    // A marker's write found the connection gone and made a new one: nothing answered there
    // can confirm what went out on the old one.
    if (goal.kind == Goal::Kind::Confirmed && command_ && command_->connection != connection()) {
      return IoError(IoErrorKind::ConnectionReset, "Соединение сменилось до подтверждения");
    }
    const auto now = Clock::now();
    const auto waiting = pending(goal, step);
    const auto next = markers_.next(now, waiting, wait, ledger_.last_answer());
    std::uint16_t target = 0;
    switch (next.step) {
      case MarkerPolicy::Step::GiveUp: {
        if (next.stalled) {
          stalled_ = true;
          unanswered(now - ledger_.last_answer().value_or(began_));
        }
        // Given up before listening at all (its end had come): the marker it would have had.
        if (!last_target && waiting) last_target = waiting->code;
        if (!last_target) last_target = ledger_.marker_id(kMarkerCodes, connection());
        return unanswered_text(last_target.value_or(kMarkerCodes[0]));
      }
      case MarkerPolicy::Step::Listen:
        target = waiting->code;
        break;
      case MarkerPolicy::Step::Write: {
        const auto marker = ledger_.marker_id(kMarkerCodes, connection());
        if (!marker) {
          if (ledger_.full()) {
            stalled_ = true;
            return IoError(IoErrorKind::TimedOut, "Связь не восстановлена маркерами");
          }
          return IoError(IoErrorKind::TimedOut, "Нет ответа ни на один маркер");
        }
        auto frame = marker_encoder_.encode(*marker, {});
        if (!frame) return frame.error();
        if (auto written = write_request(*frame); !written) return written.error();
        ledger_.request_written(*marker, connection(), true, now);
        markers_.written(now, ledger_.last_answer());
        target = *marker;
        break;
      }
    }
    // Once answered, the request waited for settles everything written before it.
    last_target = target;
    const bool own = next.step == MarkerPolicy::Step::Write || (waiting && waiting->own);
    if (!marker_reply_) marker_reply_.emplace();
    marker_reply_->expect(target);
    // A marker just written is listened for as rule 2 says: until the wait's end at most.
    listen_until_ = next.step == MarkerPolicy::Step::Write ? wait.until : next.until;
    auto read = read_reply(*marker_reply_, Reading::Discard);
    listen_until_.reset();
    settle(*marker_reply_);
    if (marker_reply_->answered()) {
      log::debug(kDaemonLogTarget, "Marker {} answered, {} late frames read past", target,
                 marker_reply_->skipped().size());
      continue;  // a damaged answer leaves it owed: the next turn writes a fresh marker
    }
    if (!read && read.error().kind() != IoErrorKind::TimedOut) return read.error();
    // Cut short for its callers' sake, the wait says nothing of the flight controller.
    if (wait.until && Clock::now() >= *wait.until) continue;
    if (own) {
      wait.unanswered = true;
    } else if (waiting) {
      wait.waited_out = waiting->seq;
    }
  }
  return IoError(IoErrorKind::TimedOut, "Связь не восстановлена маркерами");
}

void Transmitter::settle(ReplyEnd& reply) {
  const auto now = Clock::now();
  std::vector<std::uint16_t> unexpected;
  for (const ReplyEnd::Behind& frame : reply.passed()) {
    const auto arrival = ledger_.arrived(frame.code, connection(), true, now);
    if (arrival == Ledger::Arrival::Answer) continue;
    unexpected.push_back(frame.code);
    if (frame.error) take_refusal(frame.code);
  }
  if (unexpected.size() != reply.skipped().size()) reply.expected_skipped(std::move(unexpected));
  if (reply.answered() && reply.expected()) {
    // A damaged frame answers nothing: its id cannot be trusted, and its whole copy may follow
    // (before the replies to later requests), so the request stays owed.
    if (reply.answer()->checksum_error) {
      ledger_.damaged(*reply.expected());
    } else {
      ledger_.arrived(*reply.expected(), connection(), true, now);
    }
  }
  settle_after(reply);
}

void Transmitter::settle_after(const ReplyEnd& reply) {
  const auto now = Clock::now();
  for (const ReplyEnd::Behind& frame : reply.after_answer()) {
    if (!frame.damaged) arrived(frame.code, frame.error, now);
  }
  // The bytes the exchange read went past whatever absorb() had begun; a frame begun after
  // the answer is ended by the next bytes absorbed.
  absorbed_.reset();
  absorbed_connection_ = connection();
  absorb(reply.unfinished());
}

void Transmitter::absorb(ByteView bytes) {
  const auto now = Clock::now();
  if (absorbed_connection_ != connection()) {
    absorbed_.reset();  // what a connection left behind began never ends on this one
    absorbed_connection_ = connection();
  }
  for (std::uint8_t b : bytes) {
    if (!absorbed_.feed(b, absorbed_frames_)) continue;
    const MSPMessage& frame = absorbed_frames_.back();
    if (!frame.checksum_error) arrived(frame.code, frame.is_error, now);
    absorbed_frames_.clear();
  }
}

void Transmitter::arrived(std::uint16_t code, bool error, Clock::time_point now) {
  const auto arrival = ledger_.arrived(code, connection(), true, now);
  if (error && arrival != Ledger::Arrival::Answer) take_refusal(code);
}

void Transmitter::forget_settled() {
  std::erase_if(unconfirmed_, [&](const Unconfirmed& u) {
    return u.connection != connection() || ledger_.confirmed(u.connection, u.seq);
  });
}

void Transmitter::take_refusal(std::uint16_t code) {
  // Replies come in the order of the requests: an error reply before the reply that confirms a
  // command is that command's own, if its id is the command's.
  forget_settled();
  std::vector<Ledger::Seq> commands;
  std::erase_if(unconfirmed_, [&](const Unconfirmed& u) {
    if (u.code != code) return false;
    commands.push_back(u.seq);
    return true;
  });
  for (Ledger::Seq seq : commands) {
    if (on_refusal_) on_refusal_(seq, commands.size() == 1);
  }
}

}  // namespace vek::msp
