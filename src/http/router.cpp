#include "http/router.hpp"

#include <utility>

#include "http/body.hpp"
#include "http/host.hpp"
#include "util/log.hpp"

namespace vek::http {

std::vector<Route> nest(std::string_view prefix, std::vector<Route> routes) {
  for (Route& route : routes) route.path = std::string(prefix) + route.path;
  return routes;
}

Router::Router(std::vector<Route> routes) {
  for (Route& route : routes) {
    Entry& entry = table_[route.path];
    std::string_view names = route.method == Method::Get ? "GET,HEAD" : method_name(route.method);
    if (entry.allow.find(method_name(route.method)) == std::string::npos) {
      if (!entry.allow.empty()) entry.allow += ',';
      entry.allow += names;
    }
    entry.routes.push_back(std::move(route));
  }
}

const Route* Router::find(const Entry& entry, Method method) const {
  for (const Route& route : entry.routes) {
    if (route.method == method) return &route;
  }
  return nullptr;
}

namespace {

// Every name the request was sent to must be the loopback's; a request that names none
// (HTTP/1.0) is served.
bool names_only_loopback(const Request& head) {
  if (head.authority && !is_loopback_host(*head.authority)) return false;
  for (const Header& header : head.headers) {
    if (header.name == "host" && !is_loopback_host(header.value)) return false;
  }
  return true;
}

}  // namespace

Router::Plan Router::plan(const Request& head) const {
  // Before anything else, preflights included: a page of a foreign name rebound to the
  // loopback must get nothing from any route.
  if (!names_only_loopback(head)) return {nullptr, refusal(403)};
  auto it = table_.find(head.path);
  if (head.method == Method::Options) {
    // Every preflight is the layer's own, on any path; a known path also lists its methods.
    Response answer = preflight_response();
    if (it != table_.end()) answer.set_header("allow", it->second.allow);
    return {nullptr, std::move(answer)};
  }
  if (it == table_.end()) return {nullptr, Response{404, {}, {}}};
  const Entry& entry = it->second;
  const Route* route = find(entry, head.method);
  if (!route && head.method == Method::Head) route = find(entry, Method::Get);
  if (!route) {
    Response answer{405, {}, {}};
    answer.set_header("allow", entry.allow);
    return {nullptr, std::move(answer)};
  }
  if (route->body == BodyRule::Json) {
    const std::string* type = head.header("content-type");
    if (!type || !is_json_content_type(*type)) return {nullptr, unsupported_media_type()};
  }
  return {route, {}};
}

void Router::finish(const CorsContext& cors, Response& response) const {
  finish_response(cors, response);
}

Response Router::too_large() const { return payload_too_large(); }

Response refusal(int status) {
  log::trace("vek_api_gateway::http", "rejecting request");
  return Response{status, {}, {}};
}

void finish_response(const CorsContext& cors, Response& response) {
  apply_cors(cors, response);
  if (!response.header("content-length")) {
    response.add_header("content-length", std::to_string(response.body.size()));
  }
}

}  // namespace vek::http
