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
#include "http/site.hpp"

namespace vek::http {

// The same rows with `prefix` put before each path.
std::vector<Route> nest(std::string_view prefix, std::vector<Route> routes);

// The gateway's site: Host check, CORS, and early answers 404, 405, 415 and OPTIONS.
class Router final : public Site {
 public:
  explicit Router(std::vector<Route> routes);

  using Plan = http::Plan;
  Plan plan(const Request& head) const override;
  void finish(const CorsContext& cors, Response& response) const override;
  Response too_large() const override;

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
