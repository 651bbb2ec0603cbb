/*
 * Answers section reads from one shared configuration and replaces that configuration whole when a
 * flight-controller board is selected. A read copies the shared pointer, walks a dotted path by
 * protobuf reflection and encodes the record it ends on. A switch maps the board to a preset,
 * loads it, swaps the pointer and then passes the board name to the observer. A published Config
 * is const, so readers and switches share nothing but the pointer.
 */
#include "config/service.hpp"

#include <string>
#include <utility>

#include "config/loader.hpp"
#include "config/logger.hpp"
#include "util/log.hpp"

namespace vek::config {
namespace {

constexpr std::string_view kTarget = "vek_api_config::grpc_service";

struct BoardRow {
  std::string_view board;
  DroneModel model;
};

constexpr std::array<BoardRow, 3> kBoards = {{
    {"TZW9", DroneModel::Pell},
    {"QDV6", DroneModel::Ruvo},
    {"QDV6X", DroneModel::Ostrak},
}};

}  // namespace

DroneModel model_for_board(std::string_view board) {
  for (const BoardRow& row : kBoards) {
    // Whole names are compared, so "QDV6X" does not stop at the "QDV6" row and the order of the
    // rows has no effect.
    if (row.board == board) return row.model;
  }
  return DroneModel::Default;
}

const google::protobuf::Message* find_section(const Config& config, std::string_view path) {
  const google::protobuf::Message* record = &config;
  while (!path.empty()) {
    std::size_t dot = path.find('.');
    std::string name(path.substr(0, dot));
    // "vision.camera" gives "vision", then "camera", whose missing dot empties the path and ends
    // the walk. An empty path skips the loop and returns the root record.
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    const auto* field = record->GetDescriptor()->FindFieldByName(name);
    if (field == nullptr || field->message_type() == nullptr || field->is_repeated()) return nullptr;
    const auto* reflection = record->GetReflection();
    // GetMessage gives a default instance for an unset field, so without this test an absent
    // section would be answered as an empty one.
    if (!reflection->HasField(*record, field)) return nullptr;
    record = &reflection->GetMessage(*record, field);
  }
  // Points into `config`, so the caller must keep that configuration alive while using the result.
  return record;
}

ConfigServiceImpl::ConfigServiceImpl(observer::Client observer, Config config)
    : config_(std::make_shared<const Config>(std::move(config))), observer_(std::move(observer)) {}

ConfigServiceImpl::ConfigServiceImpl(observer::Client observer)
    : ConfigServiceImpl(std::move(observer), load_config(std::nullopt)) {
  // The only logger set-up of the configuration process: the file was loaded before it, so a
  // warning about the file at this first load goes nowhere.
  if (config_->has_logger()) init_logger(config_->logger());
}

std::shared_ptr<const Config> ConfigServiceImpl::snapshot() const {
  std::lock_guard lock(lock_);
  return config_;
}

rpc::EncodedAnswer ConfigServiceImpl::get_field(const SectionRead& read) const {
  log::debug(kTarget, "gRPC: {}", read.rpc);
  // This local reference keeps the section alive through the encoding, even if a switch replaces
  // config_ meanwhile.
  std::shared_ptr<const Config> config = snapshot();
  const google::protobuf::Message* section = find_section(*config, read.path);
  if (section == nullptr) return rpc::internal(fmt::format("{} not available", read.rpc));
  return rpc::encode_reply(*section);
}

void ConfigServiceImpl::select_config_by_drone(const SelectedDroneRequest& request,
                                               rpc::Completion<Empty> done) {
  const std::string& board = request.name();
  DroneModel model = model_for_board(board);
  log::debug(kTarget, "Выбрана конфигурация для квадрокоптера: {}", board);
  {
    std::lock_guard reload(reload_lock_);
    // Reads config.toml again, so edits made since the last load take effect with the switch.
    auto loaded = std::make_shared<const Config>(load_config(model));
    {
      std::lock_guard lock(lock_);
      config_.swap(loaded);
    }
    // `loaded` now holds the old configuration; it is freed here, outside the read lock,
    // unless a read still holds its snapshot.
  }

  // Started after both locks are released. The handle is shared so that the cancel hook below can
  // still reach the call once this method has returned.
  auto notification = std::make_shared<rpc::CallHandle>(
      observer_.notify_drone_selected(board, [done](rpc::CallStatus status) {
        if (!status.ok()) {
          done.complete(rpc::internal("Failed to notify observer: " + rpc::display(status)));
        } else {
          done.complete(Empty{});
        }
      }));
  done.on_cancel([notification] { notification->cancel(); });
}

rpc::ServiceTable config_table(std::shared_ptr<ConfigServiceImpl> service) {
  rpc::ServiceTable table{"vek.config.ConfigService", {}};
  table.rows.reserve(kSectionReads.size() + 1);
  for (const SectionRead& read : kSectionReads) {
    // The handler owns copies of the row and of the service pointer, so the service lives at least
    // as long as its handlers.
    table.rows.push_back(rpc::row(read.rpc, rpc::Mode::Inline,
                                  [service, read](const GetConfigRequest&) {
                                    return service->get_field(read);
                                  }));
  }
  table.rows.push_back(rpc::row(
      "SelectConfigByDrone", rpc::Mode::Pool,
      [service](const SelectedDroneRequest& request, rpc::Completion<ConfigServiceImpl::Empty> done) {
        service->select_config_by_drone(request, std::move(done));
      }));
  return table;
}

}  // namespace vek::config
