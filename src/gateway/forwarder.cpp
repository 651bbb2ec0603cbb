#include "gateway/forwarder.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "gateway/call_turns.hpp"
#include "http/body.hpp"
#include "gateway/json/request_reader.hpp"
#include "proto/json.hpp"
#include "rpc/completion.hpp"
#include "rpc/status.hpp"
#include "util/log.hpp"

namespace vek::gateway {

class CallGate {
 public:
  explicit CallGate(std::size_t limit) : turns_(limit) {}

  // Runs `start` now, or on the thread of the call that ends before its turn; never once the
  // request has gone meanwhile. `start` must make the call end with leave().
  void enter(std::uint64_t client, std::function<void()> start, const http::Responder& responder,
             const std::shared_ptr<CallGate>& self) {
    CallTurns::Asked asked;
    {
      std::lock_guard lock(mutex_);
      asked = turns_.ask(client);
      if (!asked.now) parked_.emplace(asked.ticket, std::move(start));
    }
    if (asked.now) return start();
    // Replaced by the call's own hook once it starts.
    responder.on_cancel([weak = std::weak_ptr<CallGate>(self), ticket = asked.ticket] {
      if (auto gate = weak.lock()) gate->withdraw(ticket);
    });
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return turns_.waiting();
  }

  // A call under way ended: the next in turn starts.
  void leave() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (auto ticket = turns_.ended()) next = take(*ticket);
    }
    if (next) next();
  }

 private:
  void withdraw(CallTurns::Ticket ticket) {
    std::function<void()> gone;  // its captures go outside the lock
    std::lock_guard lock(mutex_);
    if (turns_.withdraw(ticket)) gone = take(ticket);
  }

  std::function<void()> take(CallTurns::Ticket ticket) {
    auto it = parked_.find(ticket);
    std::function<void()> start = std::move(it->second);
    parked_.erase(it);
    return start;
  }

  std::mutex mutex_;
  CallTurns turns_;
  std::unordered_map<CallTurns::Ticket, std::function<void()>> parked_;
};

std::shared_ptr<CallGate> make_gate(std::size_t limit) { return std::make_shared<CallGate>(limit); }

std::size_t calls_waiting(CallGate& gate) { return gate.waiting(); }

namespace {

namespace pb = google::protobuf;

// What one route's handler needs, shared by every request on it.
struct BoundRoute {
  rpc::Client client;
  std::shared_ptr<ClientLanes> lanes;  // null: calls go at once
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

// The call names the HTTP client it is made for, so that an upstream serving clients in turn
// (the DXL bus) tells the clients on the gateway's one channel apart.
// gate: the gate the call was let through, left when it ends; exit: the same for a lane.
void forward(const BoundRoute& route, const pb::Message& request, const std::string& peer,
             const http::Responder& responder, std::shared_ptr<CallGate> gate,
             ClientLanes::Exit exit = nullptr) {
  std::unique_ptr<pb::Message> reply(route.reply_prototype->New());
  // `done` keeps only the responder and a static target: it may run after the route's
  // handler and the connection are gone, and the responder writes nothing to a closed one.
  auto call = std::make_shared<rpc::CallHandle>(route.client.call_async(
      route.path, request, std::move(reply),
      [responder, target = route.log_target, gate, exit = std::move(exit)](
          rpc::CallStatus status, std::unique_ptr<pb::Message> reply) {
        // The next call in turn (of the channel, or of the client's lane) starts once this one
        // has ended, whatever its end.
        struct Then {
          CallGate* gate;
          const ClientLanes::Exit& exit;
          ~Then() {
            if (gate != nullptr) gate->leave();
            if (exit) exit();
          }
        } then{gate.get(), exit};
        if (status.ok()) return responder.answer(json_answer(*reply));
        if (responder.gone()) return;  // the client left and cancelled the call: no record
        // A call is cancelled only for its client leaving (its request's cancellation may come
        // round before the request is seen gone here) or the system stopping: no fault.
        if (status.code == rpc::Code::Cancelled) {
          log::debug(target, "gRPC: {}", rpc::display(status));
        } else {
          log::error(target, "gRPC: {}", rpc::display(status));
        }
        responder.answer(http::Response{500, {}, {}});
      },
      {{std::string(rpc::kOnBehalfOf), peer}}));
  // The hook keeps the handle, and so the call's cancellation, until the request is answered
  // or gone; a request already gone cancels at once.
  responder.on_cancel([call] { call->cancel(); });
}

// The call waits in its client's lane until the client's earlier calls have ended; a request
// that goes meanwhile leaves the lane unstarted.
void forward_in_lane(const std::shared_ptr<const BoundRoute>& route,
                     std::shared_ptr<const pb::Message> request, const std::string& peer,
                     const http::Responder& responder) {
  const std::shared_ptr<ClientLanes>& lanes = route->lanes;
  const std::uint64_t ticket = lanes->ticket();
  responder.on_cancel([weak = std::weak_ptr<ClientLanes>(lanes), peer, ticket] {
    if (auto held = weak.lock()) held->withdraw(peer, ticket);
  });
  lanes->enter(peer, ticket, [route, request, peer, responder](ClientLanes::Exit exit) {
    if (responder.gone()) return false;
    forward(*route, *request, peer, responder, nullptr, std::move(exit));
    return true;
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
  if (route->lanes) return forward_in_lane(route, std::move(message), request.peer, responder);
  // Waiting for its turn, the request holds only its message and its responder.
  route->gate->enter(
      request.client,
      [route, message = std::move(message), peer = std::move(request.peer), responder] {
        forward(*route, *message, peer, responder, route->gate);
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
  auto gate = upstream.gate ? upstream.gate : make_gate();
  std::vector<http::Route> routes;
  routes.reserve(rows.size());
  for (const RouteRow& row : rows) {
    const auto* method = service->FindMethodByName(std::string(row.rpc));
    if (method == nullptr) {
      return util::make_error(fmt::format("routes: {} has no method {}", upstream.service, row.rpc));
    }
    auto bound = std::make_shared<const BoundRoute>(BoundRoute{
        upstream.client, upstream.lanes, upstream.log_target, grpc_path(upstream.service, row.rpc),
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
