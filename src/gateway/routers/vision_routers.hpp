#pragma once
// The vision router: five reads of the vision service by GET.

#include <span>
#include <vector>

#include "gateway/forwarder.hpp"
#include "gateway/http/router.hpp"
#include "rpc/client.hpp"
#include "util/result.hpp"

namespace vek::gateway::routers {

inline constexpr std::string_view kVisionTarget = "vek_api_gateway::routers::vision_routers";

struct VisionGatewayRouter {
  static std::span<const RouteRow> rows();
  static util::Result<std::vector<http::Route>> create(rpc::Client client);
};

}  // namespace vek::gateway::routers
