#pragma once
// The configuration service object: the process's configuration behind one lock, the ten
// section reads and the preset switch by flight-controller board name.

#include <array>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "config.pb.h"
#include "config/presets.hpp"
#include "observer/client.hpp"
#include "rpc/completion.hpp"
#include "rpc/server.hpp"
#include "rpc/status.hpp"

namespace vek::config {

// The preset of a board: exact, case-sensitive match of the whole name; any other name, the
// empty one included, gives the default preset.
DroneModel model_for_board(std::string_view board);

// One section read: the RPC's name and the dotted path of its section from the root record.
struct SectionRead {
  std::string_view rpc;
  std::string_view path;
};

// The ten reads of vek.config.ConfigService, in the order of the service definition.
inline constexpr std::array<SectionRead, 10> kSectionReads = {{
    {"GetNavigationConfig", "navigation"},
    {"GetVisionConfig", "vision"},
    {"GetMSPConfig", "msp"},
    {"GetLoggerConfig", "logger"},
    {"GetCameraConfig", "vision.camera"},
    {"GetCommandTakeoffConfig", "navigation.command.cmd_takeoff"},
    {"GetCommandMoveConfig", "navigation.command.cmd_move"},
    {"GetCommandSpeedConfig", "navigation.command.cmd_speed"},
    {"GetLocalControllerConfig", "navigation.local"},
    {"GetGlobalPlannerConfig", "navigation.global"},
}};

// The record at `path`, or null when a record on the way (the section included) is absent.
const google::protobuf::Message* find_section(const Config& config, std::string_view path);

class ConfigServiceImpl {
 public:
  using Empty = google::protobuf::Empty;

  // Loads the configuration (the default preset with config.toml) and installs the process
  // logger from its logger section. Keeps its own copy of the observer client.
  explicit ConfigServiceImpl(observer::Client observer);
  // Starts from a configuration already in hand; sets up no logger.
  ConfigServiceImpl(observer::Client observer, Config config);

  // The configuration as it stands; later switches never change a snapshot.
  std::shared_ptr<const Config> snapshot() const;

  // The one routine behind the ten reads: the encoded section, or Internal "{} not available".
  // Never blocks: it runs on the gRPC thread that read the request.
  rpc::EncodedAnswer get_field(const SectionRead& read) const;

  // Loads the board's preset with config.toml outside the lock (a thread of the server's
  // pool: it reads a file), replaces the configuration, then tells the observer without
  // holding a thread, and answers once the observer has. A failed notification leaves the new
  // configuration in place; a cancelled call cancels the notification.
  void select_config_by_drone(const SelectedDroneRequest& request, rpc::Completion<Empty> done);

 private:
  // Held only to copy or swap the pointer, so a switch never waits behind slow readers; the
  // section is encoded from the immutable snapshot after the lock is released.
  mutable std::mutex lock_;
  std::shared_ptr<const Config> config_;
  // One reload at a time: concurrent switches would each hold a parsed file at once, and the
  // last one loaded is the one that stays.
  std::mutex reload_lock_;
  const observer::Client observer_;
};

// The method table of vek.config.ConfigService over a shared service object.
rpc::ServiceTable config_table(std::shared_ptr<ConfigServiceImpl> service);

}  // namespace vek::config
