#pragma once
// The MSP router (flight-controller reads by GET, commands by POST) and the DXL router (bus
// operations by POST). Both call the MSP process, on one shared channel.

#include <span>
#include <vector>

#include "gateway/forwarder.hpp"
#include "gateway/http/router.hpp"
#include "rpc/client.hpp"
#include "util/result.hpp"

namespace vek::gateway::routers {

inline constexpr std::string_view kMspTarget = "vek_api_gateway::routers::msp_routers";

struct MSPGatewayRouter {
  static std::span<const RouteRow> rows();
  // The routes relative to the MSP prefix; an error only for a table that names no method.
  static util::Result<std::vector<http::Route>> create(rpc::Client client);
};

struct DxlGatewayRouter {
  static std::span<const RouteRow> rows();
  static util::Result<std::vector<http::Route>> create(rpc::Client client);
};

}  // namespace vek::gateway::routers
