#pragma once
// vek.msp.MspService and vek.dxl.DxlService as tables of the server core: a row per method,
// built from the read, command and DXL tables, over the one shared service object.
//
//   auto service = std::make_shared<const MspServiceImpl>(daemon.get_command_sender());
//   rpc::Server::start({"[::1]:50051", {msp_service_table(service)}});
//
// Reads answer from the daemon's reply callback: no thread waits for the flight controller,
// and a caller that goes away leaves its command to be carried out all the same. Commands are
// answered once queued; a full queue makes them wait in line without holding a gRPC thread.
// DXL calls, likewise, wait in the bus's line and for the daemon without a thread.

#include <memory>

#include "msp/service.hpp"
#include "rpc/server.hpp"

namespace vek::msp {

inline constexpr std::string_view kMspServiceName = "vek.msp.MspService";

inline constexpr std::string_view kDxlServiceName = "vek.dxl.DxlService";

rpc::ServiceTable msp_service_table(std::shared_ptr<const MspServiceImpl> service);
// DXL operations, answered as the reads are: no thread waits for the bus or the daemon.
rpc::ServiceTable dxl_service_table(std::shared_ptr<const MspServiceImpl> service);

}  // namespace vek::msp
