#include "rpc/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "http/server.hpp"
#include "http/site.hpp"
#include "rpc/unary.hpp"
#include "rpc/worker_pool.hpp"
#include "util/admission.hpp"
#include "util/log.hpp"
#include "util/turns.hpp"

namespace vek::rpc {
namespace {

constexpr std::string_view kTarget = "vek_api_core::rpc";
constexpr std::string_view kNoAnswer = "internal fault";
// What a request's body holds at once: one message at the limit being gathered, and a frame of
// what follows it. Its messages are taken as they come, so the body itself may be of any length.
constexpr std::size_t kBodyLimit = kMessageLimit + 5 + 64 * 1024;
// Connections held at once: enough that many local programs each holding connections never
// make the service close a client's; at the bound the one that has done least makes room.
constexpr int kConnections = 2048;
// Calls held at once, whole server: under way, waiting for a thread, or waiting for what they
// asked for (a bus, a link, a registry). Twice the connections, so that a call on each
// connection never fills it; at the bound the biggest holder's newest call gives way
// (util::Admission), so one program holding many calls never locks another client out.
constexpr std::size_t kCallsHeld = 2 * kConnections;
// Calls of pool rows on the pool at once; the rest wait for a thread in turn, one connection
// after another. A call that only waits takes no turn: it holds no thread, and making it wait
// for calls held long (a scan, a wait for a service) would hold its client as long.
constexpr std::size_t kCallsUnderWay = 1000;

// A method as served: its path, the prototype of its request type, its row and its route.
struct Bound {
  std::string path;  // "/vek.observer.ObserverService/NotifyReady"
  const google::protobuf::Message* prototype;
  const Row* row;
  http::Route route;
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
                  rows[static_cast<std::size_t>(i)], {}};
      table.emplace(std::move(path), std::move(bound));
    }
  }
  return table;
}

class Call;
class CallRef;

// The answer at a call's deadline.
CallStatus timed_out() { return cancelled("Timeout expired"); }

// A request's body as it comes, and the deadline its head set.
class Reading final : public http::BodyReader {
 public:
  Reading(const google::protobuf::Message& prototype,
          std::optional<std::chrono::steady_clock::time_point> deadline)
      : messages(prototype), deadline(deadline) {}

  std::optional<http::Response> take(std::string& body) override {
    if (auto failure = messages.take(body)) return unary::status(*failure);
    return std::nullopt;
  }

  unary::MessageReader messages;
  const std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A call waiting for its turn, and what starts its operation.
struct Waiting;

// What the server and its calls share; a call may outlive the server (an operation keeps its
// completion), so this goes with the last of them. Calls whose operation has started and not
// answered are listed, for shut-down to cancel; calls with a deadline are kept by it, each with
// a reference of its own, for the deadline thread.
struct Calls {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::unordered_set<Call*> open;
  std::multimap<std::chrono::steady_clock::time_point, Call*> deadlines;
  std::unordered_map<Call*, decltype(deadlines)::iterator> due;
  bool stopping = false;
  util::Admission<Call*> admission{kCallsHeld};
  std::unique_ptr<util::Turns<Waiting>> turns;  // pool rows' calls, waiting for a thread
  bool draining = false;
  bool drain_due = false;  // a call ended while others wait: the deadline thread lets them in

  Calls();
  ~Calls();
  // Lets the call in: start runs now, or for a pool row's call in its turn. False when the
  // call is refused; a call held before it may be refused in its place.
  bool admit(Call* call, std::function<void()> start, bool on_pool);
  // Starts the calls whose turn has come, on this thread; one thread at a time.
  void drain();

