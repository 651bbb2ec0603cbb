#pragma once
// The gateway's REST routes as rows: one row per routed service (where its routes sit, which
// upstream serves it, under which target it logs) holding the route rows of that service.
// Adding a route is adding a route row; adding a service is adding a service row.
//
//   for (const routers::RoutedService& service : routers::routed_services()) {
//     auto routes = routers::service_routes(service, channels[service.upstream]);  // or its own
//     if (!routes.ok()) return routes.error();   // a row names no method of the service
//     ...   // nested under the gateway's prefix followed by service.nest
//   }

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "gateway/forwarder.hpp"
#include "http/router.hpp"
#include "rpc/addrs.hpp"
#include "rpc/client.hpp"
#include "util/result.hpp"

namespace google::protobuf {
class Descriptor;
}
namespace vek::gateway::routers {

struct RoutedService {
  std::string_view nest;    // "/nav", under the gateway's prefix
  rpc::AddrIndex upstream;  // rpc::kNavigation
  // Any message of the service's schema file, whose one service the routes call. Naming a
  // generated type also keeps the schema's code, and so its service, in the link.
  const google::protobuf::Descriptor* (*schema)();
  std::string_view log_target;  // "vek_api_gateway::routers::nav_routers"
  std::span<const RouteRow> rows;
  // Whether its calls go on a channel of their own (kOwnChannel) rather than the one its
  // upstream's other services share: for calls that may wait long upstream, which must not
  // take the room of the others' calls on one connection. Each HTTP client's calls to it go
  // one after another (kOneCallPerClient).
  bool own_channel = false;
};

inline constexpr bool kOwnChannel = true;

// The routed services in nesting order: MSP, DXL, navigation, vision.
std::span<const RoutedService> routed_services();

// The full name of the service that `service`'s routes call: "vek.nav.NavigationManager".
std::string_view service_name(const RoutedService& service);

// The routes of `service` relative to its nest, calling its upstream over `channel`. Building
// them makes no call and logs nothing; an error only for a row that names no method of the
// service. Services on one channel share its gate (forwarder.hpp); none: a gate of their own.
util::Result<std::vector<http::Route>> service_routes(const RoutedService& service,
                                                      std::shared_ptr<rpc::Channel> channel,
                                                      std::shared_ptr<CallGate> gate = {});

}  // namespace vek::gateway::routers
