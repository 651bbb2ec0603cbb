#pragma once
// Clients take turns: the one rule of every line in the system where calls wait for room
// (a server's admission, a channel's calls under way, the DXL bus, an upstream that serves
// one call at a time).
//
// A client is a connection (its number, unique among the server's open connections) and,
// within it, whom the call is for: the gateway carries many HTTP clients on one channel and
// names each by its own connection number (`behalf`; 0 for the connection itself).
// Connections take turns, and the clients of one connection take turns within its turns, so a
// connection that names many clients (or any it likes) never gets more turns than another.
//
// Items wait in their client's line, in the order they came. pop() hands out the first item
// of the client whose turn it is, when there is room: fewer than `under_way` calls under way
// in all and fewer than `per_client` of that client's; the item then counts as under way
// until ended(). A client served goes behind every client waiting, a client that starts
// waiting goes behind them too, but never behind the client served last: that one is never
// served twice in a row while another waits, even one that began waiting during its call. A
// client at its own limit has no turn until one of its calls ends, and then goes to the back.
//
//   util::Turns<Start> turns({.under_way = 400});
//   turns.push({connection, behalf}, start);             // a ticket, for withdraw()
//   while (auto next = turns.pop()) run(next->item);     // after every push and ended()
//   turns.ended(next->client);                          // a call under way ended
//   turns.withdraw(client, ticket);                      // a waiting call whose client left
//
// No I/O, no lock, no clock: its holder serialises the calls and runs what pop() hands out.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vek::util {

// Whom a call is for.
struct ClientId {
  std::uint64_t connection = 0;  // the server's number of the connection it came on
  std::uint64_t behalf = 0;      // whom the connection says it is for; 0: itself

  friend bool operator==(const ClientId&, const ClientId&) = default;
};

struct TurnLimits {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t under_way = kNone;   // calls under way at once, of all clients
  std::size_t per_client = kNone;  // calls under way at once of one client
};

template <class T>
class Turns {
 public:
  using Ticket = std::uint64_t;
  struct Next {
    ClientId client;
    T item;
  };

  explicit Turns(TurnLimits limits = {}) : limits_(limits) {}
  // The rings hold iterators into themselves: neither copied nor moved.
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Joins the end of the client's line; the ticket names the item to withdraw().
  Ticket push(const ClientId& client, T item) {
    Member& member = member_of(client);
    const Ticket ticket = ++tickets_;
    member.items.emplace_hint(member.items.end(), ticket, std::move(item));
    ++waiting_;
    place(connections_.at(client.connection), member);
    return ticket;
  }

  // The first item of the client whose turn it is, counted as under way; none when nobody
  // waits or there is no room.
  std::optional<Next> pop() {
    if (ring_.empty() || under_way_ >= limits_.under_way) return std::nullopt;
    if (ring_.size() > 1 && ring_.front() == last_) ring_.splice(ring_.end(), ring_, ring_.begin());
    Connection& connection = connections_.at(ring_.front());
    auto& members = connection.ring;
    if (members.size() > 1 && members.front() == connection.last) {
      members.splice(members.end(), members, members.begin());
    }
    Member& member = connection.members.at(members.front());
    auto first = member.items.begin();
    Next next{ClientId{connection.number, member.behalf}, std::move(first->second)};
    member.items.erase(first);
    --waiting_;
    ++under_way_;
    ++member.under_way;
    last_ = connection.number;
    connection.last = member.behalf;
    // Both go behind the others waiting, if they still may wait for a turn.
    unring(connection.ring, member.at);
    unring(ring_, connection.at);
    place(connection, member);
    return next;
  }

  // A call under way of `client` ended: another may start (pop() says which).
  void ended(const ClientId& client) {
    auto [connection, member] = find(client);
    if (member == nullptr || member->under_way == 0) return;
    --member->under_way;
    --under_way_;
    place(*connection, *member);
  }

