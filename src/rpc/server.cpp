#include "rpc/server.hpp"


#include <atomic>
#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "proto/wire.hpp"
#include "rpc/grpc_glue.hpp"
#include "rpc/listener.hpp"
#include "rpc/worker_pool.hpp"
#include "util/idle_trim.hpp"
#include "util/log.hpp"

namespace vek::rpc {
namespace {

constexpr std::string_view kTarget = "vek_api_core::rpc";

// A method as served: its path, the prototype of its request type and its row.
struct Bound {
  std::string path;  // "/vek.observer.ObserverService/NotifyReady"
  const google::protobuf::Message* prototype;
  const Row* row;
};

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

using PathTable = std::unordered_map<std::string, Bound, PathHash, std::equal_to<>>;

// Resolves every table against its service's descriptor; the first mismatch is the error.
util::Result<PathTable> bind_tables(const std::vector<ServiceTable>& services) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  PathTable table;
  std::vector<const google::protobuf::ServiceDescriptor*> seen;
  for (const ServiceTable& t : services) {
    const auto* service = pool->FindServiceByName(std::string(t.service));
    if (service == nullptr) {
      return util::make_error(fmt::format("method table: unknown service \"{}\"", t.service));
    }
    if (std::find(seen.begin(), seen.end(), service) != seen.end()) {
      return util::make_error(fmt::format("method table: {} is served twice", t.service));
    }
    seen.push_back(service);
    auto refuse = [&](std::string what) {
      return util::make_error(fmt::format("method table of {}: {}", t.service, what));
    };
    std::vector<const Row*> rows(static_cast<std::size_t>(service->method_count()), nullptr);
    for (const Row& row : t.rows) {
      const auto* method = service->FindMethodByName(std::string(row.method));
      if (method == nullptr) return refuse(fmt::format("the service has no method \"{}\"", row.method));
      const Row*& slot = rows[static_cast<std::size_t>(method->index())];
      if (slot != nullptr) return refuse(fmt::format("two rows for {}", row.method));
      slot = &row;
      if (row.request != nullptr && row.request != method->input_type()) {
        return refuse(fmt::format("{} takes {}, its operation reads {}", row.method,
                                  method->input_type()->full_name(), row.request->full_name()));
      }
      if (row.reply != nullptr && row.reply != method->output_type()) {
        return refuse(fmt::format("{} answers {}, its operation gives {}", row.method,
                                  method->output_type()->full_name(), row.reply->full_name()));
      }
      if (!row.run) return refuse(fmt::format("{} has no operation", row.method));
    }
    std::vector<std::string> missing;
    for (int i = 0; i < service->method_count(); ++i) {
      if (rows[static_cast<std::size_t>(i)] == nullptr) missing.push_back(service->method(i)->name());
    }
    if (!missing.empty()) return refuse(fmt::format("no row for {}", fmt::join(missing, ", ")));
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      std::string path = "/" + service->full_name() + "/" + method->name();
      Bound bound{path, factory->GetPrototype(method->input_type()),
                  rows[static_cast<std::size_t>(i)]};
      table.emplace(std::move(path), std::move(bound));
    }
  }
  return table;
}

class Call;

}  // namespace

