/*
 * Decides from the Origin header whether a page may read the answer, and later writes that into
 * the response. The context keeps its own copy of the origin, so it stays valid once the request
 * is moved into a handler.
 */
#include "http/cors.hpp"

#include "http/host.hpp"

namespace vek::http {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

bool is_local_origin(std::string_view origin) {
  // Browsers write origins in lower case, so the match is exact.
  constexpr std::string_view kScheme = "http://";
  return origin.starts_with(kScheme) &&
         is_loopback_authority(origin.substr(kScheme.size()), LetterCase::Exact);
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

// Vary goes out even without an allowed origin, so that caches do not reuse that answer for an
// origin that is allowed.
void apply_cors(const CorsContext& context, Response& response) {
  // Appended, never replacing a route's own vary values.
  response.add_header("vary", std::string(kVary));
  if (context.allowed_origin) response.set_header("access-control-allow-origin", *context.allowed_origin);
}

}  // namespace vek::http
