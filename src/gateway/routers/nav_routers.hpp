#pragma once
// The navigation router: six commands of the navigation service by POST.

#include <span>
#include <vector>

#include "gateway/forwarder.hpp"
#include "gateway/http/router.hpp"
#include "rpc/client.hpp"
#include "util/result.hpp"

namespace vek::gateway::routers {

inline constexpr std::string_view kNavTarget = "vek_api_gateway::routers::nav_routers";

struct NavigationGatewayRouter {
  static std::span<const RouteRow> rows();
  static util::Result<std::vector<http::Route>> create(rpc::Client client);
};

}  // namespace vek::gateway::routers
