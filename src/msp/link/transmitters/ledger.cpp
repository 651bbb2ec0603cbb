#include "msp/link/transmitters/ledger.hpp"

#include <algorithm>
#include <iterator>

namespace vek::msp {

Ledger::Seq Ledger::request_written(std::uint16_t code, std::uint64_t connection, bool marker) {
  owed_.push_back({code, connection, ++seq_, false, false, marker});
  bound();
  return seq_;
}

Ledger::Seq Ledger::command_written(std::uint64_t /*connection*/) { return ++seq_; }

Ledger::Arrival Ledger::arrived(std::uint16_t code, std::uint64_t connection, bool current,
                                Clock::time_point now) {
  const Owed* own = find(code);
  if (!current) {
    // A connection left behind answers only what was asked on it.
    if (own == nullptr || own->extra || own->connection != connection) return Arrival::Ignored;
    settle(*own, now);
    return Arrival::Answer;
  }
  if (own != nullptr && !own->extra) {
    settle(*own, now);
    return Arrival::Answer;
  }
  // One more of an id already waiting for a later reply changes nothing.
  if (own == nullptr) {
    owed_.push_back({code, connection, ++seq_, false, true});
    bound();
  }
  return Arrival::Unexpected;
}

void Ledger::damaged(std::uint16_t code) {
  auto it = std::find_if(owed_.begin(), owed_.end(),
                         [&](const Owed& o) { return o.code == code && !o.extra && !o.damaged; });
  if (it != owed_.end()) it->damaged = true;
}

void Ledger::left(std::uint64_t connection) {
  if (std::any_of(left_.begin(), left_.end(), [&](const auto& l) { return l.first == connection; })) {
    return;
  }
  left_.emplace_back(connection, seq_);
}

const Ledger::Owed* Ledger::blocker(std::uint16_t code) const { return find(code); }

const Ledger::Owed* Ledger::newest_request(std::uint64_t connection) const {
  auto it = std::find_if(owed_.rbegin(), owed_.rend(), [&](const Owed& o) {
    return o.connection == connection && !o.damaged && !o.extra;
  });
  return it == owed_.rend() ? nullptr : &*it;
}

bool Ledger::confirmed(std::uint64_t connection, Seq command) const {
  auto it = std::find_if(answered_.begin(), answered_.end(),
                         [&](const auto& a) { return a.first == connection; });
  return it != answered_.end() && it->second > command;
}

bool Ledger::answered_on(std::uint64_t connection) const {
  return std::any_of(answered_.begin(), answered_.end(),
                     [&](const auto& a) { return a.first == connection; });
}

std::optional<std::uint16_t> Ledger::marker_id(std::span<const std::uint16_t> candidates) const {
  std::optional<std::uint16_t> best;
  Seq best_oldest = 0;
  for (std::uint16_t code : candidates) {
    const Owed* oldest = find(code);
    if (oldest == nullptr) return code;
    if (std::any_of(owed_.begin(), owed_.end(), [&](const Owed& o) { return o.code == code && o.extra; })) {
      continue;
    }
    if (!best || oldest->seq > best_oldest) {
      best = code;
      best_oldest = oldest->seq;
    }
  }
  return best;
}

const Ledger::Owed* Ledger::find(std::uint16_t code) const {
  auto it = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) { return o.code == code; });
  return it == owed_.end() ? nullptr : &*it;
}

void Ledger::settle(const Owed& answered, Clock::time_point now) {
  const Owed a = answered;  // the entry itself goes below
  auto left_before = [&](std::uint64_t connection) {
    auto it = std::find_if(left_.begin(), left_.end(),
                           [&](const auto& l) { return l.first == connection; });
    return it != left_.end() && it->second < a.seq;
  };
  std::erase_if(owed_, [&](const Owed& o) {
    if (o.connection == a.connection) return o.seq <= a.seq;
    return left_before(o.connection);
  });
  auto mark = std::find_if(answered_.begin(), answered_.end(),
                           [&](const auto& x) { return x.first == a.connection; });
  if (mark == answered_.end()) {
    answered_.emplace_back(a.connection, a.seq);
  } else {
    mark->second = std::max(mark->second, a.seq);
  }
  // A connection left behind with nothing owed on it is of no more interest.
  std::erase_if(left_, [&](const auto& l) {
    return std::none_of(owed_.begin(), owed_.end(), [&](const Owed& o) { return o.connection == l.first; });
  });
  if (answered_.size() > 16) answered_.erase(answered_.begin());  // the oldest connections'
  last_answer_ = now;
}

void Ledger::bound() {
  while (owed_.size() > kCapacity) {
    auto extra = std::find_if(owed_.begin(), owed_.end(), [](const Owed& o) { return o.extra; });
    if (extra != owed_.end()) {
      owed_.erase(extra);
      continue;
    }
    // The newest marker of an id that has an older one owed too.
    auto repeat = std::find_if(owed_.rbegin(), owed_.rend(), [&](const Owed& o) {
      return o.marker && find(o.code) != &o;
    });
    if (repeat == owed_.rend()) return;  // requests of distinct ids: few, and all kept
    owed_.erase(std::next(repeat).base());
  }
}

}  // namespace vek::msp
