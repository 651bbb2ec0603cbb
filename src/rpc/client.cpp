#include "rpc/client.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "proto/wire.hpp"
#include "rpc/grpc_glue.hpp"
#include "util/log.hpp"

namespace vek::rpc {
namespace {

constexpr std::string_view kTarget = "vek_api_core::rpc";

// How often a wait for the channel's state looks at the stop token.
constexpr auto kStatePoll = std::chrono::milliseconds(50);

enum class Readiness { Ready, Failed, Waiting };

Readiness classify(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_READY: return Readiness::Ready;
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
    case GRPC_CHANNEL_SHUTDOWN: return Readiness::Failed;
    default: return Readiness::Waiting;  // idle (asked to connect) or connecting
  }
}

CallStatus not_ready() {
  return make_status(Code::Unknown, "Service was not ready: transport error");
}

}  // namespace

// One call, in both forms. First the readiness check: a channel that is not ready yet is
// looked at again from gRPC alarm callbacks, so no thread ever blocks on it. Then the call
// itself, as a server-streaming call: the request, its end and the initial metadata go in one
// batch with the first read posted before the start, and the reply is read to its end. The
// first message is the reply and later ones are read and dropped, so a peer that sends several
// is answered too: gRPC holds the status back until every message has been read. The reply is
// received as raw bytes, so that a reply with no message stays apart from one with an empty
// message.
//
// Ownership, in one place: `self_` keeps the call alive from start() until `done` has run;
// handles hold only weak references, and cancel() takes a strong one just for its own duration.
// The callbacks of one call never overlap: alarms follow one another, and the reactor's
// callbacks come only after the last alarm.
class CallHandle::Call final : public grpc::ClientReadReactor<grpc::ByteBuffer> {
 public:
  Call(std::shared_ptr<grpc::Channel> channel, std::string path, const std::string& request,
       google::protobuf::Message& reply, std::unique_ptr<google::protobuf::Message> owned,
       Client::Done done)
      : channel_(std::move(channel)),
        path_(std::move(path)),
        outgoing_(make_byte_buffer(request)),
        reply_(reply),
        owned_(std::move(owned)),
        done_(std::move(done)) {}

  static void start(const std::shared_ptr<Call>& call) {
    call->self_ = call;
    if (classify(call->channel_->GetState(true)) == Readiness::Ready) {
      call->phase_ = Phase::Calling;
      call->start_call();
    } else {
      call->check_later(std::chrono::system_clock::now());  // so `done` runs on a gRPC thread
    }
  }

  // Never waits: a call that is connecting sees the mark at its next look at the channel, a call
  // under way is cancelled through its context.
  void cancel() {
    std::unique_lock lock(mutex_);
    if (cancelled_ || phase_ == Phase::Finished) return;
    cancelled_ = true;
    if (phase_ == Phase::Calling) {
      lock.unlock();
      context_.TryCancel();  // also before the call exists: the context cancels it at creation
    }
  }

  // The first message is the reply; later ones are read and dropped.
  void OnReadDone(bool ok) override {
    if (!ok) return;  // the reply stream has ended; OnDone follows
    if (!got_message_ && !failure_) {
      decode();
      if (failure_) {
        context_.TryCancel();
        return;
      }
    }
    incoming_.Clear();
    StartRead(&incoming_);
  }

  void OnDone(const grpc::Status& status) override { conclude(status); }

 private:
  void decode() {
    failure_ = decode_received(incoming_, reply_);
    got_message_ = !failure_;
  }

  // A message that does not decode wins over the status, as it ends the call when it is read; a
  // non-OK status wins over a message that decodes.
  void conclude(const grpc::Status& status) {
    if (failure_) return finish(std::move(*failure_));
    if (!status.ok()) return finish(from_grpc(status));
    if (!got_message_) return finish(internal("Missing response message."));
    finish(CallStatus{});
  }

  enum class Phase { Waiting, Calling, Finished };

  void check_later(std::chrono::system_clock::time_point when) {
    // A fresh alarm each time: replacing the one whose callback is running is safe, gRPC holds
    // its own reference to it until the callback returns.
    alarm_ = std::make_unique<grpc::Alarm>();
    alarm_->Set(when, [this](bool) { check(); });
  }

