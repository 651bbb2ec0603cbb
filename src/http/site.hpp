#pragma once
// What a server serves: a site decides from a request's head alone what happens to it, and
// puts its own last touch on every answer. The gateway's Router is one site; the gRPC servers'
// path table (rpc/server.cpp) is another. Route code sees no transport types here.

#include <cstddef>
#include <functional>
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

// Looks at a body while it arrives, before it is whole: an answer ends the request at once and
// the rest of the body is dropped unread. `scanned` is the route's own mark within the body
// (0 at first), so that each call need only look at what is new.
using BodyCheck = std::function<std::optional<Response>(std::string_view body, std::size_t& scanned)>;

struct Route {
  Method method = Method::Get;  // GET or POST
  std::string path;
  BodyRule body = BodyRule::None;
  Handler handler;
  std::size_t body_limit = 0;  // for BodyRule::Raw; 0: kBodyLimit
  BodyCheck check = {};        // for BodyRule::Raw, when the route wants one
};

// What to do with a request whose head has arrived.
struct Plan {
  const Route* route = nullptr;  // the handler to run, or null when `early` is the answer
  Response early;                // the answer without a handler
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
