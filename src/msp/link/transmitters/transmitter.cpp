#include "msp/link/transmitters/transmitter.hpp"

#include <algorithm>
#include <iterator>

#include "msp/link/command.hpp"
#include "util/log.hpp"

namespace vek::msp {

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
  return tracked_request(*code, frame, reply);
}

IoStatus Transmitter::send(ByteView frame, const WriteClaim& claim) {
  if (resync_ == Resync::Marker) {
    stalled_ = false;
    read_waiting();
    forget_expired();
    // A command goes only to a flight controller that has answered everything asked of it on
    // this connection: one that is stalled would act on it whenever it resumes, long after.
    if (auto in_step = bring_in_step(std::nullopt); !in_step) return in_step;
  }
  if (claim && !claim()) return IoError(IoErrorKind::Other, "команда не отправлена");
  set_sequence_ = ++sequence_;
  return write(frame);
}

IoResult<Bytes> Transmitter::tracked_request(std::uint16_t code, ByteView frame, ReplyEnd& reply) {
  forget_expired();
  if (owed(code)) {
    if (auto freed = bring_in_step(code); !freed) return freed.error();
  }
  if (auto written = write_request(frame); !written) return written.error();
  remember(code);
  auto bytes = read_reply(reply, Reading::Keep);
  settle(reply);
  return bytes;
}

namespace {

// How long a damaged reply's whole copy is waited for before its id is free again.
constexpr std::chrono::milliseconds kDamagedHold{1500};

}  // namespace

bool Transmitter::blocks(const Owed& o, std::optional<std::uint16_t> code) const {
  if (code) return o.code == *code;
  // A command needs a flight controller that answers what it was asked: a damaged or an
  // extra frame shows that it does.
  if (o.owing != Owing::Reply) return false;
  return o.connection == connection() || ended(o.connection).has_value();
}

IoStatus Transmitter::bring_in_step(std::optional<std::uint16_t> code) {
  for (std::size_t tries = 0; tries <= std::size(kMarkerCodes); ++tries) {
    auto it = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) { return blocks(o, code); });
    const bool unproven = !code && !answering();
    if (it == owed_.end() && !unproven) return {};
    const Owed* blocking = it == owed_.end() ? nullptr : &*it;
    if (blocking && blocking->owing == Owing::Damaged) {
      // Its whole copy may come after later replies: no marker can tell when it has.
      return IoError(IoErrorKind::TimedOut,
                     fmt::format("Ответ на прежний запрос {} ещё может прийти", blocking->code));
    }
    if (blocking && blocking->connection != connection() && !ended(blocking->connection) &&
        !await_end(blocking->connection)) {
      // Its reply may still come on the connection given up on, or (one input behind TCP)
      // on this one at any time: no later request of the id can be told from it. (Once it
      // has come there, the next request finds the id free.)
      const auto code_owed = blocking->code;
      take_earlier_replies();
      return IoError(IoErrorKind::TimedOut,
                     fmt::format("Ответ на прежний запрос {} ещё может прийти", code_owed));
    }
    const auto marker = free_marker();
    if (!marker) {
      // Every marker is owed. Nothing else reads the replies that would free one: what has
      // arrived is read now, without waiting (a stalled peer costs no more than before).
      read_waiting();
      if (free_marker()) continue;
      stalled_ = true;
      if (marker_unanswered(++unanswered_)) unanswered_ = 0;
      return IoError(IoErrorKind::TimedOut, "Нет ответа ни на один маркер");
    }
    auto frame = marker_encoder_.encode(*marker, {});
    if (!frame) return frame.error();
    if (auto written = write_request(*frame); !written) return written.error();
    remember(*marker);
    if (!marker_reply_) marker_reply_.emplace();
    marker_reply_->expect(*marker);
    auto read = read_reply(*marker_reply_, Reading::Discard);
    settle(*marker_reply_);
    const auto& answer = marker_reply_->answer();
    if (answer && !answer->checksum_error) {
      log::debug(kDaemonLogTarget, "Marker {} answered, {} late frames read past", *marker,
                 marker_reply_->skipped().size());
      unanswered_ = 0;
      continue;
    }
    if (!read && read.error().kind() != IoErrorKind::TimedOut) return read.error();
    stalled_ = true;
    if (marker_unanswered(++unanswered_)) unanswered_ = 0;
    return IoError(IoErrorKind::TimedOut, fmt::format("Нет ответа на маркер (code={})", *marker));
  }
  return IoError(IoErrorKind::TimedOut, "Связь не восстановлена маркерами");
}

