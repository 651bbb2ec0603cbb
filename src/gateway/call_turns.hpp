#pragma once
// How many calls the gateway has under way on one upstream channel, and whose call starts next.
//
// A channel carries a bounded number of calls at once (the upstream server's stream bound);
// calls beyond it would wait inside gRPC, first come first served, at several kilobytes each.
// So at most `limit` are handed to the channel; the others wait here, each behind its client's
// earlier ones, and a call that ends lets in the oldest waiting call of the next client in
// turn. A client with thousands of calls waiting (500 connections of 100 streams whose answers
// it never reads) then delays another client's call by one round over the clients waiting,
// not by all their calls.
//
//   CallTurns turns(400);
//   auto asked = turns.ask(client);            // start now, or wait with a ticket
//   if (asked.now) start(); else park(asked.ticket, start);
//   ...
//   if (auto next = turns.ended()) run(parked[*next]);   // a call under way ended
//   turns.withdraw(ticket);                    // a waiting call whose client went away
//
// The class does no I/O and takes no lock; its owner serialises the calls.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace vek::gateway {

class CallTurns {
 public:
  using Client = std::uint64_t;
  using Ticket = std::uint64_t;

  explicit CallTurns(std::size_t limit) : limit_(limit) {}

  struct Asked {
    bool now = false;  // counted as under way
    Ticket ticket = 0;  // when it waits
  };
  Asked ask(Client client);
  // A call under way ended; the ticket that starts now (counted as under way), if any.
  std::optional<Ticket> ended();
  // A waiting call went away; false when it was not waiting (already started, or unknown).
  bool withdraw(Ticket ticket);

  std::size_t under_way() const { return under_way_; }
  std::size_t waiting() const { return where_.size(); }

 private:
  std::size_t limit_;
  std::size_t under_way_ = 0;
  Ticket next_ = 1;
  std::unordered_map<Client, std::deque<Ticket>> queues_;  // only clients with calls waiting
  std::deque<Client> ring_;  // the clients of queues_, in turn
  std::unordered_map<Ticket, Client> where_;
};

}  // namespace vek::gateway
