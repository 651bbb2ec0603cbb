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
  // By index in the address table: whether a service shares that upstream's channel, and the
  // channel; then the channels of the services that have their own, by service.
  constexpr std::size_t kAddrs = std::tuple_size_v<rpc::Addrs>;
  const auto services = routed_services();
  std::array<bool, kAddrs> shared{};
  for (const RoutedService& service : services) {
    if (!service.own_channel) shared[service.upstream] = true;
  }
  std::array<std::shared_ptr<rpc::Channel>, kAddrs> channels;
  std::vector<std::shared_ptr<rpc::Channel>> own(services.size());
  // Each channel to make: its address and where it goes.
  std::vector<std::pair<const rpc::SocketAddr*, std::shared_ptr<rpc::Channel>*>> wanted;
  for (std::size_t i = 0; i < kAddrs; ++i) {
    if (shared[i]) wanted.emplace_back(&addrs[i], &channels[i]);
  }
  for (std::size_t s = 0; s < services.size(); ++s) {
    if (services[s].own_channel) wanted.emplace_back(&addrs[services[s].upstream], &own[s]);
  }

  // The only failure is an invalid endpoint, known before any attempt: checked first, so that
  // no attempt is started when one of them would fail.
  for (const auto& [address, channel] : wanted) {
    if (!valid_endpoint(*address)) return util::make_error("невалидный URI");
  }
  {
    std::vector<std::jthread> connecting;
    for (const auto& [address, channel] : wanted) {
      connecting.emplace_back([&, address, channel] {
        auto made = connect_with_retry(*address, 3, stop);
        if (made.ok()) *channel = std::move(made.value());
      });
    }
  }  // joined
  for (const auto& [address, channel] : wanted) {
    if (!*channel) return util::make_error("невалидный URI");
  }

  std::vector<http::Route> all;
  const std::string prefix(kPrefix);
  std::array<std::shared_ptr<CallGate>, kAddrs> gates;
  for (std::size_t s = 0; s < services.size(); ++s) {
    const RoutedService& service = services[s];
    // Services of one upstream share its channel, and so one connection and one queue of calls;
    // a service with a channel of its own has its own connection and its own gate.
    std::shared_ptr<CallGate> gate;
    if (!service.own_channel) {
      auto& shared_gate = gates[service.upstream];
      if (!shared_gate) shared_gate = make_gate();
      gate = shared_gate;
    }
    auto routes = service_routes(service, service.own_channel ? own[s] : channels[service.upstream],
                                 std::move(gate));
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
