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

namespace vek::rpc {
namespace {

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

// Waits until the channel is connected or has failed to connect; false when it has failed or
// stop was requested first. A channel that is idle is asked to connect.
bool wait_ready(grpc::Channel& channel, const std::stop_token& stop) {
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

Status not_ready() {
  return Status{Code::Unknown, "Service was not ready: transport error", std::nullopt};
}

Status cancelled() { return Status{Code::Cancelled, "Cancelled", std::nullopt}; }

}  // namespace

// One call, in both forms. First the readiness check: a channel that is not ready yet is
// looked at again from gRPC alarm callbacks, so no thread ever blocks on it. Then the call
// itself, as a bidirectional stream, so that the reply stream can be read to its end and a
// missing message told apart from gRPC's own unary handling.
//
// The state keeps itself alive (`self_`) from start until `done` has run, whoever else holds it.
// The callbacks of one call never overlap: alarms follow one another, and the reactor's come
// only after the last alarm.
class CallHandle::State final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  State(std::shared_ptr<grpc::Channel> channel, std::string path, const std::string& request,
        google::protobuf::Message& reply, std::unique_ptr<google::protobuf::Message> owned,
        Client::Done done)
      : channel_(std::move(channel)),
        path_(std::move(path)),
        outgoing_(make_byte_buffer(request)),
        reply_(reply),
        owned_(std::move(owned)),
        done_(std::move(done)) {}

  static void start(const std::shared_ptr<State>& state) {
    state->self_ = state;
    if (classify(state->channel_->GetState(true)) == Readiness::Ready) {
      state->phase_ = Phase::Calling;
      state->start_call();
    } else {
      state->check_later(std::chrono::system_clock::now());  // so `done` runs on a gRPC thread
    }
  }

  void cancel() {
    std::unique_lock lock(mutex_);
    if (finished_ || runner_ == std::this_thread::get_id()) return;
    cancelled_ = true;
    if (phase_ == Phase::Calling && runner_ == std::thread::id()) {  // not ending already
      lock.unlock();
      context_.TryCancel();  // also before the call exists: the context cancels it at creation
      lock.lock();
    }
    finished_cv_.wait(lock, [this] { return finished_; });
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the reply stream has ended; OnDone follows
    if (!got_message_ && !failure_) {
      failure_ = decode_received(incoming_, reply_);
      if (failure_) {
        context_.TryCancel();
        return;
      }
      got_message_ = true;
    }
    incoming_.Clear();
    StartRead(&incoming_);
  }

  void OnDone(const grpc::Status& status) override {
    if (failure_) return finish(std::move(*failure_));
    if (!status.ok()) return finish(from_grpc(status));
    if (!got_message_) return finish(Status{Code::Internal, "Missing response message.", {}});
    finish(Status{});
  }

 private:
  enum class Phase { Waiting, Calling };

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
      return finish(cancelled());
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

  void start_call() {
    grpc::GenericStub stub(channel_);
    stub.PrepareBidiStreamingCall(&context_, path_, grpc::StubOptions(), this);
    StartWriteLast(&outgoing_, grpc::WriteOptions());
    StartRead(&incoming_);
    StartCall();
  }

  // Runs `done` once, then lets cancel() return. The state is then released by the handle's
  // holder, on its own thread: the state holds the channel, and gRPC must never see the last
  // reference to a channel go on one of its callback threads (when that channel is the last
  // user of those threads, gRPC joins them, the current one included).
  void finish(Status status) {
    {
      std::lock_guard lock(mutex_);
      runner_ = std::this_thread::get_id();
    }
    auto reply = status.ok() ? std::move(owned_) : nullptr;
    try {
      done_(std::move(status), std::move(reply));
    } catch (...) {
      // A throwing `done` must not unwind into gRPC; the call has ended all the same.
    }
    done_ = nullptr;  // its captures go while the call is still alive
    std::unique_lock lock(mutex_);
    runner_ = {};
    std::shared_ptr<State> self = std::move(self_);
    if (self.use_count() == 1) {
      // The handle was dropped inside `done`: nobody else will release the state.
      lock.unlock();
      return release_later(std::move(self));
    }
    self.reset();  // the handle cannot let go of the state before this lock is released
    finished_ = true;
    finished_cv_.notify_all();
  }

  // Releases the state from an alarm callback, which gRPC runs on its executor threads.
  static void release_later(std::shared_ptr<State> self) {
    State& state = *self;
    state.alarm_ = std::make_unique<grpc::Alarm>();
    state.alarm_->Set(std::chrono::system_clock::now(),
                      [self = std::move(self)](bool) mutable { self.reset(); });
  }

  // The gap between looks at a channel that is connecting; it also bounds how long a cancel
  // waits in that phase.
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
  std::optional<Status> failure_;

  std::mutex mutex_;
  std::condition_variable finished_cv_;
  Phase phase_ = Phase::Waiting;
  bool cancelled_ = false;
  bool finished_ = false;
  std::thread::id runner_;  // the thread running `done`, while it runs
  std::shared_ptr<State> self_;
};

CallHandle::CallHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

CallHandle& CallHandle::operator=(CallHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

CallHandle::~CallHandle() { cancel(); }

void CallHandle::cancel() {
  if (state_) state_->cancel();
}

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
  auto state = std::make_shared<CallHandle::State>(channel_, std::string(path),
                                                   proto::encode(request), target,
                                                   std::move(reply), std::move(done));
  CallHandle::State::start(state);
  return CallHandle(std::move(state));
}

Status Client::call(std::string_view path, const google::protobuf::Message& request,
                    google::protobuf::Message& reply, std::stop_token stop) const {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<Status> status;
  } outcome;
  auto state = std::make_shared<CallHandle::State>(
      channel_, std::string(path), proto::encode(request), reply, nullptr,
      [&outcome](Status status, std::unique_ptr<google::protobuf::Message>) {
        std::lock_guard lock(outcome.mutex);
        outcome.status = std::move(status);
        outcome.cv.notify_all();
      });
  CallHandle::State::start(state);
  CallHandle call(std::move(state));
  std::unique_lock lock(outcome.mutex);
  if (!outcome.cv.wait(lock, stop, [&] { return outcome.status.has_value(); })) {
    lock.unlock();
    call.cancel();  // returns once the outcome is in
    lock.lock();
  }
  return std::move(*outcome.status);
}

}  // namespace vek::rpc
