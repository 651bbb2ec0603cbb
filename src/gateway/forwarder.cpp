#include "gateway/forwarder.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "http/body.hpp"
#include "gateway/json/request_reader.hpp"
#include "proto/json.hpp"
#include "rpc/completion.hpp"
#include "rpc/status.hpp"
#include "util/log.hpp"

namespace vek::gateway {

// The calls of a group of routes in turn (util/turns.hpp), its lock held around the line
// only: what a turn starts runs outside it.
class CallGate {
 public:
  // Starts the call, or, when its request has gone, nothing: false.
  using Start = std::function<bool()>;

  explicit CallGate(util::TurnLimits limits) : turns_(limits) {}

  // Runs `start` now, or on the thread of the call that ends before its turn; never once the
  // request has gone meanwhile. A started call must end with leave().
  void enter(std::uint64_t client, Start start, const http::Responder& responder,
             const std::shared_ptr<CallGate>& self) {
    // Hooked before the call can start, so that the call's own hook replaces this one.
    auto ticket = std::make_shared<Ticket>(0);
    responder.on_cancel([weak = std::weak_ptr<CallGate>(self), client, ticket] {
      if (auto gate = weak.lock()) gate->withdraw(client, ticket);
    });
    std::unique_lock lock(mutex_);
    *ticket = turns_.push({client, 0}, std::move(start));
    run(std::move(lock));
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return turns_.waiting();
  }

  // A call under way ended: the next in turn starts.
  void leave(std::uint64_t client) {
    std::unique_lock lock(mutex_);
    turns_.ended({client, 0});
    run(std::move(lock));
  }

 private:
  using Ticket = util::Turns<Start>::Ticket;

  // Starts calls in turn while there is room, each outside the lock (held on entry); one
  // whose request has gone is passed over here, never by nesting.
  void run(std::unique_lock<std::mutex> lock) {
    for (;;) {
      auto next = turns_.pop();
      lock.unlock();
      if (!next) return;
      const util::ClientId client = next->client;
      const bool started = next->item();
      next.reset();  // its captures go outside the lock
      lock.lock();
      if (!started) turns_.ended(client);
    }
  }

  void withdraw(std::uint64_t client, const std::shared_ptr<Ticket>& ticket) {
    std::optional<Start> gone;  // its captures go outside the lock
    std::lock_guard lock(mutex_);
    gone = turns_.withdraw({client, 0}, *ticket);
  }

  std::mutex mutex_;
  util::Turns<Start> turns_;
};

std::shared_ptr<CallGate> make_gate(util::TurnLimits limits) {
  return std::make_shared<CallGate>(limits);
}

std::size_t calls_waiting(CallGate& gate) { return gate.waiting(); }

namespace {

namespace pb = google::protobuf;

// What one route's handler needs, shared by every request on it.
struct BoundRoute {
  rpc::Client client;
  std::string_view log_target;
  std::string path;  // the gRPC request path
  bool reads_body = false;
  const pb::Descriptor* request_type = nullptr;
  const pb::Message* empty_request = nullptr;  // the generated default instance
  const pb::Message* reply_prototype = nullptr;
  std::shared_ptr<CallGate> gate;
};

http::Response json_answer(const pb::Message& reply) {
  return http::Response{200, {{"content-type", "application/json"}}, proto::to_json(reply)};
}

// The call names the HTTP client it is made for by its connection's number, so that an
// upstream serving clients in turn (the DXL bus) tells the clients on the gateway's one
// channel apart. The gate it was let through is left when the call ends, whatever its end.
void forward(const BoundRoute& route, const pb::Message& request, std::uint64_t client,
             const http::Responder& responder, std::shared_ptr<CallGate> gate) {
  std::unique_ptr<pb::Message> reply(route.reply_prototype->New());
  // Set before the call is cancelled for its client's leaving (the system stopping closes every
  // client's connection): the cancellation may come round before the request is seen gone.
  auto left = std::make_shared<std::atomic<bool>>(false);
  // `done` keeps only the responder and a static target: it may run after the route's
  // handler and the connection are gone, and the responder writes nothing to a closed one.
  auto call = std::make_shared<rpc::CallHandle>(route.client.call_async(
      route.path, request, std::move(reply),
      [responder, target = route.log_target, gate = std::move(gate), client, left](
          rpc::CallStatus status, std::unique_ptr<pb::Message> reply) {
        struct Then {
          CallGate& gate;
          std::uint64_t client;
          ~Then() { gate.leave(client); }
        } then{*gate, client};
        if (status.ok()) return responder.answer(json_answer(*reply));
        // The client left and cancelled the call: no fault, no record.
        if (left->load() || responder.gone()) return;
        // Every other failure is one, an upstream's Cancelled included (its deadline passed,
        // or it gave up the call).
        log::error(target, "gRPC: {}", rpc::display(status));
        responder.answer(http::Response{500, {}, {}});
      },
      {{std::string(rpc::kOnBehalfOf), std::to_string(client)}}));
  // The hook keeps the handle, and so the call's cancellation, until the request is answered
  // or gone; a request already gone cancels at once.
  responder.on_cancel([call, left] {
    left->store(true);
    call->cancel();
  });
}

void handle(const std::shared_ptr<const BoundRoute>& route, http::Request request,
            const http::Responder& responder) {
  std::shared_ptr<const pb::Message> message(std::shared_ptr<const pb::Message>(), route->empty_request);
  if (route->reads_body) {
    auto read = json::read_request(request.body, *route->request_type);
    if (!read.ok()) {
      const json::Refusal& refusal = read.error();
      return responder.answer(http::text_refusal(refusal.status, refusal.text));
    }
    message = std::move(read.value());
  }
  // Waiting for its turn, the request holds only its message and its responder.
  const std::uint64_t client = request.client;
  route->gate->enter(
      client,
      [route, message = std::move(message), client, responder] {
        if (responder.gone()) return false;
        forward(*route, *message, client, responder, route->gate);
        return true;
      },
      responder, route->gate);
}

}  // namespace

std::string grpc_path(std::string_view service, std::string_view method) {
  return fmt::format("/{}/{}", service, method);
}

util::Result<std::vector<http::Route>> make_routes(const Upstream& upstream,
                                                   std::span<const RouteRow> rows) {
  const auto* service = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(upstream.service));
  if (service == nullptr) return util::make_error(fmt::format("routes: unknown service {}", upstream.service));
  auto* factory = pb::MessageFactory::generated_factory();
  auto gate = upstream.gate ? upstream.gate : make_gate(upstream.limits);
  std::vector<http::Route> routes;
  routes.reserve(rows.size());
  for (const RouteRow& row : rows) {
    const auto* method = service->FindMethodByName(std::string(row.rpc));
    if (method == nullptr) {
      return util::make_error(fmt::format("routes: {} has no method {}", upstream.service, row.rpc));
    }
    auto bound = std::make_shared<const BoundRoute>(BoundRoute{
        upstream.client, upstream.log_target, grpc_path(upstream.service, row.rpc),
        row.method == http::Method::Post, method->input_type(),
        factory->GetPrototype(method->input_type()), factory->GetPrototype(method->output_type()),
        gate});
    http::BodyRule body = bound->reads_body ? http::BodyRule::Json : http::BodyRule::None;
    routes.push_back(http::Route{row.method, std::string(row.path), body,
                                 [bound](http::Request request, http::Responder responder) {
                                   handle(bound, std::move(request), responder);
                                 }});
  }
  return routes;
}

}  // namespace vek::gateway
