/*
 * Keeps account of replies still owed by the peer, so that a late one is not taken for a later
 * request's. Requests, commands and unexpected replies draw their place from one counter, seq_,
 * shared by all connections. An arriving reply finds its entry by id, and settle then drops what
 * was owed up to that place, on the same connection or on one left earlier. The answered places
 * are kept per connection, which lets confirmed tell whether a command was passed. The link's
 * writes and arrivals must be reported in the order they happen.
 */
#include "msp/link/transmitters/ledger.hpp"

#include <algorithm>
#include <utility>

namespace vek::msp {

Ledger::Seq Ledger::request_written(std::uint16_t code, std::uint64_t connection, bool marker,
                                    Clock::time_point at) {
  ++seq_;
  if (marker) {
    // A joined marker adds a reply to the existing entry instead of a new entry. Markers written
    // at 5, 7 and 9 become one entry with first 5, seq 9 and three replies.
    if (Owed* joined = joinable(code, connection)) {
      ++joined->replies;
      joined->seq = seq_;
      joined->written = at;
      return seq_;
    }
  }
  owed_.push_back({.code = code, .connection = connection, .seq = seq_, .marker = marker,
                   .first = seq_, .written = at});
  return seq_;
}

Ledger::Seq Ledger::command_written(std::uint64_t /*connection*/) { return ++seq_; }

Ledger::Arrival Ledger::arrived(std::uint16_t code, std::uint64_t connection, bool current,
                                Clock::time_point now) {
  Owed* own = find(code);
  if (!current) {
    // A connection left behind answers only what was asked on it.
    if (own == nullptr || own->extra || own->connection != connection) return Arrival::Ignored;
    settle(*own, now);
    return Arrival::Answer;
  }
  // The entry may belong to an earlier connection, as a peer can answer on the newest one. settle
  // goes by the connection the request was written on, not the one the reply came in on.
  if (own != nullptr && !own->extra) {
    settle(*own, now);
    return Arrival::Answer;
  }
  // One more of an id already waiting for a later reply changes nothing.
  if (own != nullptr || strayed(code)) return Arrival::Unexpected;
  // The stray reply takes a place of its own, so only an answer to something written later clears
  // it: a stray at 8 outlasts the answer to 7 and goes with the answer to 9.
  ++seq_;
  if (count(true) < kCapacity) {
    owed_.push_back({.code = code, .connection = connection, .seq = seq_, .extra = true,
                     .first = seq_, .written = now});
  } else {
    // Once kCapacity strays have entries, further ids share one connection and one place, those of
    // the newest. They are all released together, when that newest place is settled.
    if (!spill_) spill_ = std::make_unique<Spill>();
    spill_->ids.set(code);
    spill_->connection = connection;
    spill_->seq = seq_;
  }
  return Arrival::Unexpected;
}

// The entry stays owed and still blocks its id, but newest_request passes over it and no further
// marker joins it.
void Ledger::damaged(std::uint16_t code) {
  auto it = std::find_if(owed_.begin(), owed_.end(),
                         [&](const Owed& o) { return o.code == code && !o.extra && !o.damaged; });
  if (it != owed_.end()) it->damaged = true;
}

void Ledger::left(std::uint64_t connection) {
  // Only the first departure counts; a repeated call must not move the recorded place forward.
  if (std::any_of(left_.begin(), left_.end(), [&](const auto& l) { return l.first == connection; })) {
    return;
  }
  left_.emplace_back(connection, seq_);
}

bool Ledger::has_room(std::uint16_t code, std::uint64_t connection, bool marker) const {
  // A marker that can join an entry needs no new one, so it fits even when the ledger is full.
  return count(false) < kCapacity || (marker && joinable(code, connection) != nullptr);
}

bool Ledger::full() const { return count(false) >= kCapacity; }

std::size_t Ledger::count(bool extra) const {
  return static_cast<std::size_t>(
      std::count_if(owed_.begin(), owed_.end(), [&](const Owed& o) { return o.extra == extra; }));
}

std::optional<Ledger::Owed> Ledger::blocker(std::uint16_t code) const {
  if (const Owed* own = find(code)) return *own;
  if (!strayed(code)) return std::nullopt;
  // Spilled ids have no entry to copy, so one is built from the place they share.
  Owed stray;
  stray.code = code;
  stray.connection = spill_->connection;
  stray.seq = spill_->seq;
  stray.extra = true;
  stray.first = spill_->seq;
  return stray;
}

const Ledger::Owed* Ledger::newest_request(std::uint64_t connection) const {
  const Owed* newest = nullptr;
  for (const Owed& o : owed_) {
    if (o.connection != connection || o.damaged || o.extra) continue;
    if (newest == nullptr || o.seq > newest->seq) newest = &o;
  }
  return newest;
}

bool Ledger::confirmed(std::uint64_t connection, Seq command) const {
  auto it = std::find_if(answered_.begin(), answered_.end(),
                         [&](const auto& a) { return a.first == connection; });
  // Strictly greater, since the answer must be to a request written after the command: command 5
  // is confirmed by the answer to request 6.
  return it != answered_.end() && it->second > command;
}

bool Ledger::answered_on(std::uint64_t connection) const {
  return std::any_of(answered_.begin(), answered_.end(),
                     [&](const auto& a) { return a.first == connection; });
}

// A free id wins while there is room, even if it stands later among the candidates. Otherwise the
// choice is the id whose oldest owed reply is the most recent, because its next reply settles the
// most: between first places 4 and 9 it takes 9.
std::optional<std::uint16_t> Ledger::marker_id(std::span<const std::uint16_t> candidates,
                                               std::uint64_t connection) const {
  const bool room = !full();
  std::optional<std::uint16_t> best;
  Seq best_oldest = 0;
  for (std::uint16_t code : candidates) {
    if (strayed(code)) continue;
    const Owed* oldest = find(code);
    if (oldest == nullptr && room) return code;
    if (oldest == nullptr || oldest->extra) continue;
    // When full, an id is usable only if the marker can join an entry.
    if (!room && joinable(code, connection) == nullptr) continue;
    if (!best || oldest->first > best_oldest) {
      best = code;
      best_oldest = oldest->first;
    }
  }
  return best;
}

const Ledger::Owed* Ledger::find(std::uint16_t code) const {
  // Entries stay in the order they were added, so the earliest one of an id is found.
  auto it = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) { return o.code == code; });
  return it == owed_.end() ? nullptr : &*it;
}