  void check() {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
      lock.unlock();
      return finish(cancelled("Cancelled"));
    }
    switch (classify(channel_->GetState(true))) {
      case Readiness::Ready:
        phase_ = Phase::Calling;
        lock.unlock();
        return start_call();
      case Readiness::Failed:
        lock.unlock();
        return finish(not_ready());
      case Readiness::Waiting:
        lock.unlock();
        return check_later(std::chrono::system_clock::now() + kAsyncStatePoll);
    }
  }

  // The generated server-streaming client's own road, on a path of our choosing: three
  // batches (start with the request, read, status) where a bidirectional stream takes four.
  void start_call() {
    grpc::internal::ClientCallbackReaderFactory<grpc::ByteBuffer>::Create(
        channel_.get(),
        grpc::internal::RpcMethod(path_.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING),
        &context_, &outgoing_, this);
    StartRead(&incoming_);
    StartCall();
  }

  // Runs `done` once, then lets the call go.
  void finish(CallStatus status) {
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::Finished;
    }
    auto reply = status.ok() ? std::move(owned_) : nullptr;
    try {
      done_(std::move(status), std::move(reply));
    } catch (const std::exception& e) {
      log::error(kTarget, "the caller's completion of {} failed: {}", path_, e.what());
    } catch (...) {
      log::error(kTarget, "the caller's completion of {} failed", path_);
    }
    done_ = nullptr;  // its captures go while the call is still alive
    std::shared_ptr<Call> self = std::move(self_);
    // `self` may be the last reference: the call ends with this scope.
  }

  // The gap between looks at a channel that is connecting; it also bounds how long a cancelled
  // call waits in that phase before its `done` runs.
  static constexpr auto kAsyncStatePoll = std::chrono::milliseconds(10);

  const std::shared_ptr<grpc::Channel> channel_;
  const std::string path_;
  grpc::ClientContext context_;
  grpc::ByteBuffer outgoing_;
  grpc::ByteBuffer incoming_;
  google::protobuf::Message& reply_;
  std::unique_ptr<google::protobuf::Message> owned_;  // the callback form's reply, handed back
  Client::Done done_;
  std::unique_ptr<grpc::Alarm> alarm_;  // touched by start() and then one callback at a time
  // Touched only by the reactor's callbacks, one at a time.
  bool got_message_ = false;
  std::optional<CallStatus> failure_;

  std::mutex mutex_;
  Phase phase_ = Phase::Waiting;
  bool cancelled_ = false;
  std::shared_ptr<Call> self_;
};

CallHandle::CallHandle(std::weak_ptr<Call> call) : call_(std::move(call)) {}

CallHandle& CallHandle::operator=(CallHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    call_ = std::move(other.call_);
  }
  return *this;
}

CallHandle::~CallHandle() { cancel(); }

void CallHandle::cancel() {
  if (auto call = call_.lock()) call->cancel();
  call_.reset();
}

std::shared_ptr<grpc::Channel> Client::make_channel(const std::string& target,
                                                    const ChannelArgs& extra) {
  keep_grpc_initialised();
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

bool Client::wait_ready(grpc::Channel& channel, const std::stop_token& stop) {
  while (true) {
    grpc_connectivity_state state = channel.GetState(true);
    switch (classify(state)) {
      case Readiness::Ready: return true;
      case Readiness::Failed: return false;
      case Readiness::Waiting: break;
    }
    if (stop.stop_requested()) return false;
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + kStatePoll);
  }
}

Client::Client(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

util::Result<Client> Client::connect(const rpc::SocketAddr& address, std::stop_token stop) {
  return connect(address.grpc_target(), std::move(stop));
}

util::Result<Client> Client::connect(const std::string& target, std::stop_token stop) {
  auto channel = make_channel(target);
  if (!wait_ready(*channel, stop)) return util::make_error("transport error");
  return Client(std::move(channel));
}

CallHandle Client::call_async(std::string_view path, const google::protobuf::Message& request,
                              std::unique_ptr<google::protobuf::Message> reply, Done done) const {
  google::protobuf::Message& target = *reply;
  auto call = std::make_shared<CallHandle::Call>(channel_, std::string(path),
                                                 proto::encode(request), target, std::move(reply),
                                                 std::move(done));
  CallHandle::Call::start(call);
  return CallHandle(call);
}

CallStatus Client::call(std::string_view path, const google::protobuf::Message& request,
                        google::protobuf::Message& reply, std::stop_token stop) const {
  // Shared with the call, which may finish after a stop has been noticed here.
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::optional<CallStatus> status;
  };
  auto slot = std::make_shared<Slot>();
  auto call = std::make_shared<CallHandle::Call>(
      channel_, std::string(path), proto::encode(request), reply, nullptr,
      [slot](CallStatus status, std::unique_ptr<google::protobuf::Message>) {
        std::lock_guard lock(slot->mutex);
        slot->status = std::move(status);
        slot->arrived.notify_all();
      });
  CallHandle::Call::start(call);
  CallHandle handle(call);
  call.reset();
  std::unique_lock lock(slot->mutex);
  if (!slot->arrived.wait(lock, stop, [&] { return slot->status.has_value(); })) {
    lock.unlock();
    handle.cancel();
    lock.lock();
    // `reply` belongs to our caller: the call must have ended before we return.
    slot->arrived.wait(lock, [&] { return slot->status.has_value(); });
  }
  return std::move(*slot->status);
}

}  // namespace vek::rpc