  // Takes a waiting item out of its client's line unstarted; none when it is not waiting
  // (started already, or unknown).
  std::optional<T> withdraw(const ClientId& client, Ticket ticket) {
    auto [connection, member] = find(client);
    if (member == nullptr) return std::nullopt;
    auto found = member->items.find(ticket);
    if (found == member->items.end()) return std::nullopt;
    std::optional<T> item(std::move(found->second));
    member->items.erase(found);
    --waiting_;
    place(*connection, *member);
    return item;
  }

  // Takes out of the client's line the items `gone` says are no longer wanted, and returns
  // them: a client that keeps asking and giving up holds no more than its items still wanted,
  // whatever its turns.
  template <class Gone>
  std::vector<T> drop(const ClientId& client, Gone gone) {
    std::vector<T> dropped;
    auto [connection, member] = find(client);
    if (member == nullptr) return dropped;
    for (auto it = member->items.begin(); it != member->items.end();) {
      if (gone(std::as_const(it->second))) {
        dropped.push_back(std::move(it->second));
        it = member->items.erase(it);
        --waiting_;
      } else {
        ++it;
      }
    }
    place(*connection, *member);
    return dropped;
  }

  std::size_t waiting() const { return waiting_; }
  std::size_t under_way() const { return under_way_; }
  // Clients known: waiting, or with a call under way.
  std::size_t clients() const { return clients_; }

 private:
  using Ring = std::list<std::uint64_t>;
  struct Member {
    std::uint64_t behalf = 0;
    std::map<Ticket, T> items;  // by ticket: in the order they came
    std::size_t under_way = 0;
    std::optional<Ring::iterator> at;  // its place in its connection's ring
  };
  struct Connection {
    std::uint64_t number = 0;
    std::unordered_map<std::uint64_t, Member> members;
    Ring ring;  // the members that may have a turn; front: whose turn is next
    std::optional<std::uint64_t> last;  // the member served last
    std::optional<Ring::iterator> at;   // its place in ring_
  };

  Member& member_of(const ClientId& client) {
    auto [connection, fresh] = connections_.try_emplace(client.connection);
    if (fresh) connection->second.number = client.connection;
    auto [member, joined] = connection->second.members.try_emplace(client.behalf);
    if (joined) {
      member->second.behalf = client.behalf;
      ++clients_;
    }
    return member->second;
  }

  std::pair<Connection*, Member*> find(const ClientId& client) {
    auto connection = connections_.find(client.connection);
    if (connection == connections_.end()) return {nullptr, nullptr};
    auto member = connection->second.members.find(client.behalf);
    if (member == connection->second.members.end()) return {&connection->second, nullptr};
    return {&connection->second, &member->second};
  }

  static void unring(Ring& ring, std::optional<Ring::iterator>& at) {
    if (at) ring.erase(*at);
    at.reset();
  }

  // Puts the member (and its connection) in the rings when it may have a turn, at the back
  // if it was not there; takes it out when it may not; forgets what holds nothing.
  void place(Connection& connection, Member& member) {
    const bool may = !member.items.empty() && member.under_way < limits_.per_client;
    if (may && !member.at) member.at = connection.ring.insert(connection.ring.end(), member.behalf);
    if (!may) unring(connection.ring, member.at);
    const bool turns = !connection.ring.empty();
    if (turns && !connection.at) connection.at = ring_.insert(ring_.end(), connection.number);
    if (!turns) unring(ring_, connection.at);
    if (member.items.empty() && member.under_way == 0) {
      connection.members.erase(member.behalf);
      --clients_;
      if (connection.members.empty()) connections_.erase(connection.number);
    }
  }

  TurnLimits limits_;
  std::unordered_map<std::uint64_t, Connection> connections_;
  Ring ring_;  // the connections with a member that may have a turn; front: whose turn is next
  std::optional<std::uint64_t> last_;  // the connection served last
  Ticket tickets_ = 0;
  std::size_t waiting_ = 0;
  std::size_t under_way_ = 0;
  std::size_t clients_ = 0;
};

}  // namespace vek::util
