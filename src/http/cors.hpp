#pragma once
// The cross-origin layer: browsers on pages served from this computer's loopback interface
// may call the routes; other origins are still answered, only without the permission header.

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace vek::http {

// True for exactly "http://localhost", "http://127.0.0.1" or "http://[::1]", each optionally
// followed by ':' and a port of digits. Anything longer ("http://localhost.attacker.example",
// "http://localhost:80@evil.example") is refused, so no page on the internet can drive the
// drone through the user's browser.
bool is_local_origin(std::string_view origin);

// What the layer needs of a request once its body and handler have taken the rest.
struct CorsContext {
  std::optional<std::string> allowed_origin;  // the Origin value when it is allowed
};

CorsContext cors_context(const Request& request);

// The preflight answer to any OPTIONS request; apply_cors adds the rest of the layer's headers.
Response preflight_response();

// Adds the layer's headers to an answer that came back from a route or the router.
void apply_cors(const CorsContext& context, Response& response);

}  // namespace vek::http
