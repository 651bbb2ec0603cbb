#pragma once
// The MSP process's main routine: the bridge between gRPC callers and the flight controller.

#include <stop_token>
#include <string>
#include <vector>

#include "msp/link/transmitters/transport.hpp"
#include "rpc/addrs.hpp"
#include "util/result.hpp"

namespace vek::config {
class MspConfig;
}
namespace vek::rpc {
struct ServiceTable;
}

namespace vek::msp {

class BoardInfo;
class CommandQueue;

inline constexpr std::string_view kMspLogTarget = "vek_api_msp";

// The start-up handshake with the observer around the bridge: permission, the MSP section
// from the configuration service, the daemon over the chosen link, the board read, the preset
// switch by board, then vek.msp.MspService (and the services that share its listener) on the
// MSP address, ready after a short pause, served until stop is requested.
// Each failure ends the run with its own text and no context: "transport error" for a service
// that cannot be reached or a listener that cannot be bound, the status display of a refused
// call, the link's own text when the daemon cannot start. A daemon that cannot start and a
// listener that cannot be bound are reported to the observer with NotifyFailed first.
// When the run returns, however it ends, its daemon thread has ended and its link is closed.
util::Status run(rpc::Addrs addrs, std::stop_token stop);

// The link the MSP section names: serial exactly for "serial", TCP to "ip:port" otherwise.
TransportConfig transport_of(const config::MspConfig& section);

// The multi-line debug form of the board information, as the start-up logs it.
std::string board_info_debug(const BoardInfo& board);

// Every service served on the MSP listener, in registration order, over the one command
// queue.
std::vector<rpc::ServiceTable> served_tables(const std::shared_ptr<CommandQueue>& queue);

}  // namespace vek::msp
