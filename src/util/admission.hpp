#pragma once
// Which call gives way when a server holds as many calls as it may: the rule that keeps one
// program from holding a server by opening calls that wait.
//
// A holder is a client as Turns names it (util/turns.hpp): a connection, or one of the
// clients the gateway names on its channel. It holds every call of its own let in and not yet
// ended, under way or waiting. While fewer than `bound` calls are held, every call is let in.
// At the bound, the call refused is the newest call that may still give way (one not pinned)
// of the holder that holds the most, the newcomer counted in its own holder. So the newcomer
// takes the place of another holder's newest call only when that holder holds more than the
// newcomer's own would; among equals the newcomer's call is the newest, and it is refused
// (no client's call is refused for another's that holds as many). Among other holders equally
// big, the one whose newest call has been held longest gives way. So a holder never loses a
// call to one that holds more, and one holding many calls loses its newest first, whatever it
// did to get them.
//
// A call that runs on a thread of its own is pinned once it starts: it is never refused after
// that (the work is under way, and a thread would stop for nothing); a call that only waits
// (for a bus, a link, a registry) holds no thread, and may give way until it ends.
//
//   util::Admission<Call*> admission(2000);
//   auto let = admission.admit({connection, behalf}, call);
//   if (let.refused) refuse(*let.refused);           // the newcomer itself, or a call before it
//   if (let.ticket) ...                               // the newcomer is in; the ticket names it
//   admission.pin(ticket);                            // it now runs on a thread
//   admission.ended(ticket);                          // answered, or its client left
//
// No I/O, no lock, no clock: its holder serialises the calls.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "util/turns.hpp"

namespace vek::util {

template <class T>
class Admission {
 public:
  using Ticket = std::uint64_t;
  struct Let {
    std::optional<Ticket> ticket;  // the newcomer's, when it is let in
    std::optional<T> refused;      // the call that gives way: the newcomer's or an earlier one
  };

  explicit Admission(std::size_t bound) : bound_(bound) {}

  Let admit(const ClientId& client, T item) {
    const Key key{client.connection, client.behalf};
    Let let;
    if (held_ >= bound_) {
      auto* in_place_of = biggest_but(key);
      const std::size_t would_hold = holding(key) + 1;
      if (in_place_of == nullptr || std::get<0>(*in_place_of) <= would_hold) {
        let.refused.emplace(std::move(item));
        return let;
      }
      const Ticket newest = newest_of(*in_place_of);
      auto found = calls_.find(newest);
      let.refused.emplace(std::move(found->second.item));
      remove(found);
    }
    const Ticket ticket = ++tickets_;
    calls_.emplace(ticket, Call{key, std::move(item), false});
    change(key, [&](Holder& holder) {
      ++holder.count;
      holder.may_give_way.insert(ticket);
    });
    ++held_;
    let.ticket = ticket;
    return let;
  }

  // The call now runs on a thread: it never gives way from here on.
  void pin(Ticket ticket) {
    auto found = calls_.find(ticket);
    if (found == calls_.end() || found->second.pinned) return;
    found->second.pinned = true;
    change(found->second.key, [&](Holder& holder) { holder.may_give_way.erase(ticket); });
  }

  // The call ended; nothing when it is not held (it gave way already).
  void ended(Ticket ticket) {
    auto found = calls_.find(ticket);
    if (found != calls_.end()) remove(found);
  }

  std::size_t held() const { return held_; }
  std::size_t holding(const ClientId& client) const {
    return holding(Key{client.connection, client.behalf});
  }

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  struct Call {
    Key key;
    T item;
    bool pinned;
  };
  struct Holder {
    std::size_t count = 0;
    std::set<Ticket> may_give_way;
  };
  // Holders with a call that may give way: by calls held, then the longer their newest such
  // call has been held the higher.
  using Rank = std::tuple<std::size_t, Ticket, Key>;
  static Ticket newest_of(const Rank& rank) {
    return std::numeric_limits<Ticket>::max() - std::get<1>(rank);
  }

  std::size_t holding(const Key& key) const {
    auto found = holders_.find(key);
    return found == holders_.end() ? 0 : found->second.count;
  }

  // The holder that holds the most with a call that may give way, other than `key`.
  const Rank* biggest_but(const Key& key) const {
    for (auto it = ranks_.rbegin(); it != ranks_.rend(); ++it) {
      if (std::get<2>(*it) != key) return &*it;
    }
    return nullptr;
  }

  static std::optional<Rank> rank_of(const Key& key, const Holder& holder) {
    if (holder.may_give_way.empty()) return std::nullopt;
    return Rank{holder.count, std::numeric_limits<Ticket>::max() - *holder.may_give_way.rbegin(),
                key};
  }

  // Changes a holder, keeping its rank; forgets it once it holds nothing.
  template <class F>
  void change(const Key& key, F f) {
    Holder& holder = holders_[key];
    if (auto before = rank_of(key, holder)) ranks_.erase(*before);
    f(holder);
    if (auto after = rank_of(key, holder)) ranks_.insert(*after);
    if (holder.count == 0) holders_.erase(key);
  }

  void remove(typename std::unordered_map<Ticket, Call>::iterator found) {
    const Ticket ticket = found->first;
    const Key key = found->second.key;
    calls_.erase(found);
    change(key, [&](Holder& holder) {
      --holder.count;
      holder.may_give_way.erase(ticket);
    });
    --held_;
  }

  const std::size_t bound_;
  std::unordered_map<Ticket, Call> calls_;
  std::map<Key, Holder> holders_;
  std::set<Rank> ranks_;
  Ticket tickets_ = 0;
  std::size_t held_ = 0;
};

}  // namespace vek::util