void Transmitter::remember(std::uint16_t code) {
  owed_.push_back({code, connection(), ++sequence_, Clock::now()});
}

bool Transmitter::resolved(std::uint16_t code) {
  auto it = std::find_if(owed_.begin(), owed_.end(),
                         [&](const Owed& o) { return o.code == code && o.owing != Owing::Extra; });
  // Nothing of ours: an unsolicited frame, or one more of an id already waiting for a marker.
  if (it == owed_.end()) return owed(code) != nullptr;
  if (it->owing == Owing::Damaged) {
    // The whole copy of a damaged reply: it came out of order, so it tells nothing of the rest.
    owed_.erase(it);
    return true;
  }
  const Owed answered = *it;
  if (answered.connection == connection()) replied(answered.sequence > set_sequence_);
  std::erase_if(owed_, [&](const Owed& o) {
    if (o.sequence == answered.sequence) return true;
    if (o.owing == Owing::Damaged) return false;  // its copy need not keep the order
    if (o.connection == answered.connection) return o.sequence <= answered.sequence;
    // Written on a connection that had ended before the answered request was written: the
    // flight controller took it (if at all) before that request, so its reply came first.
    const auto end = ended(o.connection);
    return end && *end < answered.written;
  });
  return true;
}

void Transmitter::settle(ReplyEnd& reply) {
  std::vector<std::uint16_t> unexpected;
  for (std::uint16_t code : reply.skipped()) {
    if (!resolved(code)) {
      unexpected.push_back(code);
      this->unexpected(code);
    }
  }
  if (unexpected.size() != reply.skipped().size()) reply.expected_skipped(std::move(unexpected));
  if (!reply.answered() || !reply.expected()) return;
  if (!reply.answer()->checksum_error) {
    resolved(*reply.expected());
    return;
  }
  // A damaged frame answers nothing: the whole reply may still follow, even after the replies
  // to later requests, so its id stays owed until that copy comes or its wait is over.
  auto own = std::find_if(owed_.rbegin(), owed_.rend(),
                          [&](const Owed& o) { return o.code == *reply.expected(); });
  if (own != owed_.rend()) {
    own->owing = Owing::Damaged;
    own->written = Clock::now();
  }
}

void Transmitter::absorb(ByteView bytes) {
  for (std::uint8_t b : bytes) {
    if (!absorbed_.feed(b, absorbed_frames_)) continue;
    const MSPMessage& frame = absorbed_frames_.back();
    if (!frame.checksum_error && !resolved(frame.code)) unexpected(frame.code);
    absorbed_frames_.clear();
  }
}

void Transmitter::take_earlier_replies() {
  for (const auto& [connection, code] : earlier_replies()) {
    const Owed* o = owed(code);
    if (o != nullptr && o->connection == connection) resolved(code);
  }
}

void Transmitter::unexpected(std::uint16_t code) {
  if (owed(code)) return;
  owed_.push_back({code, connection(), ++sequence_, Clock::now(), Owing::Extra});
}

void Transmitter::forget_expired() {
  take_earlier_replies();
  const auto now = Clock::now();
  std::erase_if(owed_, [&](const Owed& o) {
    if (o.owing == Owing::Damaged) return now - o.written > kDamagedHold;
    if (o.connection == connection()) return false;
    const auto end = ended(o.connection);
    return end && now - *end > owed_horizon();
  });
}

const Transmitter::Owed* Transmitter::owed(std::uint16_t code) const {
  auto it = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) { return o.code == code; });
  return it == owed_.end() ? nullptr : &*it;
}

std::optional<std::uint16_t> Transmitter::free_marker() const {
  for (std::uint16_t code : kMarkerCodes) {
    if (!owed(code)) return code;
  }
  return std::nullopt;
}

}  // namespace vek::msp
