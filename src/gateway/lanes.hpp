#pragma once
// Calls to an upstream that serves one call at a time (the DXL bus), one HTTP client's after
// another: each client has at most one call upstream, and the rest of its calls wait here in
// order. The upstream's line, and the room on the gateway's one connection to it, then hold one
// call per client, so a client with thousands of calls in flight never queues another client's
// call behind them on that connection; the upstream takes the clients in turn.
//
//   auto lanes = std::make_shared<ClientLanes>();
//   auto ticket = lanes->ticket();
//   responder.on_cancel([=] { lanes->withdraw(peer, ticket); });
//   lanes->enter(peer, ticket, [](ClientLanes::Exit exit) {
//     if (gone) return false;           // nothing started: the client's next call is tried
//     start the call; exit() once it has ended;
//     return true;
//   });

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vek::gateway {

class ClientLanes : public std::enable_shared_from_this<ClientLanes> {
 public:
  // Ends a client's call upstream, once: its next waiting call starts, on this thread.
  using Exit = std::function<void()>;
  // Starts a call: true when a call is now upstream and `exit` will run once it ends; false
  // when nothing was started (its request has gone).
  using Start = std::function<bool(Exit exit)>;

  // A number for a call to enter with; withdraw() takes it.
  std::uint64_t ticket();
  // Starts `start` now, on this thread, when `client` has no call upstream; otherwise it
  // waits behind the client's earlier calls.
  void enter(const std::string& client, std::uint64_t ticket, Start start);
  // A waiting call whose request has gone is dropped unstarted: true. False for one not
  // waiting (started already, or never entered).
  bool withdraw(const std::string& client, std::uint64_t ticket);

  // Clients with a call upstream, and calls waiting behind them.
  std::size_t clients() const;
  std::size_t waiting() const;

 private:
  void run(const std::string& client, Start start);
  // The client's next waiting call, or none (its lane then closes).
  Start next(const std::string& client);

  struct Lane {
    std::map<std::uint64_t, Start> waiting;  // by ticket: in the order they entered
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Lane> lanes_;  // the clients with a call upstream
  std::uint64_t tickets_ = 0;
};

}  // namespace vek::gateway