  // False when shut-down has begun.
  bool list(Call* call);
  void arm(Call* call, std::chrono::steady_clock::time_point when);
  // The call has been answered: it is neither open nor due any more.
  void forget(Call* call);
  // Runs on the deadline thread until stop: cancels calls past their deadline, and starts the
  // calls let in when others end.
  void watch(std::stop_token stop);
  // Shut-down: the open calls, each with a reference for the caller.
  std::vector<Call*> stop();
  void drop_deadlines();
};

// One call from its whole request to its answer. Reference counted (PendingCall): the code that
// serves the request holds one, each completion handle, pool task, cancel hook and deadline one
// more; the last one gone deletes it.
class Call final : public detail::PendingCall {
 public:
  Call(std::shared_ptr<Calls> calls, http::Responder responder, http::Request& request,
       std::optional<std::chrono::steady_clock::time_point> deadline)
      : calls_(std::move(calls)),
        responder_(std::move(responder)),
        peer_(peer_name(request.peer)),
        headers_(std::move(request.headers)),
        connection_(request.client),
        behalf_(behalf_of(metadata(kOnBehalfOf))),
        deadline_(deadline) {}

  std::string peer() const override { return peer_; }
  std::string metadata(std::string_view key) const override {
    for (const auto& header : headers_) {
      if (header.name == key) return header.value;
    }
    return {};
  }
  std::uint64_t connection() const override { return connection_; }
  std::optional<std::chrono::steady_clock::time_point> deadline() const override {
    return deadline_;
  }

  // Whom it is held for: its connection, or the client the gateway names on it.
  util::ClientId client() const { return {connection_, behalf_}; }

  // Its place in admission and in the pool's line, under Calls::mutex.
  std::uint64_t held = 0;  // its admission ticket; 0 once it holds no place
  bool in_line = false;
  bool admitted = false;
  std::uint64_t ticket = 0;

 private:
  // gRPC's way of naming a peer ("ipv6:[::1]:40100"), which callers already key clients on.
  static std::string peer_name(const std::string& peer) {
    if (peer.empty()) return {};
    return (peer.front() == '[' ? "ipv6:" : "ipv4:") + peer;
  }

  bool caller_gone() const noexcept override {
    return responder_.gone() || (deadline_ && *deadline_ <= std::chrono::steady_clock::now());
  }

  void deliver(EncodedAnswer&& answer) noexcept override {
    calls_->forget(this);
    http::Responder responder = std::move(responder_);
    try {
      responder.answer(answer.ok() ? unary::reply(*answer) : unary::status(answer.error()));
    } catch (...) {
      // Out of memory: the stream is answered 500 as the responder goes.
    }
  }

  std::shared_ptr<Calls> calls_;
  http::Responder responder_;
  const std::string peer_;
  const std::vector<http::Header> headers_;
  const std::uint64_t connection_;
  const std::uint64_t behalf_;
  const std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A counted reference to a call, for hooks and tasks.
class CallRef {
 public:
  explicit CallRef(Call* call) noexcept : call_(call) { call_->add_ref(); }
  CallRef(const CallRef& other) noexcept : CallRef(other.call_) {}
  CallRef& operator=(CallRef other) noexcept {
    std::swap(call_, other.call_);
    return *this;
  }
  ~CallRef() { call_->drop_ref(); }
  Call* operator->() const noexcept { return call_; }
  Call* get() const noexcept { return call_; }

