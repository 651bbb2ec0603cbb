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

}  // namespace

IoResult<Bytes> Transmitter::exchange(ByteView frame, ReplyEnd& reply) {
  if (auto written = write_request(frame); !written) return written.error();
  return read_reply(reply, Reading::Keep);
}

IoResult<Bytes> Transmitter::request(ByteView frame, ReplyEnd& reply) {
  if (resync_ == Resync::None) return exchange(frame, reply);
  stalled_ = false;
  read_waiting();
  auto code = reply.expected();
  if (!code) code = request_code(frame);
  if (!code) return exchange(frame, reply);  // any frame answers it: nothing to keep apart
  if (auto free = bring_in_step({Goal::Kind::Free, *code}); !free) return free.error();
  if (auto written = write_request(frame); !written) return written.error();
  ledger_.request_written(*code, connection());
  auto bytes = read_reply(reply, Reading::Keep);
  settle(reply);
  return bytes;
}

IoStatus Transmitter::send(ByteView frame, const WriteClaim& claim) {
  const IoError refused(IoErrorKind::Other, "команда не отправлена");
  if (resync_ == Resync::Marker) {
    stalled_ = false;
    if (auto ready = ready_for_command(); !ready) return ready;
    if (claim && !claim(false)) return refused;
    read_waiting();
    if (auto answering = bring_in_step({Goal::Kind::Answering}); !answering) return answering;
  }
  if (claim && !claim(true)) return refused;
  if (auto written = write(frame); !written) return written;
  if (resync_ == Resync::Marker) command_ = Command{connection(), ledger_.command_written(connection())};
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
      return ledger_.blocker(goal.code) == nullptr;
    case Goal::Kind::Answering: {
      // On this connection: a new one may lead to a flight controller still starting.
      const auto last = ledger_.last_answer();
      return last && Clock::now() - *last <= kAnsweredWithin && ledger_.answered_on(connection());
    }
    case Goal::Kind::Confirmed:
      return ledger_.confirmed(connection(), goal.command);
  }
  return false;
}

IoStatus Transmitter::bring_in_step(const Goal& goal) {
  const Ledger::Seq step = ledger_.next_seq();
  for (int turn = 0; turn < kTurnsPerStep; ++turn) {
    if (met(goal)) return {};
    // A marker written by this step and still owed is waited for; otherwise a fresh one goes.
    // Once answered, it settles everything written before it.
    const Ledger::Owed* waiting = ledger_.newest_request(connection());
    std::uint16_t target = 0;
    if (waiting != nullptr && waiting->seq >= step) {
      target = waiting->code;
    } else {
      const auto marker = ledger_.marker_id(kMarkerCodes);
      if (!marker) return IoError(IoErrorKind::TimedOut, "Нет ответа ни на один маркер");
      auto frame = marker_encoder_.encode(*marker, {});
      if (!frame) return frame.error();
      if (auto written = write_request(*frame); !written) return written.error();
      ledger_.request_written(*marker, connection(), true);
      target = *marker;
    }
    if (!marker_reply_) marker_reply_.emplace();
    marker_reply_->expect(target);
    auto read = read_reply(*marker_reply_, Reading::Discard);
    settle(*marker_reply_);
    if (marker_reply_->answered()) {
      log::debug(kDaemonLogTarget, "Marker {} answered, {} late frames read past", target,
                 marker_reply_->skipped().size());
      continue;  // a damaged answer leaves it owed: the next turn writes a fresh marker
    }
    if (!read && read.error().kind() != IoErrorKind::TimedOut) return read.error();
    // Cut short for its callers' sake, the wait says nothing of the flight controller.
    if (marker_by_ && Clock::now() >= *marker_by_) {
      return IoError(IoErrorKind::TimedOut, fmt::format("Нет ответа на маркер (code={})", target));
    }
    stalled_ = true;
    unanswered(Clock::now() - ledger_.last_answer().value_or(began_));
    return IoError(IoErrorKind::TimedOut, fmt::format("Нет ответа на маркер (code={})", target));
  }
  return IoError(IoErrorKind::TimedOut, "Связь не восстановлена маркерами");
}

void Transmitter::settle(ReplyEnd& reply) {
  const auto now = Clock::now();
  std::vector<std::uint16_t> unexpected;
  for (std::uint16_t code : reply.skipped()) {
    if (ledger_.arrived(code, connection(), true, now) != Ledger::Arrival::Answer) {
      unexpected.push_back(code);
    }
  }
  if (unexpected.size() != reply.skipped().size()) reply.expected_skipped(std::move(unexpected));
  if (!reply.answered() || !reply.expected()) return;
  // A damaged frame answers nothing: its id cannot be trusted, and its whole copy may follow
  // (before the replies to later requests), so the request stays owed.
  if (reply.answer()->checksum_error) {
    ledger_.damaged(*reply.expected());
    return;
  }
  ledger_.arrived(*reply.expected(), connection(), true, now);
}

void Transmitter::absorb(ByteView bytes) {
  const auto now = Clock::now();
  for (std::uint8_t b : bytes) {
    if (!absorbed_.feed(b, absorbed_frames_)) continue;
    const MSPMessage& frame = absorbed_frames_.back();
    if (!frame.checksum_error) (void)ledger_.arrived(frame.code, connection(), true, now);
    absorbed_frames_.clear();
  }
}

}  // namespace vek::msp
