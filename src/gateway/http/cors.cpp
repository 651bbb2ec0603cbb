/*
 * Lets pages served from the local machine read the gateway's answers and gives other origins no
 * permission. The verdict is taken from the request's origin header and travels in a CorsContext
 * until apply_cors writes it on the response.
 */
#include "gateway/http/cors.hpp"

#include <algorithm>
#include <array>

namespace vek::gateway::http {
namespace {

constexpr std::array<std::string_view, 3> kLocalOrigins = {
    "http://localhost", "http://127.0.0.1", "http://[::1]"};

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

bool is_port(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_local_origin(std::string_view origin) {
  for (std::string_view host : kLocalOrigins) {
    if (!origin.starts_with(host)) continue;
    std::string_view rest = origin.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() == ':' && is_port(rest.substr(1))) return true;
  }
  return false;
}

CorsContext cors_context(const Request& request) {
  CorsContext context;
  if (const std::string* origin = request.header("origin"); origin && is_local_origin(*origin)) {
    context.allowed_origin = *origin;
  }
  return context;
}

Response preflight_response() {
  Response response{200, {}, {}};
  response.add_header("access-control-allow-methods", "GET,POST");
  response.add_header("access-control-allow-headers", "content-type");
  response.add_header("access-control-max-age", "3600");
  return response;
}

void apply_cors(const CorsContext& context, Response& response) {
  // Appended, never replacing a route's own vary values.
  response.add_header("vary", std::string(kVary));
  // Echoes the one origin that asked. Vary is added even without an allowed origin, so a cache
  // does not reuse that answer for another origin.
  if (context.allowed_origin) response.set_header("access-control-allow-origin", *context.allowed_origin);
}

}  // namespace vek::gateway::http
