#pragma once
// The fixed table of service addresses, all on the IPv6 loopback address.

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace vek::rpc {

struct SocketAddr {
  const char* ip;  // IPv6 literal without brackets
  std::uint16_t port;

  // "[::1]:50060": the form every log line uses for a listening address.
  std::string text() const { return fmt::format("[{}]:{}", ip, port); }
  // The client endpoint: plain HTTP/2 without transport security.
  std::string endpoint() const { return "http://" + text(); }
  // The gRPC C++ target of this address.
  std::string grpc_target() const { return "ipv6:" + text(); }
};

using Addrs = std::array<SocketAddr, 6>;

enum AddrIndex : std::size_t {
  kObserver = 0,
  kConfig = 1,
  kMsp = 2,
  kGateway = 3,
  kNavigation = 4,
  kVision = 5,
};

inline constexpr Addrs ADDRS = {{
    {"::1", 50060},  // observer
    {"::1", 50059},  // configuration
    {"::1", 50051},  // MSP and DXL
    {"::1", 50061},  // HTTP gateway
    {"::1", 50052},  // navigation (outside the system)
    {"::1", 50053},  // vision (outside the system)
}};

}  // namespace vek::rpc
