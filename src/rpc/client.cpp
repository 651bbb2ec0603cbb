#include "rpc/client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <vector>

#include <grpc/byte_buffer.h>
#include <grpc/byte_buffer_reader.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/support/alloc.h>
#include <grpc/support/time.h>

#include "proto/wire.hpp"
#include "rpc/grpc_glue.hpp"
#include "util/log.hpp"

namespace vek::rpc {
namespace {

constexpr std::string_view kTarget = "vek_api_core::rpc";

// How often a wait for the channel's state looks at the stop token.
constexpr auto kStatePoll = std::chrono::milliseconds(50);

// How long the queue's threads go on waiting in gRPC once nothing is in flight.
constexpr auto kQueueIdle = std::chrono::milliseconds(1000);

// Threads serving the queue: the one that reads a connection runs the completion it finds, and
// the other reads meanwhile, so that a long completion (a large reply turned into JSON) holds
// up no other reply. Two are enough: only the clients' connections are read in gRPC (the
// process's servers run on the system's own HTTP core).
constexpr unsigned kQueueThreads = 2;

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

gpr_timespec deadline_after(std::chrono::milliseconds wait) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_millis(static_cast<int64_t>(wait.count()), GPR_TIMESPAN));
}

// gRPC is initialised once, with the first channel, and never shut down: the last channel may
// go on any thread, and gRPC's own shut-down joins threads, possibly the current one.
void keep_core_initialised() {
  static const bool initialised = (grpc_init(), true);
  (void)initialised;
}

// decode_received for a message as gRPC's core interface hands it over.
std::optional<CallStatus> decode_received(grpc_byte_buffer* buffer, google::protobuf::Message& out) {
  grpc_byte_buffer_reader reader;
  if (grpc_byte_buffer_reader_init(&reader, buffer) == 0) return internal("transport error");
  grpc_slice bytes = grpc_empty_slice();
  auto failure = decode_checked(
      grpc_byte_buffer_length(buffer),
      [&] {
        bytes = grpc_byte_buffer_reader_readall(&reader);
        return std::string_view(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(bytes)),
                                GRPC_SLICE_LENGTH(bytes));
      },
      out);
  grpc_byte_buffer_reader_destroy(&reader);
  grpc_slice_unref(bytes);
  return failure;
}

// The tag of every operation started on a channel's queue: what the queue's thread runs once
// the operation has completed.
class Completion {
 public:
  virtual void completed(bool ok) = 0;

 protected:
  ~Completion() = default;
};

// A blocking wait for one operation.
class Signal final : public Completion {
 public:
  void completed(bool) override {
    std::lock_guard lock(mutex_);
    fired_ = true;
    changed_.notify_all();  // under the lock: the waiter may let the signal go at once
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return fired_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool fired_ = false;
};

}  // namespace

