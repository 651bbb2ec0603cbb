/*
 * Admits calls up to a limit and, as calls end, passes each freed slot to the client at the front
 * of a ring. A client stands in ring_ once, exactly while it has a queue in queues_, and where_
 * maps each waiting ticket to its client, so the three change together.
 */
#include "gateway/call_turns.hpp"

#include <algorithm>

namespace vek::gateway {

CallTurns::Asked CallTurns::ask(Client client) {
  // While anyone waits, a newcomer queues even with a slot free.
  if (under_way_ < limit_ && where_.empty()) {
    ++under_way_;
    return {true, 0};
  }
  const Ticket ticket = next_++;
  auto [queue, fresh] = queues_.try_emplace(client);
  queue->second.push_back(ticket);
  if (fresh) ring_.push_back(client);
  where_.emplace(ticket, client);
  return {false, ticket};
}

std::optional<CallTurns::Ticket> CallTurns::ended() {
  if (under_way_ > 0) --under_way_;
  if (ring_.empty() || under_way_ >= limit_) return std::nullopt;
  const Client client = ring_.front();
  ring_.pop_front();
  auto queue = queues_.find(client);
  const Ticket ticket = queue->second.front();
  queue->second.pop_front();
  where_.erase(ticket);
  if (queue->second.empty()) {
    queues_.erase(queue);
  } else {
    ring_.push_back(client);  // its next call waits for its next turn
  }
  ++under_way_;
  return ticket;
}

bool CallTurns::withdraw(Ticket ticket) {
  auto at = where_.find(ticket);
  if (at == where_.end()) return false;
  auto queue = queues_.find(at->second);
  where_.erase(at);
  auto& tickets = queue->second;
  tickets.erase(std::find(tickets.begin(), tickets.end(), ticket));
  if (tickets.empty()) {
    // A client left in ring_ without a queue would break ended().
    ring_.erase(std::find(ring_.begin(), ring_.end(), queue->first));
    queues_.erase(queue);
  }
  return true;
}

}  // namespace vek::gateway
