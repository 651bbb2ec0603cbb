#pragma once
// vek.dxl.DxlService as a table of the server core: a row per operation of the DXL table.
// Calls wait in the bus's line and for the daemon without holding a thread.

#include <memory>
#include <string_view>

#include "dxl/service.hpp"
#include "rpc/server.hpp"

namespace vek::dxl {

inline constexpr std::string_view kDxlServiceName = "vek.dxl.DxlService";

rpc::ServiceTable dxl_service_table(std::shared_ptr<const DxlService> service);

}  // namespace vek::dxl
