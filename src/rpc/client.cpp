#include "rpc/client.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "proto/wire.hpp"
#include "rpc/grpc_glue.hpp"

namespace vek::rpc {
namespace {

constexpr int kCoreReceiveLimit = 64 * 1024 * 1024;
// How often a wait for the channel's state looks at the stop token.
constexpr auto kStatePoll = std::chrono::milliseconds(50);

enum class Readiness { Ready, Failed, Stopped };

// Waits until the channel is connected or has failed to connect. A channel that is idle is
// asked to connect first.
Readiness wait_ready(grpc::Channel& channel, const std::stop_token& stop) {
  grpc_connectivity_state state = channel.GetState(true);
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY: return Readiness::Ready;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN: return Readiness::Failed;
      default: break;
    }
    if (stop.stop_requested()) return Readiness::Stopped;
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + kStatePoll);
    state = channel.GetState(true);
  }
}

// One call as a bidirectional stream, so that the reply stream can be read to its end and a
// missing message told apart from gRPC's own unary handling.
class UnaryCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  UnaryCall(google::protobuf::Message& reply, const std::string& request) : reply_(reply) {
    outgoing_ = make_byte_buffer(request);
  }

  void start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    StartWriteLast(&outgoing_, grpc::WriteOptions());
    StartRead(&incoming_);
    StartCall();
  }

  Status wait(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!done_cv_.wait(lock, stop, [this] { return done_; })) {
      context_.TryCancel();
      done_cv_.wait(lock, [this] { return done_; });
    }
    return std::move(result_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the reply stream has ended; OnDone follows
    if (!got_message_ && !failure_) {
      std::size_t length = incoming_.Length();
      if (length > kMessageLimit) {
        failure_ = Status{Code::OutOfRange, too_large_text(length, kMessageLimit), std::nullopt};
        context_.TryCancel();
        return;
      }
      std::vector<grpc::Slice> slices;
      std::string storage;
      auto decoded = proto::decode(flatten(incoming_, slices, storage), reply_);
      if (!decoded.ok()) {
        failure_ = Status{Code::Internal, decoded.error().text, std::nullopt};
        context_.TryCancel();
        return;
      }
      got_message_ = true;
    }
    incoming_.Clear();
    StartRead(&incoming_);
  }

  void OnDone(const grpc::Status& status) override {
    Status result;
    if (failure_) {
      result = std::move(*failure_);
    } else if (!status.ok()) {
      result = from_grpc(status);
    } else if (!got_message_) {
      result = Status{Code::Internal, "Missing response message.", std::nullopt};
    }
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    done_ = true;
    done_cv_.notify_all();
  }

 private:
  google::protobuf::Message& reply_;
  grpc::ClientContext context_;
  grpc::ByteBuffer outgoing_;
  grpc::ByteBuffer incoming_;
  bool got_message_ = false;  // touched only by the reactor's callbacks, one at a time
  std::optional<Status> failure_;
  std::mutex mutex_;
  std::condition_variable_any done_cv_;
  bool done_ = false;
  Status result_;
};

}  // namespace

std::shared_ptr<grpc::Channel> Client::make_channel(const std::string& target,
                                                    const ChannelArgs& extra) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(kCoreReceiveLimit);
  args.SetMaxSendMessageSize(-1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  for (const auto& [name, value] : extra) args.SetInt(name, value);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

Client::Client(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

util::Result<Client> Client::connect(const core::SocketAddr& address, std::stop_token stop) {
  return connect(address.grpc_target(), std::move(stop));
}

util::Result<Client> Client::connect(const std::string& target, std::stop_token stop) {
  auto channel = make_channel(target);
  if (wait_ready(*channel, stop) != Readiness::Ready) return util::make_error("transport error");
  return Client(std::move(channel));
}

Status Client::call(std::string_view path, const google::protobuf::Message& request,
                    google::protobuf::Message& reply, std::stop_token stop) const {
  switch (wait_ready(*channel_, stop)) {
    case Readiness::Ready: break;
    case Readiness::Failed:
      return Status{Code::Unknown, "Service was not ready: transport error", std::nullopt};
    case Readiness::Stopped: return Status{Code::Cancelled, "Cancelled", std::nullopt};
  }
  UnaryCall call(reply, proto::encode(request));
  call.start(channel_, std::string(path));
  return call.wait(stop);
}

}  // namespace vek::rpc
