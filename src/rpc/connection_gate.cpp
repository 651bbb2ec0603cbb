/*
 * Counts served and waiting connections per address and in total, and moves the oldest waiting one
 * into a place its address frees. arrived() checks only the address's bound, so callers must ask
 * accepting() first to keep the server's.
 */
#include "rpc/connection_gate.hpp"

#include <algorithm>

namespace vek::rpc {

bool ConnectionGate::arrived(Id id, const std::string& peer) {
  Peer& p = peers_[peer];
  peer_of_.emplace(id, peer);
  if (p.served < limits_.per_peer) {
    ++p.served;
    ++served_;
    return true;
  }
  p.waiting.push_back(id);
  ++waiting_;
  return false;
}

std::optional<ConnectionGate::Id> ConnectionGate::ended(Id id) {
  auto known = peer_of_.find(id);
  if (known == peer_of_.end()) return std::nullopt;
  auto it = peers_.find(known->second);
  peer_of_.erase(known);
  Peer& p = it->second;
  --p.served;
  --served_;
  std::optional<Id> next;
  // The place passes straight on, so the totals stay level: with one served and one waiting, the
  // end leaves one served and none waiting.
  if (!p.waiting.empty()) {
    next = p.waiting.front();
    p.waiting.pop_front();
    --waiting_;
    ++p.served;
    ++served_;
  } else if (p.served == 0) {
    peers_.erase(it);
  }
  return next;
}

void ConnectionGate::withdrawn(Id id) {
  auto known = peer_of_.find(id);
  if (known == peer_of_.end()) return;
  auto it = peers_.find(known->second);
  Peer& p = it->second;
  auto at = std::find(p.waiting.begin(), p.waiting.end(), id);
  if (at == p.waiting.end()) return;  // served: it ends through ended()
  peer_of_.erase(known);
  p.waiting.erase(at);
  --waiting_;
  if (p.served == 0 && p.waiting.empty()) peers_.erase(it);
}

}  // namespace vek::rpc
