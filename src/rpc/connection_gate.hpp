#pragma once
// Which connections a server serves at once: at most `per_server` of them, and at most
// `per_peer` from one address. The rules only, without I/O; rpc::Listener applies them.
//
// While `per_server` are served, nothing more is accepted: further connections wait in the
// listen queue, where they cost the process nothing. A connection accepted from an address that
// already has `per_peer` served waits, accepted but not served, until one of that address's
// connections ends; at most `waiting` do so at once, and accepting stops while they are that
// many. A waiting connection is served before any later one of its address.
//
//   ConnectionGate gate(limits);
//   if (gate.accepting()) { accept; if (gate.arrived(id, peer)) serve(id); else park(id); }
//   ... a served connection ends: if (auto next = gate.ended(id)) serve(*next);
//   ... a parked one's peer goes: gate.withdrawn(id);

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace vek::rpc {

struct ConnectionLimits {
  std::size_t per_server = 64;
  std::size_t per_peer = 64;
  std::size_t waiting = 64;
};

class ConnectionGate {
 public:
  using Id = std::uint64_t;

  explicit ConnectionGate(ConnectionLimits limits) : limits_(limits) {}

  // Whether another connection may be taken from the listen queue.
  bool accepting() const {
    return served_ < limits_.per_server && waiting_ < limits_.waiting;
  }

  // Connection `id` from `peer` (its address) was accepted: true when it is served now, false
  // when it waits for its peer's turn.
  bool arrived(Id id, const std::string& peer);

  // Served connection `id` ended: the waiting connection served in its place, if any.
  std::optional<Id> ended(Id id);

  // Waiting connection `id` went before it was served.
  void withdrawn(Id id);

  std::size_t served() const { return served_; }
  std::size_t waiting() const { return waiting_; }

 private:
  struct Peer {
    std::size_t served = 0;
    std::deque<Id> waiting;
  };

  const ConnectionLimits limits_;
  std::unordered_map<std::string, Peer> peers_;  // only peers with a connection
  std::unordered_map<Id, std::string> peer_of_;   // every connection known, served or waiting
  std::size_t served_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace vek::rpc
