#pragma once
// The route table: rows of (method, path, body rule, handler), matched byte for byte on the
// undecoded path without its query. The router decides from a request's head alone what
// happens next, so that refusals come before any body byte is read.
//
//   std::vector<http::Route> rows = http::nest("/vek-api/gateway/msp", {
//       {http::Method::Get, "/imu", http::BodyRule::None, imu_handler},
//       {http::Method::Post, "/cmd/reboot", http::BodyRule::Json, reboot_handler},
//   });
//   auto router = std::make_shared<const http::Router>(std::move(rows));

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/cors.hpp"
#include "http/message.hpp"
#include "http/responder.hpp"

namespace vek::http {

enum class BodyRule {
  None,  // the body is not read; the handler gets an empty body
  Json,  // JSON content type required (else 415), body read whole up to kBodyLimit (else 413)
};

struct Route {
  Method method = Method::Get;  // GET or POST
  std::string path;
  BodyRule body = BodyRule::None;
  Handler handler;
};

// The same rows with `prefix` put before each path.
std::vector<Route> nest(std::string_view prefix, std::vector<Route> routes);

class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // What to do with a request whose head has arrived.
  struct Plan {
    const Route* route = nullptr;  // the handler to run, or null when `early` is the answer
    Response early;                // the answer without a handler (404, 405, 415, OPTIONS)
  };
  Plan plan(const Request& head) const;

 private:
  struct Entry {
    std::vector<Route> routes;
    std::string allow;
  };
  const Route* find(const Entry& entry, Method method) const;
  std::map<std::string, Entry, std::less<>> table_;
};

// A request refused before any handler, with an empty body: 403 for a name that is not the
// loopback's, or a head that is not served (400, 414, 431, 501). Writes the trace record
// that every refusal gets.
Response refusal(int status);

// What every answer of a routed request gets before it is written: the cross-origin headers
// and content-length. For HEAD the protocol layer then leaves the body out.
void finish_response(const CorsContext& cors, Response& response);

}  // namespace vek::http
