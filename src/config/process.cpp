#include "config/process.hpp"

#include <memory>

#include "config/service.hpp"
#include "observer/client.hpp"
#include "rpc/server.hpp"
#include "util/log.hpp"
#include "util/sleep.hpp"

namespace vek::config {
namespace {

constexpr std::string_view kTarget = "vek_api_config";
constexpr std::string_view kServiceName = "config";

}  // namespace

util::Status run(rpc::Addrs addrs, std::stop_token stop) {
  auto observer = observer::Client::connect(addrs[rpc::kObserver], stop);
  if (!observer.ok()) return util::make_error(observer.error().text);

  if (auto s = observer->wait_for_service(kServiceName, stop); !s.ok()) return s;

  // No logger exists yet in a process of its own, so this line shows only when another
  // service in the same process has set one up.
  log::debug(kTarget, "Config service starting");
  auto service = std::make_shared<ConfigServiceImpl>(observer.value());

  const rpc::SocketAddr& address = addrs[rpc::kConfig];
  auto server = rpc::Server::start(
      {.address = address.text(), .services = {config_table(service)}, .trim_when_idle = true});
  if (!server.ok()) return util::make_error(server.error().text);
  // Requests are served from here on, before the observer hears that the service is ready.
  log::debug(kTarget, "Config gRPC server listening on {}", address.text());

  if (auto s = observer->notify_ready(kServiceName, stop); !s.ok()) return s;
  log::debug(kTarget, "Config service ready, notified Observer");

  // Serving ends only on a stop request: the server core never ends by itself, so the
  // closing line of a server that did ("Конфиг сервис остановлен") is never due, and a
  // stopped run writes none. The server shuts down on the way out.
  util::wait_for_stop(stop);
  return {};
}

}  // namespace vek::config
