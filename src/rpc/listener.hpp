#pragma once
// A server's listening socket, accepted from by a thread of its own within the bounds of a
// ConnectionGate, so that connections beyond them wait in the listen queue before anything of
// the process is spent on them. Each connection served is handed over (its descriptor, which the
// receiver then owns); the listener sees its end through a duplicate descriptor of its own:
// whoever serves a connection shuts its socket down before closing it (gRPC does), and the
// socket, shut down both ways or reset, reports a hang-up on every descriptor of it. The
// duplicate is closed then, so the socket goes with the receiver's close.
//
//   auto listener = Listener::open("[::1]:50060", limits);   // "Address already in use (os error 98)"
//   if (!listener.ok()) return ...;
//   listener.value()->start([&](int fd) { hand fd to the transport; });
//   ...
//   listener.value().reset();  // stops accepting and joins; served connections are not touched
//
// Sockets: SO_REUSEADDR on, SO_REUSEPORT off (a second listener on a taken port fails to bind);
// accepted sockets are non-blocking, close-on-exec, with TCP_NODELAY.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rpc/connection_gate.hpp"
#include "util/result.hpp"

namespace vek::rpc {

class Listener {
 public:
  // Binds `address` ("[::1]:50060" or "127.0.0.1:50060"; port 0 picks a free port) and
  // listens; nothing is accepted before start(). The error is the operating system's reason
  // ("Address already in use (os error 98)"), or "transport error" for an address that is not
  // one of these forms.
  static util::Result<std::unique_ptr<Listener>> open(const std::string& address,
                                                      ConnectionLimits limits);

  // Stops accepting and joins the thread, then closes the listening socket (connections still
  // in its queue are refused) and the connections waiting; those handed over are the
  // receiver's.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Accepts from now on, handing each connection served to `serve`, on the listener's thread.
  // Called once; an error when the thread cannot start.
  util::Status start(std::function<void(int fd)> serve);

  // Connections served and not ended, and accepted ones waiting; as of the thread's last pass.
  std::size_t served() const { return served_now_.load(); }
  std::size_t waiting() const { return waiting_now_.load(); }

 private:
  // A connection accepted and not ended: `watch` is the listener's own descriptor of it;
  // `handoff` the one to hand over, until it is (-1 after).
  struct Held {
    ConnectionGate::Id id;
    int watch;
    int handoff;
    std::chrono::steady_clock::time_point rest_until;  // an error report seen: not polled till then
  };

  Listener(int listening, int wake, int port, ConnectionLimits limits);
  void run(const std::stop_token& stop);
  void accept_some(std::chrono::steady_clock::time_point now);
  void serve(Held& held);

  const int listening_;
  const int wake_;  // an eventfd: the stop request
  const int port_;
  ConnectionGate gate_;
  std::vector<Held> held_;
  ConnectionGate::Id next_id_ = 1;
  std::chrono::steady_clock::time_point accept_rest_until_{};
  std::function<void(int)> serve_;
  std::atomic<std::size_t> served_now_{0};
  std::atomic<std::size_t> waiting_now_{0};
  std::jthread thread_;  // last: joined before anything above goes
};

}  // namespace vek::rpc
