#pragma once
// The HTTP server of every server of the system: HTTP/1.x and cleartext HTTP/2 (prior
// knowledge) on one listener, served by a small fixed set of threads, each running an event loop
// of its own; connections are dealt to the loops in turn, one strand per connection. What it
// serves is its site (site.hpp): the gateway's router, or a gRPC server's path table
// (rpc/server.cpp), which serves HTTP/2 alone and answers with trailers.
//
//   auto server = http::Server::start(options, router);   // error: the bind failure's text
//   ...                                                    // serving until destroyed
//   server->reset();                                       // closes every connection
//
// Server::bind then serve() splits the start: connections wait in the listener's backlog
// until serve() is called.
//
// Bounds that keep slow or idle peers from pinning the server: a client must open its protocol
// within handshake_timeout (its first bytes, and on HTTP/2 the preface and its SETTINGS); a
// request head must arrive within head_timeout (the first one counted from the accept) and a
// request body within body_timeout, both counted from their first byte whatever trickles in; a
// connection with nothing to do is closed after idle_timeout. A client is a connection: nothing
// is bound, shared or held per peer address (every local program has the same one). At most
// max_connections are open at once: at the bound, a newcomer is served at once and room is made
// by closing the connection that has done the least (to_make_room in share.hpp); one with a
// handler at work only when it has had no answer for a while, the one holding the most first;
// when every connection is at work recently, the newcomer is refused. A connection holds its
// descriptor and memory until it has closed, and those told to make room and still closing
// count too: at most a few more than max_connections are held, and past that newcomers wait in
// the listener's backlog until one has gone, so connections that come and go faster than the
// loops close them cannot pile up. Request bodies draw on room of their
// connection's own and then on a budget of bytes shared by all connections
// (ServerOptions::body_budget) as their bytes arrive: a body that does not fit waits, unread,
// rather than being refused. A connection that abandons requests before their answers (HTTP/2
// resets, connections closed under their requests) past its share is sent GOAWAY; an HTTP/2
// connection that leaves answers unread past its bound is closed (share.hpp). What decoding an
// HTTP/2 client's header blocks may cost is bounded per block and per turn of the event loop
// (header_decoding.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/site.hpp"
#include "http/share.hpp"
#include "util/result.hpp"

namespace vek::http {

struct ServerOptions {
  std::string address = "::1";  // an IP literal, no brackets
  std::uint16_t port = 50061;   // 0: an ephemeral port, see Server::port()
  int threads = 2;
  // Far beyond what any client that means to talk takes on loopback: a connection that never
  // opens its protocol holds a place for this long at most.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // 2 MiB within it is about 70 KB/s, far below any loopback client.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  int max_connections = 512;
  // Request body bytes held at once, read and not yet handed to a handler. Every connection has
  // room of its own for its first bytes (HTTP/2: of all its streams together), enough for any
  // command, which needs nothing of anyone else's. A body that goes past it claims the room for
  // the rest of it (its declared length, or the body limit) from the whole server's budget and,
  // on an HTTP/2 connection, from the connection's; until that is granted, first come first
  // served, the connection (HTTP/2: the stream) is not read, and the body time runs on. So a body
  // declared and not sent, or trickled in, holds no room that others need. The whole server's
  // bound covers 16 bodies of the largest size at once (a JSON command is tens of bytes); one
  // HTTP/2 connection's, 4 of them; the room of their own, 32 MiB at the connection bound.
  // Memory grows by about twice what is held under a flood of the largest bodies (the allocator
  // keeps some of what is freed), a small share of a companion computer's one gigabyte.
  std::size_t body_budget = 32 * 1024 * 1024;
  std::size_t connection_body_budget = 8 * 1024 * 1024;
  std::size_t connection_body_room = 64 * 1024;
  // Once a body has been granted room for its rest, the rest must come at this rate at least
  // (bytes a second, with a second's grace), or the body is given up as one past its body time:
  // a slow sender cannot hold room that others wait for. Far below any loopback client.
  std::size_t body_min_rate = 512 * 1024;
  // Whether the memory freed by a burst of requests goes back to the system once requests
  // stop (util::IdleTrim): for a server that is its process's main work.
  bool trim_when_idle = false;
  // Requests a connection abandons before their answer (HTTP/2 resets, connections closed under
  // their requests), and answers it leaves unread: see share.hpp.
  ShareLimits share;
  HoldLimits hold;
};

class Server {
 public:
  // Binds (SO_REUSEADDR on, SO_REUSEPORT off: a second server on the port fails) and serves.
  static util::Result<std::unique_ptr<Server>> start(const ServerOptions& options,
                                                     std::shared_ptr<const Site> site);
  // Binds only; serve() starts accepting.
  static util::Result<std::unique_ptr<Server>> bind(const ServerOptions& options,
                                                    std::shared_ptr<const Site> site);
  void serve();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::http
