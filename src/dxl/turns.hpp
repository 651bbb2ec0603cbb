#pragma once
// Whose call takes the DXL bus next. Clients take it in turn, one transaction each, so a
// client with thousands of calls waiting holds another client's call for at most one
// transaction per client waiting ahead of it, never for its whole queue.
//
// A client is a connection and, within it, whom the connection's call is for: the gateway
// carries many HTTP clients on one channel and names each in its calls. Connections take
// turns, and the clients named on one connection take turns within that connection's turns,
// so a connection that names many clients (or any it likes) never gets more of the bus than
// any other connection. A client that starts waiting goes behind every client waiting, but
// never behind the one served last; its own calls keep their order.
//
//   ClientTurns<Waiter> line;
//   line.push({"ipv6:[::1]:40100", ""}, std::move(waiter));
//   while (auto next = line.pop()) { ... }
//
// Plain data, no I/O and no lock: its holder locks.

#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vek::dxl {

struct BusClient {
  std::string connection;  // the call's connection (its peer, "ipv6:[::1]:40100")
  std::string behalf;      // whom the connection's call is for, as it says; "" for itself

  friend bool operator==(const BusClient&, const BusClient&) = default;
};

template <class T>
class ClientTurns {
 public:
  ClientTurns() = default;
  // The rings hold iterators into themselves: neither copied nor moved.
  ClientTurns(const ClientTurns&) = delete;
  ClientTurns& operator=(const ClientTurns&) = delete;

  void push(const BusClient& client, T item) {
    push(client, std::move(item), [](const T&) { return false; });
  }

  // The same, first taking out of the client's queue the calls `gone` says are no longer
  // wanted, and returning them: a client that keeps asking and giving up holds no more than
  // its calls still wanted, whatever its turns.
  template <class Gone>
  std::vector<T> push(const BusClient& client, T item, Gone gone) {
    std::vector<T> dropped;
    auto found = index_.find(client.connection);
    if (found == index_.end()) {
      ring_.push_back(Connection{client.connection, {}, {}, std::nullopt});
      found = index_.emplace(client.connection, std::prev(ring_.end())).first;
    }
    Connection& connection = *found->second;
    auto member = connection.index.find(client.behalf);
    if (member == connection.index.end()) {
      connection.members.push_back(Member{client.behalf, {}});
      member = connection.index.emplace(client.behalf, std::prev(connection.members.end())).first;
    }
    auto& items = member->second->items;
    for (auto it = items.begin(); it != items.end();) {
      if (gone(*it)) {
        dropped.push_back(std::move(*it));
        it = items.erase(it);
        --size_;
      } else {
        ++it;
      }
    }
    items.push_back(std::move(item));
    ++size_;
    return dropped;
  }

  // The first call of the client whose turn it is; that client then goes behind the others of
  // its connection, and its connection behind the other connections. The client served last
  // never goes twice in a row while another waits, even one that began waiting during its call.
  std::optional<T> pop() {
    if (ring_.empty()) return std::nullopt;
    if (ring_.size() > 1 && ring_.front().name == last_) {
      ring_.splice(ring_.end(), ring_, ring_.begin());
    }
    auto connection = ring_.begin();
    auto& members = connection->members;
    if (members.size() > 1 && members.front().behalf == connection->last) {
      members.splice(members.end(), members, members.begin());
    }
    auto member = members.begin();
    T item = std::move(member->items.front());
    member->items.pop_front();
    --size_;
    last_ = connection->name;
    connection->last = member->behalf;
    if (member->items.empty()) {
      connection->index.erase(member->behalf);
      members.erase(member);
    } else {
      members.splice(members.end(), members, member);
    }
    if (members.empty()) {
      index_.erase(connection->name);
      ring_.erase(connection);
    } else {
      ring_.splice(ring_.end(), ring_, connection);
    }
    return item;
  }

  bool empty() const { return ring_.empty(); }
  std::size_t size() const { return size_; }
  // Connections with calls waiting.
  std::size_t connections() const { return ring_.size(); }

 private:
  struct Member {
    std::string behalf;
    std::deque<T> items;
  };
  using Members = std::list<Member>;
  struct Connection {
    std::string name;
    Members members;  // front: whose turn is next within the connection
    std::unordered_map<std::string, typename Members::iterator> index;
    std::optional<std::string> last;  // the member served last
  };
  using Ring = std::list<Connection>;

  Ring ring_;  // front: whose turn is next
  std::optional<std::string> last_;  // the connection served last
  std::unordered_map<std::string, typename Ring::iterator> index_;
  std::size_t size_ = 0;
};

}  // namespace vek::dxl
