#include "gateway/routers/routers.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "gateway/routers/routes.hpp"
#include "util/log.hpp"
#include "util/sleep.hpp"

namespace vek::gateway::routers {
namespace {

using namespace std::chrono_literals;

constexpr auto kPause = 500ms;

std::shared_ptr<rpc::Channel> new_channel(const rpc::SocketAddr& address) {
  return rpc::Client::make_channel(address.grpc_target(), channel_args());
}

}  // namespace

rpc::Client::ChannelArgs channel_args() {
  return {
      {GRPC_ARG_KEEPALIVE_TIME_MS, 7000},
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
      {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
      // gRPC's default back-off grows to two minutes; an upstream that restarts would then stay
      // unreachable long after it listens again.
      {GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200},
      // gRPC also takes this as the least time one connection attempt is given: at 200 ms a
      // handshake on a loaded machine misses it, and the channel reports transient failure
      // while the upstream is up. A refused connect still fails at once.
      {GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20000},
      {GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500},
  };
}

bool valid_endpoint(const rpc::SocketAddr& address) {
  unsigned char buffer[sizeof(in6_addr)];
  return address.ip != nullptr && inet_pton(AF_INET6, address.ip, buffer) == 1;
}

util::Result<std::shared_ptr<rpc::Channel>> connect_with_retry(const rpc::SocketAddr& address,
                                                                std::uint8_t attempts,
                                                                std::stop_token stop) {
  if (!valid_endpoint(address)) return util::make_error("невалидный URI");
  const std::string shown = address.text();
  for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
    // A fresh channel per attempt: a failed one would sit out its reconnect pause.
    auto channel = new_channel(address);
    if (rpc::Client::wait_ready(*channel, stop)) return channel;
    if (stop.stop_requested()) return channel;
    log::warn(kTarget, "Попытка {}/{} подключения к {}: {}", attempt, attempts, shown,
              "transport error");
    if (!util::sleep_unless_stopped(kPause, stop)) return new_channel(address);
  }
  log::warn(kTarget, "Не удалось подключиться к {}, используем lazy-соединение", shown);
  return new_channel(address);
}

util::Result<std::shared_ptr<const http::Router>> create(const rpc::Addrs& addrs,
                                                         std::stop_token stop) {
  // By index in the address table: whether a service calls that upstream, and its channel.
  constexpr std::size_t kAddrs = std::tuple_size_v<rpc::Addrs>;
  std::array<bool, kAddrs> called{};
  for (const RoutedService& service : routed_services()) called[service.upstream] = true;
  std::array<std::shared_ptr<rpc::Channel>, kAddrs> channels;

  // The only failure is an invalid endpoint, known before any attempt: checked first, so that
  // no attempt is started when one of them would fail.
  for (std::size_t i = 0; i < kAddrs; ++i) {
    if (called[i] && !valid_endpoint(addrs[i])) return util::make_error("невалидный URI");
  }
  {
    std::vector<std::jthread> connecting;
    for (std::size_t i = 0; i < kAddrs; ++i) {
      if (!called[i]) continue;
      connecting.emplace_back([&, i] {
        auto channel = connect_with_retry(addrs[i], 3, stop);
        if (channel.ok()) channels[i] = std::move(channel.value());
      });
    }
  }  // joined
  for (std::size_t i = 0; i < kAddrs; ++i) {
    if (called[i] && !channels[i]) return util::make_error("невалидный URI");
  }

  std::vector<http::Route> all;
  const std::string prefix(kPrefix);
  for (const RoutedService& service : routed_services()) {
    // Services of one upstream share its channel, and so one connection and one queue of calls.
    auto routes = service_routes(service, channels[service.upstream]);
    if (!routes.ok()) return routes.error();
    for (http::Route& route : http::nest(prefix + std::string(service.nest), std::move(*routes))) {
      all.push_back(std::move(route));
    }
  }
  // The cross-origin layer is the HTTP core's own: it stands before every route and the
  // not-found answer.
  return std::make_shared<const http::Router>(std::move(all));
}

}  // namespace vek::gateway::routers
