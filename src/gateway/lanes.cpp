/*
 * Lets one call per client through and parks the rest. A lane in lanes_ marks its client as busy:
 * enter() opens one or queues in it, and run() starts calls until one stays upstream, whose exit
 * feeds next() back into run(). The mutex is not held while a start runs, so a start may call back
 * in here.
 */
#include "gateway/lanes.hpp"

#include <utility>

namespace vek::gateway {

std::uint64_t ClientLanes::ticket() {
  std::lock_guard lock(mutex_);
  return ++tickets_;
}

void ClientLanes::enter(const std::string& client, std::uint64_t ticket, Start start) {
  {
    std::lock_guard lock(mutex_);
    // Finding and opening the lane is one step under the lock, so of two threads entering for an
    // idle client only one runs its call at once.
    auto [lane, opened] = lanes_.try_emplace(client);
    if (!opened) {
      lane->second.waiting.emplace(ticket, std::move(start));
      return;
    }
  }
  run(client, std::move(start));
}

bool ClientLanes::withdraw(const std::string& client, std::uint64_t ticket) {
  Start dropped;  // destroyed unlocked: it holds the request's responder
  std::lock_guard lock(mutex_);
  auto lane = lanes_.find(client);
  if (lane == lanes_.end()) return false;
  auto found = lane->second.waiting.find(ticket);
  if (found == lane->second.waiting.end()) return false;
  dropped = std::move(found->second);
  lane->second.waiting.erase(found);
  return true;
}

// Starts calls of the client until one is upstream or none is left: a call whose request has
// gone is passed over in this loop, never by nesting.
void ClientLanes::run(const std::string& client, Start start) {
  while (start) {
    Exit exit = [weak = weak_from_this(), client] {
      if (auto lanes = weak.lock()) lanes->run(client, lanes->next(client));
    };
    // After false the loop itself moves on, so such a start must not run its exit as well: the
    // lane would advance twice.
    if (std::exchange(start, nullptr)(std::move(exit))) return;
    start = next(client);
  }
}

ClientLanes::Start ClientLanes::next(const std::string& client) {
  std::lock_guard lock(mutex_);
  auto lane = lanes_.find(client);
  if (lane == lanes_.end()) return nullptr;
  auto& waiting = lane->second.waiting;
  // Checked and closed under one lock: a concurrent enter() has either queued its call already or
  // opens a new lane.
  if (waiting.empty()) {
    lanes_.erase(lane);
    return nullptr;
  }
  Start start = std::move(waiting.begin()->second);
  waiting.erase(waiting.begin());
  return start;
}

std::size_t ClientLanes::clients() const {
  std::lock_guard lock(mutex_);
  return lanes_.size();
}

std::size_t ClientLanes::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [client, lane] : lanes_) count += lane.waiting.size();
  return count;
}

}  // namespace vek::gateway
