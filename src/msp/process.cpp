#include "msp/process.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>

#include "config.pb.h"
#include "dxl/server_table.hpp"
#include "msp.pb.h"
#include "msp/link/daemon.hpp"
#include "msp/ops/service.hpp"
#include "msp/server_table.hpp"
#include "observer/client.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "rpc/status.hpp"
#include "util/log.hpp"
#include "util/sleep.hpp"

namespace vek::msp {
namespace {

constexpr std::string_view kServiceName = "msp";
constexpr std::string_view kGetMspConfig = "/vek.config.ConfigService/GetMSPConfig";
constexpr std::string_view kSelectConfigByDrone = "/vek.config.ConfigService/SelectConfigByDrone";
// Between starting the server and reporting ready.
constexpr std::chrono::milliseconds kReadyPause{100};

util::Error shown(const rpc::CallStatus& status) { return util::make_error(rpc::display(status)); }

// Stops the daemon and waits for its thread, with the closing lines of the run.
void stop_daemon(MspDaemonHandle& daemon) {
  daemon.stop();
  if (auto joined = daemon.join(); !joined.ok()) {
    log::error(kMspLogTarget, "Не удалось запустить MSP daemon: {}", joined.error().text);
  }
  log::debug(kMspLogTarget, "MSP daemon stopped");
}

}  // namespace

TransportConfig transport_of(const config::MspConfig& section) {
  if (section.transport() == "serial") {
    return TransportConfig::Serial{section.serial_port(), section.baudrate()};
  }
  return TransportConfig::Tcp{fmt::format("{}:{}", section.ip(), section.port())};
}

std::string board_info_debug(const BoardInfo& board) {
  return fmt::format(
      "BoardInfo {{\n"
      "    board_identifier: {},\n"
      "    hardware_revision: {},\n"
      "    osd_support: {},\n"
      "    comm_capabilities: {},\n"
      "    target_name_length: {},\n"
      "    target_name: {},\n"
      "}}",
      rpc::debug_quote(board.board_identifier()), board.hardware_revision(), board.osd_support(),
      board.comm_capabilities(), board.target_name_length(), rpc::debug_quote(board.target_name()));
}

std::vector<rpc::ServiceTable> served_tables(const std::shared_ptr<CommandQueue>& queue) {
  std::vector<rpc::ServiceTable> tables;
  tables.push_back(msp_service_table(std::make_shared<const MspServiceImpl>(queue)));
  tables.push_back(dxl::dxl_service_table(std::make_shared<const dxl::DxlService>(queue)));
  return tables;
}

util::Status run(rpc::Addrs addrs, std::stop_token stop) {
  auto observer = observer::Client::connect(addrs[rpc::kObserver], stop);
  if (!observer.ok()) return observer.error();
  if (auto s = observer->wait_for_service(kServiceName, stop); !s.ok()) return s;

  auto configuration = rpc::Client::connect(addrs[rpc::kConfig], stop);
  if (!configuration.ok()) return configuration.error();
  log::debug(kMspLogTarget, "MSP Service allowed to start by Observer");

  auto section = configuration->call<config::MspConfig>(kGetMspConfig, config::GetConfigRequest{}, stop);
  if (!section.ok()) return shown(section.error());
  const auto& msp = *section;

  TransportConfig transport = transport_of(msp);
  if (std::holds_alternative<TransportConfig::Serial>(transport.transport)) {
    log::info(kMspLogTarget, "Выбрана конфигурация передатчика - serial (адрес: {}, скорость: {})",
              msp.serial_port(), msp.baudrate());
  } else {
    log::info(kMspLogTarget, "Выбрана конфигурация передатчика - tcp (адрес: {}:{})", msp.ip(),
              msp.port());
  }

  auto started = MspDaemonHandle::start(transmitter_factory(std::move(transport)), {}, stop);
  if (!started.ok()) {
    // A start cut short by Ctrl+C is no failure of the service.
    if (stop.stop_requested()) return {};
    (void)observer->notify_failed(kServiceName, stop);
    return util::make_error(started.error().text());
  }
  // From here on the handle stops and joins the daemon on every way out.
  MspDaemonHandle daemon = std::move(*started);
  log::debug(kMspLogTarget, "MSP Daemon started");

  std::shared_ptr<CommandQueue> queue = std::make_shared<DaemonQueue>(daemon.get_command_sender());
  log::debug(kMspLogTarget, "Попытка получения данных о плате");
  auto board = MspServiceImpl(queue).get_board_info(stop);
  if (stop.stop_requested()) return {};
  if (!board.ok()) return shown(board.error());
  const auto& info = *board;
  log::debug(kMspLogTarget, "{}", board_info_debug(info));
  log::debug(kMspLogTarget, "Detected drone board: {}", info.board_identifier());

  config::SelectedDroneRequest selected;
  selected.set_name(info.board_identifier());
  auto switched = configuration->call<google::protobuf::Empty>(kSelectConfigByDrone, selected, stop);
  if (!switched.ok()) return shown(switched.error());

  const rpc::SocketAddr& address = addrs[rpc::kMsp];
  auto server = rpc::Server::start(
      {.address = address.text(), .services = served_tables(queue), .trim_when_idle = true});
  if (!server.ok()) {
    if (stop.stop_requested()) return {};
    // Never reported ready: the observer learns of the failure, and no thread of the run is
    // left behind.
    (void)observer->notify_failed(kServiceName, stop);
    stop_daemon(daemon);
    return util::make_error("transport error");
  }
  queue.reset();  // the server's tables hold the queue from here on
  log::debug(kMspLogTarget, "MSP gRPC server listening on {}", address.text());

  (void)util::sleep_unless_stopped(kReadyPause, stop);
  if (stop.stop_requested()) return {};
  if (auto s = observer->notify_ready(kServiceName, stop); !s.ok()) return s;
  log::debug(kMspLogTarget, "MSP service ready, notify Observer");

  // The server core never ends by itself, so serving ends only on a stop request, which writes
  // no closing lines. On the way out the server shuts down first, so no call queues anything
  // further, then the handle stops the daemon and joins its thread, which closes the link.
  util::wait_for_stop(stop);
  (*server)->shutdown();
  return {};
}

}  // namespace vek::msp