struct Server::Impl final : grpc::CallbackGenericService {
  Impl(ServerOptions opts, PathTable paths) : options(std::move(opts)), table(std::move(paths)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  // Counts calls from their reactor's creation to its end, so shut-down can wait for them.
  // Counted without the lock, which a flood would otherwise take twice more per call from
  // every gRPC thread; only the last call to end takes it, to wake shut-down.
  void call_started() { calls.fetch_add(1); }
  void call_ended() {
    if (idle_trim) idle_trim->touch();
    if (calls.fetch_sub(1) == 1) {
      std::lock_guard lock(mutex);
      calls_done.notify_all();
    }
  }

  // Calls whose operation has started and not answered yet: what shut-down cancels. Returns
  // false when shut-down has begun (the call is then not listed); an answered call is never
  // listed.
  bool list(Call* call);
  void unlist(Call* call);

  void shutdown();

  ServerOptions options;
  const PathTable table;
  std::unique_ptr<WorkerPool> pool;  // only when a row needs it
  std::unique_ptr<util::IdleTrim> idle_trim;  // only when the options ask for it
  std::unique_ptr<CallBudget> budget;
  std::mutex mutex;                  // over open and stopping, and calls_done's wait
  std::condition_variable calls_done;
  std::atomic<std::size_t> calls{0};
  std::unordered_set<Call*> open;
  bool stopping = false;
  std::once_flag shutdown_once;
  std::unique_ptr<Listener> listener;  // goes first at shut-down: nothing is handed over after
  std::unique_ptr<grpc::Server> server;
};

namespace {

constexpr std::string_view kNoAnswer = "internal fault";

// One call from its creation to OnDone and the last completion handle. Reads run on gRPC
// threads and never block; the operation runs inline after the last read or on the pool, and
// the call is answered by the first completion.
//
// The request is read only in the call's turn (CallBudget), and its first message is kept as
// it came, undecoded, until the request is whole: a call that never half-closes holds no
// decoded request. Later messages are decoded (the first one with them) and dropped.
//
// Ownership: the reactor's own reference lasts until OnDone; each completion handle, each pool
// task and each turn the budget hands out holds one more. The last one gone deletes the call.
class Call final : public grpc::ServerGenericBidiReactor,
                   public detail::PendingCall,
                   public CallBudget::Member {
 public:
  Call(Server::Impl& server, grpc::GenericCallbackServerContext* context, const Bound* bound)
      : server_(server), context_(context), bound_(bound) {
    server_.call_started();
    if (bound_ == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    if (!server_.budget->join(this, context_->peer())) answer(too_many_calls_status());
  }

  // Under the call's lock, and only while it is not given up: a call given up on the budget's
  // timer meanwhile may have been finished and ended, and gRPC may have let go of its stream.
  void may_read() noexcept override {
    std::lock_guard lock(mutex_);
    if (given_up_ || answered()) return;
    StartRead(&incoming_);
  }

  void give_up(CallStatus why) noexcept override {
    {
      std::lock_guard lock(mutex_);
      if (whole_) return;  // the operation has its request already
      given_up_ = true;
      first_.Clear();
      have_first_ = false;
    }
    answer(std::move(why));
  }

  std::string peer() const override {
    std::lock_guard lock(mutex_);
    return ended_ ? std::string() : context_->peer();
  }

  // Its peer's, as a number: one per connection.
  std::uint64_t connection() const override { return std::hash<std::string>{}(peer()); }

  std::optional<std::chrono::steady_clock::time_point> deadline() const override {
    std::lock_guard lock(mutex_);
    if (ended_) return std::nullopt;
    const auto deadline = context_->deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) return std::nullopt;
    // On the clock the link's waits use.
    const auto left = deadline - std::chrono::system_clock::now();
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  }

  std::string metadata(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    if (ended_) return {};
    const auto& entries = context_->client_metadata();
    auto found = entries.find(grpc::string_ref(key.data(), key.size()));
    if (found == entries.end()) return {};
    return std::string(found->second.data(), found->second.size());
  }

  void keep() noexcept override { add_ref(); }
  void let_go() noexcept override { drop_ref(); }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mutex_);
    if (answered()) {  // given up, or failed on an earlier message
      incoming_.Clear();
      return;
    }
    if (!ok) {
      whole_ = true;
      lock.unlock();
      end_of_requests();
      return;
    }
    std::optional<CallStatus> failure;
    bool began = false;
    if (!have_first_) {
      if (incoming_.Length() > kMessageLimit) {
        failure = make_status(Code::OutOfRange, too_large_text(incoming_.Length(), kMessageLimit));
      } else {
        first_.Swap(&incoming_);
        have_first_ = true;
        began = true;
      }
    } else {
      failure = check_first();
      if (!failure) {
        std::unique_ptr<google::protobuf::Message> later(bound_->prototype->New());
        failure = decode_received(incoming_, *later);
      }
    }
    incoming_.Clear();
    if (failure) {
      first_.Clear();
      have_first_ = false;
      lock.unlock();
      server_.budget->read_done(this);
      answer(std::move(*failure));
      return;
    }
    lock.unlock();
    if (began) server_.budget->began(this);
    may_read();
  }

  void OnCancel() override {
    cancel();
    // A call still waiting for its turn has no read that would end it.
    if (server_.budget->withdraw(this)) answer(call_cancelled());
  }

  void OnDone() override {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;  // the context goes with the call
    }
    Server::Impl& server = server_;
    server.budget->leave(this);
    drop_ref();  // `this` may be gone from here on
    server.call_ended();
  }

 private:
  // Under mutex_: whether the first message decodes; checked once, before a later message.
  std::optional<CallStatus> check_first() {
    if (first_checked_) return std::nullopt;
    first_checked_ = true;
    std::unique_ptr<google::protobuf::Message> first(bound_->prototype->New());
    return decode_received(first_, *first);
  }

  // The request is whole: no reads are left, and no give_up() touches the message any more.
  void end_of_requests() {
    if (!begin()) {
      server_.budget->read_done(this);
      answer(call_cancelled());
      return;
    }
    if (!have_first_) {
      server_.budget->read_done(this);
      answer(internal("Missing request message."));
      return;
    }
    if (bound_->row->mode == Mode::Pool) {
      // Its reader place goes now; the task decodes the request when it runs.
      server_.budget->read_done(this);
      add_ref();  // for the task
      if (!server_.list(this)) {
        drop_ref();
        answer(call_cancelled());
        return;
      }
      server_.pool->submit([this] {
        if (!answered()) run();
        drop_ref();
      });
      return;
    }
    run();
    server_.budget->read_done(this);
    if (!server_.list(this)) cancel();
  }

  // Decodes the request and runs the operation with it.
  void run() {
    std::unique_ptr<google::protobuf::Message> request(bound_->prototype->New());
    auto failure = decode_received(first_, *request);
    first_.Clear();
    if (failure) {
      answer(std::move(*failure));
      return;
    }
    Responder done(this);
    try {
      bound_->row->run(*request, done);
    } catch (const std::exception& e) {
      log::error(kTarget, "operation {} failed: {}", bound_->path, e.what());
      done.complete(internal(std::string(kNoAnswer)));
    } catch (...) {
      log::error(kTarget, "operation {} failed", bound_->path);
      done.complete(internal(std::string(kNoAnswer)));
    }
  }

  bool caller_gone() const noexcept override {
    return context_->IsCancelled() || context_->deadline() <= std::chrono::system_clock::now();
  }

  void deliver(EncodedAnswer&& answer) noexcept override {
    server_.unlist(this);
    server_.budget->answered(this);
    if (!answer.ok()) {
      Finish(to_grpc(answer.error()));
      return;
    }
    reply_ = make_byte_buffer(*answer);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  Server::Impl& server_;
  grpc::GenericCallbackServerContext* context_;
  const Bound* bound_;
  // Over the request's bytes, between the reads and give_up(); and over the context's end.
  mutable std::mutex mutex_;
  bool ended_ = false;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer first_;  // the request as it came, until it runs
  bool have_first_ = false;
  bool first_checked_ = false;
  bool whole_ = false;
  bool given_up_ = false;  // by the budget: no read is started any more
  grpc::ByteBuffer reply_;
};

}  // namespace

