#include "observer/process.hpp"

#include <memory>

#include "observer/observer.hpp"
#include "rpc/server.hpp"
#include "util/log.hpp"
#include "util/sleep.hpp"

namespace vek::observer {
namespace {

constexpr std::string_view kTarget = "vek_api_observer";

}  // namespace

util::Status run(rpc::Addrs addrs, std::stop_token stop) {
  auto observer = std::make_shared<Observer>();
  const rpc::SocketAddr& address = addrs[rpc::kObserver];
  // Written before the bind, so it also precedes a failed one.
  log::debug(kTarget, "Observer gRPC server listening on {}", address.text());
  auto server = rpc::Server::start(
      {.address = address.text(), .services = {observer_table(observer)}, .trim_when_idle = true});
  if (!server.ok()) return util::make_error("transport error");
  // Serving never ends by itself; on stop the server is shut down on the way out (before the
  // observer, whose waiting requests it cancels), with no closing log line.
  util::wait_for_stop(stop);
  return {};
}

}  // namespace vek::observer
