#pragma once
// gRPC's unary protocol as the servers speak it, without I/O: how a request's body splits into
// length-prefixed messages, the deadline a "grpc-timeout" names, and every answer's HTTP form
// (the reply with its trailers, a status as a trailers-only answer, the unknown path's).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "rpc/status.hpp"

namespace vek::rpc::unary {

// The messages of a body so far, judged as they arrive: a bad compressed flag, then an announced
// length over kMessageLimit, is a failure as soon as its 5-byte prefix is in. `scanned` is where
// the next prefix starts (0 at first); it moves past every message that has come whole.
std::optional<CallStatus> check_arrived(std::string_view body, std::size_t& scanned);

// A whole body: its messages in order, or the first failure (prefixes as above; a body that
// ends inside a prefix or a message: Internal "Unexpected EOF decoding stream.").
struct Split {
  std::vector<std::string_view> messages;
  std::optional<CallStatus> failure;
};
Split split(std::string_view body);

// The deadline a "grpc-timeout" value gives, counted from now; none when it does not parse: a
// unit letter (H M S m u n) after at most eight characters, an optional '+' and at least one
// digit.
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value);

// Unimplemented with "grpc-accept-encoding: identity": a "grpc-encoding" other than identity.
CallStatus compression_refused(std::string_view encoding);

// "grpc-message"'s form of a status text: percent-encoded byte by byte where gRPC requires it.
std::string percent_encode(std::string_view text);

// The answers. A reply: its message after a 5-byte prefix with the flag 0, then trailers with
// grpc-status 0. A status: one header block, content-type first, then `extra`, grpc-status and,
// for a text, grpc-message. A path naming no method: grpc-status 12 and content-type when it lies
// under a served service (`in_service`), else content-type first.
http::Response reply(std::string_view encoded);
http::Response status(const CallStatus& status, std::vector<http::Header> extra = {});
http::Response unknown_path(bool in_service);

}  // namespace vek::rpc::unary
