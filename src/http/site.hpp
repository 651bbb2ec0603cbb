#pragma once
// What a server serves: a site decides from a request's head alone what happens to it, and
// puts its own last touch on every answer. The gateway's Router is one site; the gRPC servers'
// path table (rpc/server.cpp) is another. Route code sees no transport types here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/cors.hpp"
#include "http/message.hpp"
#include "http/responder.hpp"

namespace vek::http {

enum class BodyRule {
  None,  // the body is not read; the handler gets an empty body
  Json,  // JSON content type required (else 415), body read whole up to kBodyLimit (else 413)
  Raw,   // any content, read whole up to the route's body_limit (HTTP/2 only)
};

// Takes a request's body in while it arrives, one per request (the site's plan makes it): a
// body of any length can be read through it, as what it has done with goes from the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // New bytes have been appended to `body`. The reader erases from its front what it is done
  // with, so that `body` holds only what it still needs (the route's body_limit bounds that, not
  // the whole body). An answer ends the request at once; the rest of the body is dropped unread.
  virtual std::optional<Response> take(std::string& body) = 0;
};

struct Route {
  Method method = Method::Get;  // GET or POST
  std::string path;
  BodyRule body = BodyRule::None;
  Handler handler;
  // For BodyRule::Raw; 0: kBodyLimit. With a reader, what the body may hold at once.
  std::size_t body_limit = 0;
};

// What to do with a request whose head has arrived.
struct Plan {
  const Route* route = nullptr;  // the handler to run, or null when `early` is the answer
  Response early;                // the answer without a handler
  // For a BodyRule::Raw route (so HTTP/2 only): reads its body as it comes; the handler gets it
  // in its request.
  std::shared_ptr<BodyReader> reader = {};
  // For such a route, by when the request is answered: one whose handler has not started by then
  // (its body is not whole) is answered `late`, and the rest of its body dropped.
  std::optional<std::chrono::steady_clock::time_point> deadline = {};
  Response late = {};
};

class Site {
 public:
  virtual ~Site() = default;
  virtual Plan plan(const Request& head) const = 0;
  // What every answer of the site gets before it is written.
  virtual void finish(const CorsContext& cors, Response& response) const = 0;
  // The answer to a body longer than its route reads.
  virtual Response too_large() const = 0;
  // Whether HTTP/1 connections are served; when not, they are closed unanswered.
  virtual bool serves_http1() const { return true; }
};

}  // namespace vek::http