Ledger::Owed* Ledger::find(std::uint16_t code) {
  return const_cast<Owed*>(std::as_const(*this).find(code));
}

const Ledger::Owed* Ledger::joinable(std::uint16_t code, std::uint64_t connection) const {
  auto it = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) {
    return o.code == code && o.connection == connection && o.marker && !o.damaged && !o.extra;
  });
  return it == owed_.end() ? nullptr : &*it;
}

Ledger::Owed* Ledger::joinable(std::uint16_t code, std::uint64_t connection) {
  return const_cast<Owed*>(std::as_const(*this).joinable(code, connection));
}

bool Ledger::strayed(std::uint16_t code) const { return spill_ && spill_->ids.test(code); }

bool Ledger::settles(std::uint64_t answered, Seq seq, std::uint64_t owed_connection,
                     Seq owed_seq) const {
  if (owed_connection == answered) return owed_seq <= seq;
  auto it = std::find_if(left_.begin(), left_.end(),
                         [&](const auto& l) { return l.first == owed_connection; });
  // All that was written on the left connection lies at or before its recorded place. Left at 12,
  // it is settled by an answer to 13 elsewhere but not by one to 12.
  return it != left_.end() && it->second < seq;
}

void Ledger::settle(Owed& answered, Clock::time_point now) {
  // Copied first, because the erase below may remove or move the entry that answered refers to.
  const std::uint64_t connection = answered.connection;
  // A reply of an id with several markers owed is the oldest one's: it settles up to there.
  const Seq upto = answered.first;
  if (answered.replies > 1) {
    --answered.replies;
    // The places of middle markers are not kept, so first stays at the oldest until one reply
    // remains. With markers at 5, 7 and 9, the three replies settle up to 5, 5 and 9.
    if (answered.replies == 1) answered.first = answered.seq;
  }
  // The entry with markers left has a seq past `upto`, so it stays.
  std::erase_if(owed_,
                [&](const Owed& o) { return settles(connection, upto, o.connection, o.seq); });
  if (spill_ && settles(connection, upto, spill_->connection, spill_->seq)) spill_.reset();
  auto mark = std::find_if(answered_.begin(), answered_.end(),
                           [&](const auto& x) { return x.first == connection; });
  if (mark == answered_.end()) {
    answered_.emplace_back(connection, upto);
  } else {
    // An answer to an older request can come after a newer one's, and the mark must not go back.
    mark->second = std::max(mark->second, upto);
  }
  // A connection left behind with nothing owed on it is of no more interest.
  std::erase_if(left_, [&](const auto& l) {
    return std::none_of(owed_.begin(), owed_.end(),
                        [&](const Owed& o) { return o.connection == l.first; }) &&
           !(spill_ && spill_->connection == l.first);
  });
  if (answered_.size() > 16) answered_.erase(answered_.begin());  // the oldest connections'
  last_answer_ = now;
}

}  // namespace vek::msp