 private:
  Call* call_;
};

struct Waiting {
  CallRef call;
  std::function<void()> start;
};

Calls::Calls()
    : turns(std::make_unique<util::Turns<Waiting>>(util::TurnLimits{.under_way = kCallsUnderWay})) {}
Calls::~Calls() = default;

bool Calls::admit(Call* call, std::function<void()> start, bool on_pool) {
  std::optional<CallRef> refused;
  std::optional<Waiting> withdrawn;
  {
    std::lock_guard lock(mutex);
    // Answered already (its client went): it takes no place.
    if (call->answered()) return true;
    auto let = admission.admit(call->client(), call);
    if (!let.ticket) return false;
    call->held = *let.ticket;
    if (let.refused) {
      Call* other = *let.refused;
      other->held = 0;
      refused.emplace(other);
      if (other->in_line && !other->admitted) {
        other->in_line = false;
        withdrawn = turns->withdraw(other->client(), other->ticket);
      }
    }
    if (on_pool) {
      call->in_line = true;
      call->ticket = turns->push(call->client(), Waiting{CallRef(call), std::move(start)});
    }
  }
  withdrawn.reset();
  if (refused) (*refused)->cancel(make_status(Code::ResourceExhausted, "too many calls in progress"));
  if (on_pool) {
    drain();
  } else {
    start();
  }
  return true;
}

void Calls::drain() {
  std::vector<Waiting> ready;
  {
    std::lock_guard lock(mutex);
    if (draining) return;  // the thread draining takes what comes meanwhile too
    draining = true;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex);
      while (auto next = turns->pop()) {
        next->item.call->admitted = true;
        admission.pin(next->item.call->held);
        ready.push_back(std::move(next->item));
      }
      if (ready.empty()) {
        draining = false;
        return;
      }
    }
    for (auto& waiting : ready) waiting.start();
    ready.clear();
  }
}

bool Calls::list(Call* call) {
  std::lock_guard lock(mutex);
  // An answer delivered before this lock was taken has already been forgotten: never list it.
  if (call->answered()) return true;
  if (stopping) return false;
  open.insert(call);
  return true;
}

void Calls::arm(Call* call, std::chrono::steady_clock::time_point when) {
  {
    std::lock_guard lock(mutex);
    if (call->answered() || stopping) return;
    call->add_ref();
    due.emplace(call, deadlines.emplace(when, call));
  }
  changed.notify_all();
}

void Calls::forget(Call* call) {
  bool armed = false;
  bool freed = false;
  std::optional<Waiting> withdrawn;
  {
    std::lock_guard lock(mutex);
    open.erase(call);
    if (auto it = due.find(call); it != due.end()) {
      deadlines.erase(it->second);
      due.erase(it);
      armed = true;
    }
    if (call->held != 0) {
      admission.ended(call->held);
      call->held = 0;
    }
    if (call->in_line) {
      call->in_line = false;
      const util::ClientId client = call->client();
      if (call->admitted) {
        turns->ended(client);
        freed = true;
      } else {
        withdrawn = turns->withdraw(client, call->ticket);
      }
    }
  }
  // Whoever answers holds a reference of its own, so these are never the last one.
  withdrawn.reset();
  if (armed) call->drop_ref();
  if (freed) {
    // The calls let in now start on the server's own thread, never on the thread that answered
    // (an operation's, which may hold locks of its own).
    {
      std::lock_guard lock(mutex);
      if (turns->waiting() == 0) return;
      drain_due = true;
    }
    changed.notify_all();
  }
}

void Calls::watch(std::stop_token stop) {
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    if (drain_due) {
      drain_due = false;
      lock.unlock();
      drain();
      lock.lock();
      continue;
    }
    if (deadlines.empty()) {
      changed.wait(lock, stop, [this] { return !deadlines.empty() || drain_due; });
      continue;
    }
    const auto first = deadlines.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      const auto when = first->first;
      changed.wait_until(lock, stop, when, [&] {
        return deadlines.empty() || deadlines.begin()->first < when || drain_due;
      });
      continue;
    }
    Call* call = first->second;
    due.erase(call);
    deadlines.erase(first);
    lock.unlock();
    call->cancel(timed_out());
    call->drop_ref();
    lock.lock();
  }
}

std::vector<Call*> Calls::stop() {
  std::lock_guard lock(mutex);
  stopping = true;
  std::vector<Call*> calls(open.begin(), open.end());
  for (Call* call : calls) call->add_ref();
  return calls;
}

void Calls::drop_deadlines() {
  std::vector<Call*> calls;
  {
    std::lock_guard lock(mutex);
    for (const auto& [when, call] : deadlines) calls.push_back(call);
    deadlines.clear();
    due.clear();
  }
  for (Call* call : calls) call->drop_ref();
}

