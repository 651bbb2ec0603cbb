#pragma once
// Conversions between gRPC C++ types and ours, shared by the server and client cores only.

#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <optional>

#include "proto/wire.hpp"
#include "rpc/status.hpp"

namespace vek::rpc {

// gRPC's own receive limit, above ours so that ours, with its own text, is the one a peer meets.
inline constexpr int kCoreReceiveLimit = 64 * 1024 * 1024;

// The bytes of a message, without a copy when they sit in one slice. `slices` keeps them alive.
inline std::string_view flatten(const grpc::ByteBuffer& buffer, std::vector<grpc::Slice>& slices,
                                std::string& storage) {
  slices.clear();
  if (!buffer.Dump(&slices).ok() || slices.empty()) return {};
  auto view = [](const grpc::Slice& s) {
    return std::string_view(reinterpret_cast<const char*>(s.begin()), s.size());
  };
  if (slices.size() == 1) return view(slices.front());
  storage.clear();
  storage.reserve(buffer.Length());
  for (const auto& s : slices) storage.append(view(s));
  return storage;
}

// Decodes a received message into `out`; the status that ends the call when it is over the
// limit (OutOfRange) or does not decode (Internal).
inline std::optional<Status> decode_received(const grpc::ByteBuffer& buffer,
                                             google::protobuf::Message& out) {
  std::size_t length = buffer.Length();
  if (length > kMessageLimit) {
    return Status{Code::OutOfRange, too_large_text(length, kMessageLimit), std::nullopt};
  }
  std::vector<grpc::Slice> slices;
  std::string storage;
  auto decoded = proto::decode(flatten(buffer, slices, storage), out);
  if (!decoded.ok()) return Status{Code::Internal, decoded.error().text, std::nullopt};
  return std::nullopt;
}

inline grpc::ByteBuffer make_byte_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline grpc::Status to_grpc(const Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

inline Status from_grpc(const grpc::Status& status) {
  return Status{code_from_int(static_cast<int>(status.error_code())), status.error_message(),
                std::nullopt};
}

}  // namespace vek::rpc
