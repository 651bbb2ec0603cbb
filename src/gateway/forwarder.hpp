#pragma once
// The road of every REST route: one HTTP request becomes one unary gRPC call on the router's
// channel, and the call's outcome becomes the answer.
//
//   constexpr gateway::RouteRow kRows[] = {
//       {http::Method::Get, "/attitude", "GetAttitude"},
//       {http::Method::Post, "/cmd/head", "SetHeadCmd"},
//   };
//   auto rows = gateway::make_routes(upstream, kRows);   // error: a row names no method
//
// A GET route sends the method's empty request; a POST route reads its JSON body into the
// method's request message first, and a body the strict reader refuses is answered with the
// reader's status and text, with no call made. A call that succeeds is answered 200 with the
// reply as JSON (content type exactly "application/json"); any failure writes one error record
// "gRPC: {}" with the status display under the router's log target and is answered 500 with an
// empty body. The call holds no thread while it is in flight. When the HTTP client goes away
// first, the call is cancelled (or, waiting its turn, never made), and nothing is logged or
// answered. Every call names the HTTP client by its connection's number in rpc::kOnBehalfOf.
//
// The routes of one group share its gate: their calls take turns by the HTTP connection they
// came on (util/turns.hpp), within the gate's limits. A shared channel's gate has at most
// kCallsUnderWay calls under way; an upstream that serves one call at a time has at most one
// call of each HTTP client. The others wait and start in turn as calls end. A request that
// goes away while it waits makes no call.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "rpc/client.hpp"
#include "util/result.hpp"
#include "util/turns.hpp"

namespace vek::gateway {

// One REST route as data: which HTTP method and path call which method of the router's service.
// The request and reply types are the method's own, read from the service's descriptor.
struct RouteRow {
  http::Method method;  // Get or Post
  std::string_view path;
  std::string_view rpc;  // "GetAttitude"
};

// Four times what an upstream server carries on one connection at once (rpc::server's stream
// bound): enough to keep the channel busy while answers travel.
inline constexpr std::size_t kCallsUnderWay = 400;

// The gate of a channel its routes' calls share: its upstream server takes them all on one
// connection.
inline constexpr util::TurnLimits kSharedChannel{.under_way = kCallsUnderWay};
// The gate of an upstream that serves one call at a time (the DXL bus): each HTTP client's
// calls go to it one after another, so the upstream's line, and the room on the gateway's one
// connection to it, hold one call per client, never thousands of one client's ahead of
// another's.
inline constexpr util::TurnLimits kOneCallPerClient{.per_client = 1};

// The calls under way on one channel and those waiting their turn; shared by its routes.
class CallGate;
std::shared_ptr<CallGate> make_gate(util::TurnLimits limits = kSharedChannel);
// How many calls wait their turn at the gate now.
std::size_t calls_waiting(CallGate& gate);

// Where a router's calls go and under which target its failure records are written.
struct Upstream {
  rpc::Client client;
  std::string_view service;     // "vek.msp.MspService"
  std::string_view log_target;  // "vek_api_gateway::routers::msp_routers"
  std::shared_ptr<CallGate> gate = {};  // the channel's; none: the routes get one of their own
  util::TurnLimits limits = kSharedChannel;  // of a gate of their own
};

// The route rows of `rows`, each calling `upstream`. Fails only on a row whose method the
// service does not have.
util::Result<std::vector<http::Route>> make_routes(const Upstream& upstream,
                                                   std::span<const RouteRow> rows);

// The request path of a method: "/vek.msp.MspService/GetAttitude".
std::string grpc_path(std::string_view service, std::string_view method);

}  // namespace vek::gateway