// The server's site on the HTTP core: the path table, and what each call goes through between
// its whole request and its operation.
class Dispatch final : public http::Site {
 public:
  Dispatch(PathTable table, std::vector<std::string> services)
      : table_(std::move(table)), services_(std::move(services)) {
    for (auto& [path, bound] : table_) {
      bound.route.method = http::Method::Post;
      bound.route.path = path;
      bound.route.body = http::BodyRule::Raw;
      bound.route.body_limit = kBodyLimit;
      bound.route.handler = [this, b = &bound](http::Request request, http::Responder responder) {
        serve(*b, std::move(request), std::move(responder));
      };
    }
  }

  http::Plan plan(const http::Request& head) const override {
    auto it = table_.find(head.path);
    if (it == table_.end()) return {nullptr, unary::unknown_path(in_service(head.path))};
    // Only the first counts; the body is not read.
    if (const std::string* encoding = head.header("grpc-encoding");
        encoding && *encoding != "identity") {
      return {nullptr, unary::status(unary::compression_refused(*encoding),
                                     {{"grpc-accept-encoding", "identity"}})};
    }
    const Bound& bound = it->second;
    // The deadline counts from the head's arrival, whenever the body ends.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (const std::string* timeout = head.header("grpc-timeout")) {
      if (auto left = unary::parse_timeout(*timeout)) {
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(*left);
      }
    }
    http::Plan plan{&bound.route, {}, std::make_shared<Reading>(*bound.prototype, deadline)};
    if (deadline) {
      plan.deadline = deadline;
      plan.late = unary::status(timed_out());
    }
    return plan;
  }

  void finish(const http::CorsContext&, http::Response&) const override {}

  http::Response too_large() const override {
    return unary::status(make_status(Code::ResourceExhausted,
                                     fmt::format("request stream over {} bytes", kBodyLimit)));
  }

  bool serves_http1() const override { return false; }

  bool needs_pool() const {
    return std::any_of(table_.begin(), table_.end(),
                       [](const auto& entry) { return entry.second.row->mode == Mode::Pool; });
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::unique_ptr<WorkerPool> pool;  // only when a row needs it

 private:
  bool in_service(std::string_view path) const {
    for (const auto& service : services_) {
      if (path.size() > service.size() + 1 && path[0] == '/' &&
          path.substr(1, service.size()) == service && path[service.size() + 1] == '/') {
        return true;
      }
    }
    return false;
  }

  // The request is whole: the operation runs with its first message.
  void serve(const Bound& bound, http::Request request, http::Responder responder) const {
    auto* reading = dynamic_cast<Reading*>(request.reader.get());
    if (reading == nullptr) return responder.answer(unary::status(internal(std::string(kNoAnswer))));
    auto first = reading->messages.finish(request.body);
    if (!first.ok()) return responder.answer(unary::status(first.error()));
    std::shared_ptr<google::protobuf::Message> message = std::move(first.value());
    const auto deadline = reading->deadline;
    request.reader.reset();
    std::string().swap(request.body);
    // Past it already (the request waited for its turn on its connection): nothing runs.
    if (deadline && *deadline <= std::chrono::steady_clock::now()) {
      return responder.answer(unary::status(timed_out()));
    }
    auto* call = new Call(calls, responder, request, deadline);
    CallRef ref(call);
    call->drop_ref();  // the constructor's own: `ref` holds it from here on
    (void)call->begin();
    if (!calls->list(call)) return call->cancel();
    if (deadline) calls->arm(call, *deadline);
    responder.on_cancel([ref] { ref->cancel(); });
    std::function<void()> start = [ref, message, &bound] {
      if (!ref->answered()) run(bound, *message, ref.get());
    };
    const bool on_pool = bound.row->mode == Mode::Pool;
    if (on_pool) {
      start = [pool = pool.get(), start = std::move(start)] { pool->submit(start); };
    }
    if (!calls->admit(call, std::move(start), on_pool)) {
      Responder(call).complete(make_status(Code::ResourceExhausted, "too many calls in progress"));
    }
  }

  static void run(const Bound& bound, const google::protobuf::Message& request, Call* call) {
    Responder done(call);
    try {
      bound.row->run(request, done);
    } catch (const std::exception& e) {
      log::error(kTarget, "operation {} failed: {}", bound.path, e.what());
      done.complete(internal(std::string(kNoAnswer)));
    } catch (...) {
      log::error(kTarget, "operation {} failed", bound.path);
      done.complete(internal(std::string(kNoAnswer)));
    }
  }

  PathTable table_;
  const std::vector<std::string> services_;
};

