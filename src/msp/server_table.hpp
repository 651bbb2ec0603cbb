#pragma once
// vek.msp.MspService as a table of the server core: a row per method, built from the read
// and command tables, over the one shared service object.
//
//   auto service = std::make_shared<const MspServiceImpl>(daemon.get_command_sender());
//   rpc::Server::start({"[::1]:50051", {msp_service_table(service)}});
//
// Reads answer from the daemon's reply callback: no thread waits for the flight controller,
// and a caller that goes away leaves its command to be carried out all the same. Commands are
// answered once their frame is written; a full queue makes them wait in line without holding
// a gRPC thread.

#include <memory>

#include "msp/ops/service.hpp"
#include "rpc/server.hpp"

namespace vek::msp {

inline constexpr std::string_view kMspServiceName = "vek.msp.MspService";

rpc::ServiceTable msp_service_table(std::shared_ptr<const MspServiceImpl> service);

}  // namespace vek::msp