bool Server::Impl::list(Call* call) {
  std::lock_guard lock(mutex);
  // An answer delivered before this lock was taken has already been unlisted: never list it.
  if (call->answered()) return true;
  if (stopping) return false;
  open.insert(call);
  return true;
}

void Server::Impl::unlist(Call* call) {
  std::lock_guard lock(mutex);
  open.erase(call);
}

void Server::Impl::shutdown() {
  std::call_once(shutdown_once, [this] {
    // Open calls are cancelled first, so that waiting operations let go of them at once.
    std::vector<Call*> cancelled;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      cancelled.assign(open.begin(), open.end());
      for (Call* call : cancelled) call->add_ref();
    }
    for (Call* call : cancelled) {
      call->cancel();
      call->drop_ref();
    }
    listener.reset();
    if (server) {
      server->Shutdown(std::chrono::system_clock::now() + options.shutdown_grace);
      std::unique_lock lock(mutex);
      calls_done.wait(lock, [this] { return calls.load() == 0; });
      lock.unlock();
      server->Wait();
    }
    pool.reset();  // joins; every call has ended, so each task left only drops its call
    server.reset();
  });
}

grpc::ServerGenericBidiReactor* Server::Impl::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  std::string_view path = context->method();
  path = path.substr(0, path.find('?'));
  auto it = table.find(path);
  return new Call(*this, context, it == table.end() ? nullptr : &it->second);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { shutdown(); }

void Server::shutdown() { impl_->shutdown(); }

int Server::port() const { return impl_->listener ? impl_->listener->port() : 0; }

util::Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  const std::string address = options.address;
  auto refuse = [&address](std::string text) -> util::Result<std::unique_ptr<Server>> {
    log::debug(kTarget, "cannot serve on {}: {}", address, text);
    return util::make_error(std::move(text));
  };
  auto table = bind_tables(options.services);
  if (!table.ok()) return refuse(table.error().text);
  auto listener = Listener::open(address, options.connections);
  if (!listener.ok()) return refuse(listener.error().text);
  keep_grpc_initialised();
  bool needs_pool = false;
  for (const auto& [path, bound] : table.value()) needs_pool |= bound.row->mode == Mode::Pool;
  auto impl = std::make_unique<Impl>(std::move(options), std::move(table.value()));
  if (needs_pool) {
    try {
      impl->pool = std::make_unique<WorkerPool>(impl->options.pool_threads);
    } catch (const std::system_error& e) {
      return refuse(fmt::format("cannot start the worker threads: {}", e.what()));
    }
  }
  try {
    impl->budget = std::make_unique<CallBudget>(impl->options.limits);
  } catch (const std::system_error& e) {
    return refuse(fmt::format("cannot start the worker threads: {}", e.what()));
  }
  if (impl->options.trim_when_idle) {
    try {
      impl->idle_trim = std::make_unique<util::IdleTrim>();
    } catch (const std::system_error& e) {
      return refuse(fmt::format("cannot start the worker threads: {}", e.what()));
    }
  }
  // No listening port of gRPC's own: the listener accepts within its bounds and hands each
  // connection over, and gRPC applies the settings below to it as to one it accepted.
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kCoreReceiveLimit);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
  // The window of a stream whose request is not being read stays gRPC's default (64 KiB):
  // what the budget leaves unread is not let in by a window grown on the measured bandwidth. No
  // memory quota either: reclaiming one sends GOAWAY to every idle connection, a shared
  // channel's included; the budget bounds the calls instead.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.RegisterCallbackGenericService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server) return refuse("transport error");
  impl->listener = std::move(listener.value());
  grpc::Server* server = impl->server.get();
  if (auto started = impl->listener->start(
          [server](int fd) { grpc::AddInsecureChannelFromFd(server, fd); });
      !started.ok()) {
    impl->shutdown();
    return refuse(started.error().text);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace vek::rpc
