#include "gateway/process.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "http/server.hpp"
#include "gateway/routers/routers.hpp"
#include "observer/client.hpp"
#include "rpc/server.hpp"
#include "util/log.hpp"
#include "util/sleep.hpp"

namespace vek::gateway {
namespace {

constexpr std::string_view kTarget = "vek_api_gateway";
constexpr std::string_view kServiceName = "gateway";

// The observer is reached once, without retry, with the upstreams' channel settings.
util::Result<observer::Client> connect_observer(const rpc::SocketAddr& address,
                                                const std::stop_token& stop) {
  if (!routers::valid_endpoint(address)) return util::make_error("невалидный URI observer");
  auto channel = rpc::Client::make_channel(address.grpc_target(), routers::channel_args());
  if (!rpc::Client::wait_ready(*channel, stop)) {
    return util::make_error("не удалось подключиться к observer");
  }
  return observer::Client(rpc::Client(std::move(channel)));
}

// Each connection holds a descriptor: the soft limit (often 1,024) goes up to the hard one, so
// that the server's own connection bound is what limits.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // where it cannot be raised, the soft limit stays
}

}  // namespace

util::Status run(rpc::Addrs addrs, std::stop_token stop) {
  auto observer = connect_observer(addrs[rpc::kObserver], stop);
  if (!observer.ok()) return observer.error();

  if (auto s = observer->wait_for_service(kServiceName, stop); !s.ok()) return s;
  log::debug(kTarget, "Gateway Service allowed to start by Observer");

  auto router = routers::create(addrs, stop);
  if (!router.ok()) return router.error();
  if (stop.stop_requested()) return {};

  http::ServerOptions options;
  options.address = addrs[rpc::kGateway].ip;
  options.port = addrs[rpc::kGateway].port;
  options.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  options.trim_when_idle = true;
  raise_open_file_limit();
  auto server = http::Server::bind(options, std::move(router.value()));
  if (!server.ok()) return util::make_error("не удалось забиндить gateway");

  // Connections queue in the listener's backlog meanwhile; they are accepted from here on.
  if (auto s = observer->notify_ready(kServiceName, stop); !s.ok()) return s;
  server.value()->serve();

  // Serving ends only on a stop request; the server closes its connections on the way out.
  util::wait_for_stop(stop);
  return {};
}

}  // namespace vek::gateway
