#pragma once
// Which host names the gateway answers to. The gateway listens on the loopback only, but a
// foreign page whose name is made to resolve to the loopback (DNS rebinding) is the gateway's
// own origin in a browser's eyes; the name the request was sent to is what tells them apart.

#include <string_view>

namespace vek::http {

enum class LetterCase { Exact, Any };

// True for "localhost", "127.0.0.1" or "[::1]", optionally followed by ':' and a port of
// digits; nothing else (no user info, no trailing dot, no longer name). With LetterCase::Any,
// "LocalHost:8080" passes too, as host names are case-insensitive. This is the form of an
// origin's host.
bool is_loopback_authority(std::string_view authority, LetterCase letters = LetterCase::Any);

// Whether a Host header or :authority names the loopback: is_loopback_authority, or "::1"
// without its brackets, optionally followed by ':' and a port, as some clients write it. A DNS
// name holds no colon, so no page of a foreign name can be sent under that form either.
bool is_loopback_host(std::string_view host);

}  // namespace vek::http
