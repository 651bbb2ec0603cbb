#pragma once
// Conversions between gRPC C++ types and ours, shared by the server and client cores only.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <optional>

#include "proto/wire.hpp"
#include "rpc/status.hpp"

namespace vek::rpc {

// gRPC's own receive limit: a little above ours, so that a message just over ours meets ours
// with its own text, while a far larger one is refused by gRPC before it is held whole.
inline constexpr int kCoreReceiveLimit = static_cast<int>(kMessageLimit) + 64 * 1024;

// gRPC stays initialised for the life of the process once a server has been made, so that the
// last server going away, on whichever thread, never waits on gRPC's own shut-down (which joins
// gRPC's threads, possibly the current one).
//
// The same holds for the completion queue that runs callback-API work, which gRPC C++ shares
// among its servers and callback-API channels and takes down, threads and all, when the last of
// them goes. The last one can go on one of that queue's own threads, which then polls a queue
// already destroyed and aborts. A channel made here, never destroyed, starts one callback call
// and so holds the queue for the life of the process. (The client core does not use that queue:
// see client.cpp.)
inline void keep_grpc_initialised() {
  static const bool initialised = [] {
    grpc_init();
    // Held by statics, so that a leak check sees them as in use, which they are.
    static auto* anchor = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:/nonexistent/vek-callback-queue-anchor",
                            grpc::InsecureChannelCredentials()));
    struct Holder {
      grpc::ClientContext context;
      grpc::ByteBuffer request;
      grpc::ByteBuffer reply;
    };
    // Lives as long as the channel: the call may end at any time.
    static auto* holder = new Holder;
    holder->context.set_deadline(std::chrono::system_clock::now());
    grpc::Slice nothing(std::string_view{}.data(), 0);
    holder->request = grpc::ByteBuffer(&nothing, 1);  // an empty message; a null one is refused
    grpc::GenericStub(*anchor).UnaryCall(&holder->context, "/vek.Anchor/Hold",
                                         grpc::StubOptions(), &holder->request, &holder->reply,
                                         [](grpc::Status) {});
    return true;
  }();
  (void)initialised;
}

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

inline std::optional<CallStatus> decode_received(const grpc::ByteBuffer& buffer,
                                             google::protobuf::Message& out) {
  std::vector<grpc::Slice> slices;
  std::string storage;
  return decode_checked(buffer.Length(), [&] { return flatten(buffer, slices, storage); }, out);
}

inline grpc::ByteBuffer make_byte_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline grpc::Status to_grpc(const CallStatus& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

inline CallStatus from_grpc(const grpc::Status& status) {
  return CallStatus{code_from_int(static_cast<int>(status.error_code())), status.error_message(),
                    std::nullopt};
}

}  // namespace vek::rpc
