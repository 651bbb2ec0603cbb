/*
 * Maps POST paths to method names of the navigation service; make_routes() turns the table into
 * routes that call through the given client.
 */
#include "gateway/routers/nav_routers.hpp"

#include "nav.pb.h"

namespace vek::gateway::routers {
namespace {

using http::Method;

// Takeoff and altitude read the same record; only the method they call differs.
constexpr RouteRow kNavRows[] = {
    {Method::Post, "/cmd/takeoff", "CommandTakeoff"},
    {Method::Post, "/cmd/land", "CommandLand"},
    {Method::Post, "/cmd/move", "CommandMove"},
    {Method::Post, "/cmd/velocity", "CommandVelocity"},
    {Method::Post, "/cmd/altitude", "CommandAltitude"},
    {Method::Post, "/cmd/yaw", "CommandYaw"},
};

}  // namespace

// The span views a constant with static storage, so it stays valid after the call.
std::span<const RouteRow> NavigationGatewayRouter::rows() { return kNavRows; }

util::Result<std::vector<http::Route>> NavigationGatewayRouter::create(rpc::Client client) {
  // service(0) is the first service declared in the file that declares Land, so the order of
  // services there decides which one is called.
  const auto& service = vek::nav::Land::descriptor()->file()->service(0)->full_name();
  return make_routes({std::move(client), service, kNavTarget}, kNavRows);
}

}  // namespace vek::gateway::routers