// Each connection holds a descriptor: the soft limit (often 1,024) goes up to the hard one, so
// that the server's own connection bound is what limits.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // where it cannot be raised, the soft limit stays
}

// "[::1]:50060" or "127.0.0.1:50060": the address without brackets, and the port.
std::optional<std::pair<std::string, std::uint16_t>> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int number = std::stoi(std::string(port));
  if (number > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(number)};
}

}  // namespace

struct Server::Impl {
  void shutdown();

  ServerOptions options;
  std::shared_ptr<Dispatch> dispatch;
  std::unique_ptr<http::Server> http;
  std::jthread deadlines;
  std::once_flag shutdown_once;
};

void Server::Impl::shutdown() {
  std::call_once(shutdown_once, [this] {
    // Open calls are cancelled first, so that waiting operations let go of them at once.
    for (Call* call : dispatch->calls->stop()) {
      call->cancel();
      call->drop_ref();
    }
    http.reset();  // closes every connection; calls still reading their request go with it
    dispatch->pool.reset();  // joins; every call has been answered, so each task left does nothing
    if (deadlines.joinable()) {
      deadlines.request_stop();
      deadlines.join();
    }
    dispatch->calls->drop_deadlines();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { shutdown(); }

void Server::shutdown() { impl_->shutdown(); }

int Server::port() const { return impl_->http ? impl_->http->port() : 0; }

util::Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  const std::string address = options.address;
  auto refuse = [&address](std::string text) -> util::Result<std::unique_ptr<Server>> {
    log::debug(kTarget, "cannot serve on {}: {}", address, text);
    return util::make_error(std::move(text));
  };
  auto table = bind_tables(options.services);
  if (!table.ok()) return refuse(table.error().text);
  auto where = split_address(address);
  if (!where) return refuse(fmt::format("invalid address {}", address));
  std::vector<std::string> services;
  for (const auto& t : options.services) services.emplace_back(t.service);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->dispatch = std::make_shared<Dispatch>(std::move(table.value()), std::move(services));
  try {
    if (impl->dispatch->needs_pool()) {
      impl->dispatch->pool = std::make_unique<WorkerPool>(impl->options.pool_threads);
    }
    impl->deadlines = std::jthread(
        [calls = impl->dispatch->calls](std::stop_token stop) { calls->watch(stop); });
  } catch (const std::system_error& e) {
    return refuse(fmt::format("cannot start the worker threads: {}", e.what()));
  }
  http::ServerOptions http_options;
  http_options.address = where->first;
  http_options.port = where->second;
  http_options.body_timeout = kRequestTime;
  http_options.trim_when_idle = impl->options.trim_when_idle;
  http_options.max_connections = kConnections;
  // One channel (the gateway's) carries the calls of many clients, each of whom may leave under
  // its call, and the gateway bounds what its own clients abandon: no share of resets here. A
  // call its client resets costs no more than the call, which admission bounds, and a stream
  // reset in the bytes that opened it starts none.
  http_options.share.connection_burst = 1e9;
  http_options.share.connection_rate = 1e9;
  http_options.share.server_burst = 1e9;
  http_options.share.server_rate = 1e9;
  raise_open_file_limit();
  auto served = http::Server::start(http_options, impl->dispatch);
  if (!served.ok()) {
    impl->shutdown();
    return refuse(served.error().text);
  }
  impl->http = std::move(served.value());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace vek::rpc
