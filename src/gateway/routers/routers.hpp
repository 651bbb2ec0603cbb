#pragma once
// The gateway's upstream channels and the assembly of its application router.
//
//   auto channel = routers::connect_with_retry(addrs[rpc::kNavigation], 3, stop);
//   auto router = routers::create(addrs, stop);   // every routed service, nested, behind CORS
//
// gRPC headers stay out of this file.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "http/router.hpp"
#include "rpc/addrs.hpp"
#include "rpc/client.hpp"
#include "util/result.hpp"

namespace vek::gateway::routers {

inline constexpr std::string_view kTarget = "vek_api_gateway::routers";
inline constexpr std::string_view kPrefix = "/vek-api/gateway";

// The settings of every channel the gateway makes: HTTP/2 pings every 7 s, also while idle,
// which the system's servers accept; and short reconnect pauses, so that an upstream that has
// come back is reached by the next request within about a second.
rpc::Client::ChannelArgs channel_args();

// Connects eagerly to `address` up to `attempts` times, with a warning and a 500 ms pause after
// each failed attempt; then warns once more and returns a channel that connects on its first
// call. Fails only when the address is no valid endpoint ("невалидный URI"). A stop request
// abandons the attempts silently; the channel returned then may not be connected.
util::Result<std::shared_ptr<rpc::Channel>> connect_with_retry(const rpc::SocketAddr& address,
                                                                std::uint8_t attempts,
                                                                std::stop_token stop);

// Whether an address makes a valid endpoint.
bool valid_endpoint(const rpc::SocketAddr& address);

// The routes of every routed service (routes.hpp), each service's nested under the gateway's
// prefix, in the table's order. One channel per upstream, shared by the services it serves,
// and one more for each service with a channel of its own (the DXL service, served by the MSP
// process); the channels are connected concurrently.
util::Result<std::shared_ptr<const http::Router>> create(const rpc::Addrs& addrs,
                                                         std::stop_token stop);

}  // namespace vek::gateway::routers
