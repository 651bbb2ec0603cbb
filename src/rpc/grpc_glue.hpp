#pragma once
// What the client core needs of gRPC beyond its C interface: its receive limit and the check of
// a received message.

#include <cstddef>
#include <optional>

#include "proto/wire.hpp"
#include "rpc/status.hpp"

namespace vek::rpc {

// gRPC's own receive limit: a little above ours, so that a message just over ours meets ours
// with its own text, while a far larger one is refused by gRPC before it is held whole.
inline constexpr int kCoreReceiveLimit = static_cast<int>(kMessageLimit) + 64 * 1024;

// Decodes a received message of `length` bytes into `out`; the status that ends the call when
// it is over the limit (OutOfRange), checked before `bytes()` gathers it, or does not decode
// (Internal).
template <class Bytes>
std::optional<CallStatus> decode_checked(std::size_t length, Bytes bytes,
                                         google::protobuf::Message& out) {
  if (length > kMessageLimit) {
    return make_status(Code::OutOfRange, too_large_text(length, kMessageLimit));
  }
  auto decoded = proto::decode(bytes(), out);
  if (!decoded.ok()) return internal(decoded.error().text);
  return std::nullopt;
}

}  // namespace vek::rpc