// A completion queue of gRPC's "next" kind whose tags are Completions, each run by the queue's
// thread that takes it. The thread that finds a completion while reading a connection takes it
// itself, so a reply is handled where it was read. One queue serves every channel of the process
// (see shared()): on Linux gRPC polls every connection from one poll set, and the threads of a
// second queue would read the first one's replies and hand each over to a thread of its own.
//
// While nothing has been in flight for a while, its threads wait outside gRPC, on a condition
// that the next operation started signals: a thread waiting in gRPC's queue wakes each time its
// wait's deadline passes, so an idle client would wake its threads every kQueueIdle for
// nothing.
//
// Its end asks the queue to shut down and joins its threads; a thread that is the current one
// (the last channel let go from a completion on its own queue) is left to end by itself once
// that completion returns, which it does at once, as nothing is left in flight. The queue itself
// is destroyed by whoever lets go of it last: the object or a thread on its way out.
class Channel::Queue {
 public:
  Queue() : core_(std::make_shared<Core>()) {
    for (unsigned i = 0; i < kQueueThreads; ++i) threads_.emplace_back(serve, core_);
  }
  ~Queue() {
    {
      std::lock_guard lock(core_->mutex);
      core_->ending = true;
      core_->woken.notify_all();
    }
    grpc_completion_queue_shutdown(core_->queue);
    for (std::thread& thread : threads_) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  grpc_completion_queue* get() const { return core_->queue; }

  // Starts a batch or a watch whose completion `tag` runs on the queue.
  bool start_batch(grpc_call* call, const grpc_op* ops, std::size_t count, Completion* tag) {
    expect();
    if (grpc_call_start_batch(call, ops, count, tag, nullptr) == GRPC_CALL_OK) return true;
    core_->pending.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void watch(grpc_channel* channel, grpc_connectivity_state seen, gpr_timespec deadline,
             Completion* tag) {
    expect();
    grpc_channel_watch_connectivity_state(channel, seen, deadline, core_->queue, tag);
  }

  // The queue of the channels alive, or a new one when there are none.
  static std::shared_ptr<Queue> shared() {
    static std::mutex mutex;
    static std::weak_ptr<Queue> current;
    std::lock_guard lock(mutex);
    std::shared_ptr<Queue> queue = current.lock();
    if (queue == nullptr) {
      queue = std::make_shared<Queue>();
      current = queue;
    }
    return queue;
  }

 private:
  struct Core {
    grpc_completion_queue* const queue = grpc_completion_queue_create_for_next(nullptr);
    std::atomic<long> pending{0};  // completions to come
    std::mutex mutex;
    std::condition_variable woken;  // something is in flight again, or the queue ends
    bool ending = false;
    ~Core() { grpc_completion_queue_destroy(queue); }
  };

  void expect() {
    if (core_->pending.fetch_add(1, std::memory_order_relaxed) == 0) {
      std::lock_guard lock(core_->mutex);
      core_->woken.notify_all();
    }
  }

  static void serve(const std::shared_ptr<Core>& core) {
    pthread_setname_np(pthread_self(), "vek-rpc-client");
    bool idle = false;
    while (true) {
      if (idle) {
        std::unique_lock lock(core->mutex);
        core->woken.wait(lock, [&] {
          return core->ending || core->pending.load(std::memory_order_relaxed) > 0;
        });
      }
      grpc_event event = grpc_completion_queue_next(core->queue, deadline_after(kQueueIdle), nullptr);
      if (event.type == GRPC_QUEUE_SHUTDOWN) return;
      idle = event.type == GRPC_QUEUE_TIMEOUT && core->pending.load(std::memory_order_relaxed) == 0;
      if (event.type == GRPC_OP_COMPLETE) {
        static_cast<Completion*>(event.tag)->completed(event.success != 0);
        core->pending.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }

  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

Channel::Channel(grpc_channel* core, std::shared_ptr<Queue> queue)
    : core_(core), queue_(std::move(queue)) {}

// Nothing is in flight any more: every call holds its channel until its `done` has run.
Channel::~Channel() {
  grpc_channel_destroy(core_);
  queue_.reset();
}

Channel::State Channel::state(bool connect) const {
  switch (grpc_channel_check_connectivity_state(core_, connect ? 1 : 0)) {
    case GRPC_CHANNEL_IDLE: return State::Idle;
    case GRPC_CHANNEL_CONNECTING: return State::Connecting;
    case GRPC_CHANNEL_READY: return State::Ready;
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return State::Failing;
    case GRPC_CHANNEL_SHUTDOWN: break;
  }
  return State::Shutdown;
}

// One call, in both forms. First the readiness check: a channel that is not ready yet is
// watched until its state changes (a look at most every few milliseconds, for a cancellation),
// the watch completing on the channel's queue, so no thread ever blocks on it. Then the call
// itself, on gRPC's core interface: the request, its end and the first read go in one batch;
// once it completes, the status is asked for in another and, after a message, the next read
// follows until the reply ends. The first message is the reply and later ones are read and
// dropped, so a peer that sends several is answered too (gRPC holds the status back until every
// message has been read). A reply with no message stays apart from one with an empty message.
//
// The batches complete on the channel's queue, served by the queue's own threads; the caller's
// thread starts one batch, as a unary call does.
//
// Ownership, in one place: `self_` keeps the call alive from start() until `done` has run;
// handles hold only weak references, and cancel() takes a strong one just for its own duration.
// Watches follow one another, and the call's batches start only after the last watch; the reads
// follow one another, and the last batch to complete concludes the call, letting go of the gRPC
// call's reference made with it. That reference is touched only before the first batch starts
// and from the batches' completions; cancel() takes one of its own around its cancellation.
class CallHandle::Call final {
 public:
  Call(std::shared_ptr<Channel> channel, grpc_channel* core, Channel::Queue* queue,
       std::string path, const std::string& request, google::protobuf::Message& reply,
       std::unique_ptr<google::protobuf::Message> owned, Client::Done done,
       Client::Metadata metadata = {})
      : channel_(std::move(channel)),
        core_(core),
        queue_(queue),
        path_(std::move(path)),
        request_(request),
        reply_(reply),
        owned_(std::move(owned)),
        done_(std::move(done)) {
    // Kept, with their slices, until the call's batches are all done.
    sent_metadata_.resize(metadata.size());
    for (std::size_t i = 0; i < metadata.size(); ++i) {
      const auto& [key, value] = metadata[i];
      sent_metadata_[i].key = grpc_slice_from_copied_buffer(key.data(), key.size());
      sent_metadata_[i].value = grpc_slice_from_copied_buffer(value.data(), value.size());
    }
    grpc_metadata_array_init(&initial_metadata_);
    grpc_metadata_array_init(&trailing_metadata_);
  }

  ~Call() {
    if (outgoing_ != nullptr) grpc_byte_buffer_destroy(outgoing_);
    if (incoming_ != nullptr) grpc_byte_buffer_destroy(incoming_);
    grpc_metadata_array_destroy(&initial_metadata_);
    grpc_metadata_array_destroy(&trailing_metadata_);
    for (grpc_metadata& entry : sent_metadata_) {
      grpc_slice_unref(entry.key);
      grpc_slice_unref(entry.value);
    }
    grpc_slice_unref(status_details_);
    gpr_free(const_cast<char*>(error_string_));
  }

  static void start(const std::shared_ptr<Call>& call) {
    call->self_ = call;
    grpc_connectivity_state state = grpc_channel_check_connectivity_state(call->core_, 1);
    if (classify(state) == Readiness::Ready) {
      call->phase_ = Phase::Calling;
      call->start_call();
    } else {
      call->check_later(state, {});  // a look at once, from the queue, so `done` runs there
    }
  }

  // Never waits: a call that is connecting sees the mark at its next look at the channel, a call
  // under way is cancelled in gRPC (its batches then complete on the queue's threads).
  void cancel() {
    grpc_call* call = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_ || phase_ == Phase::Finished) return;
      cancelled_ = true;
      if (call_ == nullptr) return;  // start_call() sees the mark
      call = call_;
      grpc_call_ref(call);  // the call may conclude meanwhile
    }
    grpc_call_cancel(call, nullptr);
    grpc_call_unref(call);
  }

 private:
  enum class Phase { Waiting, Calling, Finished };

  // A completion of one of the call's operations, run by a thread of the channel's queue (never
  // inline, so never inside call_async() or cancel()).
  struct Tag final : Completion {
    Tag(Call* owner, void (Call::*then)(bool)) : call(owner), on(then) {}
    void completed(bool ok) override { (call->*on)(ok); }
    Call* call;
    void (Call::*on)(bool);
  };

  // Looks again once the channel has left `seen`, or after `wait` at the latest.
  void check_later(grpc_connectivity_state seen, std::chrono::milliseconds wait) {
    queue_->watch(core_, seen, deadline_after(wait), &watch_tag_);
  }

  void check(bool) {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
      lock.unlock();
      return finish(cancelled("Cancelled"));
    }
    grpc_connectivity_state state = grpc_channel_check_connectivity_state(core_, 1);
    switch (classify(state)) {
      case Readiness::Ready:
        phase_ = Phase::Calling;
        lock.unlock();
        return start_call();
      case Readiness::Failed:
        lock.unlock();
        return finish(not_ready());
      case Readiness::Waiting:
        lock.unlock();
        return check_later(state, kAsyncStatePoll);
    }
  }

  void start_call() {
    std::shared_ptr<Call> keep = self_;  // a batch may conclude the call before this returns
    grpc_slice method = grpc_slice_from_copied_buffer(path_.data(), path_.size());
    grpc_call* call =
        grpc_channel_create_call(core_, nullptr, GRPC_PROPAGATE_DEFAULTS, queue_->get(), method,
                                 nullptr, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    grpc_slice_unref(method);
    grpc_slice request = grpc_slice_from_copied_buffer(request_.data(), request_.size());
    outgoing_ = grpc_raw_byte_buffer_create(&request, 1);
    grpc_slice_unref(request);
    request_.clear();

    grpc_op first[5] = {};
    first[0].op = GRPC_OP_SEND_INITIAL_METADATA;
    first[0].data.send_initial_metadata.count = sent_metadata_.size();
    first[0].data.send_initial_metadata.metadata = sent_metadata_.data();
    first[1].op = GRPC_OP_SEND_MESSAGE;
    first[1].data.send_message.send_message = outgoing_;
    first[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
    first[3].op = GRPC_OP_RECV_INITIAL_METADATA;
    first[3].data.recv_initial_metadata.recv_initial_metadata = &initial_metadata_;
    first[4].op = GRPC_OP_RECV_MESSAGE;
    first[4].data.recv_message.recv_message = &incoming_;
    bool cancel_now = false;
    {
      std::lock_guard lock(mutex_);
      call_ = call;
      cancel_now = cancelled_;
    }
    // A cancel that came while the call was being made: cancelled before its batch starts, while
    // the reference held for the batches is sure to be there (once the batch is under way, the
    // queue's other thread may conclude the call and let that reference go).
    if (cancel_now) grpc_call_cancel(call, nullptr);
    outstanding_.store(1, std::memory_order_relaxed);
    if (!queue_->start_batch(call, first, 5, &first_tag_)) {
      // Concluded from the queue, as every other outcome: `done` never runs inside call_async().
      failure_ = internal("transport error");
      queue_->watch(core_, grpc_channel_check_connectivity_state(core_, 0), deadline_after({}),
                    &refused_tag_);
    }
  }

  void start_refused(bool) { batch_done(); }

  // The first message is the reply; later ones are read and dropped. The status is asked for
  // only now, from the queue's thread.
  void message_read(bool ok) {
    grpc_byte_buffer_destroy(outgoing_);
    outgoing_ = nullptr;
    if (ok && incoming_ != nullptr) {
      failure_ = decode_received(incoming_, reply_);
      got_message_ = !failure_;
      if (failure_) grpc_call_cancel(call_, nullptr);
    }
    ask_status();
    if (got_message_) read_on();
    batch_done();
  }

  void ask_status() {
    grpc_op status[1] = {};
    status[0].op = GRPC_OP_RECV_STATUS_ON_CLIENT;
    status[0].data.recv_status_on_client.trailing_metadata = &trailing_metadata_;
    status[0].data.recv_status_on_client.status = &status_code_;
    status[0].data.recv_status_on_client.status_details = &status_details_;
    status[0].data.recv_status_on_client.error_string = &error_string_;
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    if (!queue_->start_batch(call_, status, 1, &status_tag_)) {
      outstanding_.fetch_sub(1, std::memory_order_relaxed);
      failure_ = failure_.value_or(internal("transport error"));
    }
  }

  void dropped_read(bool ok) {
    if (ok && incoming_ != nullptr) read_on();
    batch_done();
  }

  // Reads the next message into `incoming_`, dropping the one there.
  void read_on() {
    if (incoming_ != nullptr) grpc_byte_buffer_destroy(incoming_);
    incoming_ = nullptr;
    grpc_op read[1] = {};
    read[0].op = GRPC_OP_RECV_MESSAGE;
    read[0].data.recv_message.recv_message = &incoming_;
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    if (!queue_->start_batch(call_, read, 1, &read_tag_)) {
      outstanding_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void status_received(bool) { batch_done(); }

  // The last batch to complete concludes the call.
  void batch_done() {
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    grpc_call* call = nullptr;
    {
      std::lock_guard lock(mutex_);
      std::swap(call, call_);
    }
    if (call != nullptr) grpc_call_unref(call);
    conclude();
  }

  // A message that does not decode wins over the status, as it ends the call when it is read; a
  // non-OK status wins over a message that decodes.
  void conclude() {
    if (failure_) return finish(std::move(*failure_));
    if (status_code_ != GRPC_STATUS_OK) {
      return finish(CallStatus{code_from_int(static_cast<int>(status_code_)),
                               std::string(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(status_details_)),
                                           GRPC_SLICE_LENGTH(status_details_)),
                               std::nullopt});
    }
    if (!got_message_) return finish(internal("Missing response message."));
    finish(CallStatus{});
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

  const std::shared_ptr<Channel> channel_;  // held until `done` has run
  grpc_channel* const core_;
  Channel::Queue* const queue_;  // the channel's
  const std::string path_;
  std::string request_;  // until the call starts
  google::protobuf::Message& reply_;
  std::unique_ptr<google::protobuf::Message> owned_;  // the callback form's reply, handed back
  Client::Done done_;

  Tag watch_tag_{this, &Call::check};  // one watch at a time
  Tag first_tag_{this, &Call::message_read};
  Tag read_tag_{this, &Call::dropped_read};
  Tag status_tag_{this, &Call::status_received};
  Tag refused_tag_{this, &Call::start_refused};
  std::atomic<int> outstanding_{0};
  // Touched by the reads, one after another, and by the conclusion after them.
  grpc_byte_buffer* outgoing_ = nullptr;
  grpc_byte_buffer* incoming_ = nullptr;
  bool got_message_ = false;
  std::optional<CallStatus> failure_;
  std::vector<grpc_metadata> sent_metadata_;
  // Filled by the status batch.
  grpc_metadata_array initial_metadata_;
  grpc_metadata_array trailing_metadata_;
  grpc_status_code status_code_ = GRPC_STATUS_OK;
  grpc_slice status_details_ = grpc_empty_slice();
  const char* error_string_ = nullptr;

  std::mutex mutex_;
  Phase phase_ = Phase::Waiting;
  bool cancelled_ = false;
  grpc_call* call_ = nullptr;  // while the call's batches are under way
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

std::shared_ptr<Channel> Client::make_channel(const std::string& target,
                                              const ChannelArgs& extra) {
  keep_core_initialised();
  auto integer = [](const char* name, int value) {
    grpc_arg arg{};
    arg.type = GRPC_ARG_INTEGER;
    arg.key = const_cast<char*>(name);
    arg.value.integer = value;
    return arg;
  };
  std::vector<grpc_arg> args = {
      integer(GRPC_ARG_ENABLE_HTTP_PROXY, 0),
      integer(GRPC_ARG_ENABLE_RETRIES, 0),
      integer(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1),
      integer(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, kCoreReceiveLimit),
      integer(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1),
      integer(GRPC_COMPRESSION_CHANNEL_DEFAULT_ALGORITHM, GRPC_COMPRESS_NONE),
      integer(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE),
  };
  for (const auto& [name, value] : extra) args.push_back(integer(name.c_str(), value));
  const grpc_channel_args channel_args{args.size(), args.data()};
  grpc_channel_credentials* insecure = grpc_insecure_credentials_create();
  grpc_channel* core = grpc_channel_create(target.c_str(), insecure, &channel_args);
  grpc_channel_credentials_release(insecure);
  return std::shared_ptr<Channel>(new Channel(core, Channel::Queue::shared()));
}

bool Client::wait_ready(Channel& channel, const std::stop_token& stop) {
  while (true) {
    grpc_connectivity_state state = grpc_channel_check_connectivity_state(channel.core_, 1);
    switch (classify(state)) {
      case Readiness::Ready: return true;
      case Readiness::Failed: return false;
      case Readiness::Waiting: break;
    }
    if (stop.stop_requested()) return false;
    Signal changed;  // waited for in any case: the watch holds it
    channel.queue_->watch(channel.core_, state, deadline_after(kStatePoll), &changed);
    changed.wait();
  }
}

Client::Client(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

util::Result<Client> Client::connect(const rpc::SocketAddr& address, std::stop_token stop) {
  return connect(address.grpc_target(), std::move(stop));
}

util::Result<Client> Client::connect(const std::string& target, std::stop_token stop) {
  auto channel = make_channel(target);
  if (!wait_ready(*channel, stop)) return util::make_error("transport error");
  return Client(std::move(channel));
}

CallHandle Client::call_async(std::string_view path, const google::protobuf::Message& request,
                              std::unique_ptr<google::protobuf::Message> reply, Done done,
                              Metadata metadata) const {
  google::protobuf::Message& target = *reply;
  auto call = std::make_shared<CallHandle::Call>(
      channel_, channel_->core_, channel_->queue_.get(), std::string(path),
      proto::encode(request), target, std::move(reply), std::move(done), std::move(metadata));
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
      channel_, channel_->core_, channel_->queue_.get(), std::string(path),
      proto::encode(request), reply, nullptr,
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
