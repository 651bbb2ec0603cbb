#include "gateway/forwarder.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "gateway/http/body.hpp"
#include "gateway/json/request_reader.hpp"
#include "proto/json.hpp"
#include "rpc/status.hpp"
#include "util/log.hpp"

namespace vek::gateway {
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
};

http::Response json_answer(const pb::Message& reply) {
  return http::Response{200, {{"content-type", "application/json"}}, proto::to_json(reply)};
}

void forward(const BoundRoute& route, const pb::Message& request, const http::Responder& responder) {
  std::unique_ptr<pb::Message> reply(route.reply_prototype->New());
  // `done` keeps only the responder and a static target: it may run after the route's
  // handler and the connection are gone, and the responder writes nothing to a closed one.
  auto call = std::make_shared<rpc::CallHandle>(route.client.call_async(
      route.path, request, std::move(reply),
      [responder, target = route.log_target](rpc::CallStatus status,
                                            std::unique_ptr<pb::Message> reply) {
        if (status.ok()) return responder.answer(json_answer(*reply));
        if (responder.gone()) return;  // the client left and cancelled the call: no record
        log::error(target, "gRPC: {}", rpc::display(status));
        responder.answer(http::Response{500, {}, {}});
      }));
  // The hook keeps the handle, and so the call's cancellation, until the request is answered
  // or gone; a request already gone cancels at once.
  responder.on_cancel([call] { call->cancel(); });
}

void handle(const BoundRoute& route, http::Request request, const http::Responder& responder) {
  if (!route.reads_body) return forward(route, *route.empty_request, responder);
  auto message = json::read_request(request.body, *route.request_type);
  if (!message.ok()) {
    const json::Refusal& refusal = message.error();
    return responder.answer(http::text_refusal(refusal.status, refusal.text));
  }
  forward(route, *message.value(), responder);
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
        factory->GetPrototype(method->input_type()), factory->GetPrototype(method->output_type())});
    http::BodyRule body = bound->reads_body ? http::BodyRule::Json : http::BodyRule::None;
    routes.push_back(http::Route{row.method, std::string(row.path), body,
                                 [bound](http::Request request, http::Responder responder) {
                                   handle(*bound, std::move(request), responder);
                                 }});
  }
  return routes;
}

}  // namespace vek::gateway
