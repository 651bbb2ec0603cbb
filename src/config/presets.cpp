/*
 * Turns a table of dotted keys and typed values into the default configuration and hands out one
 * shared instance per drone model. build_default walks the table and lets set_path find each field
 * by name through protobuf reflection, then adds the colour filter, which a scalar table cannot
 * express. preset returns that default or a copy of it made on the first request. A key or type
 * that does not fit the schema ends the process on the first build.
 */
#include "config/presets.hpp"

#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>


namespace vek::config {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Sets the scalar at a dotted path, creating the records on the way; false when the path or
// the value's type does not match the schema.
bool set_path(Message& root, std::string_view path, const PresetValue::Data& data) {
  // Walks down one segment per round. For "msp.grpc.port" the first round enters msp and leaves
  // "grpc.port", the second enters grpc and leaves "port", and the third finds no dot and sets the
  // value. substr(0, npos) then yields the whole remaining name.
  Message* record = &root;
  for (;;) {
    auto dot = path.find('.');
    const FieldDescriptor* field =
        record->GetDescriptor()->FindFieldByName(std::string(path.substr(0, dot)));
    // Repeated fields are refused as well as unknown names, because the singular setters and
    // MutableMessage used below do not apply to them.
    if (field == nullptr || field->is_repeated()) return false;
    const auto* r = record->GetReflection();
    if (dot == std::string_view::npos) {
      using Cpp = FieldDescriptor::CppType;
      // The type held in the variant must match the field's type exactly; nothing is converted.
      // 115200u suits the unsigned msp.baudrate, while a plain 115200 would be held as a signed
      // integer, match no branch and return false.
      if (auto v = std::get_if<std::string>(&data); v && field->cpp_type() == Cpp::CPPTYPE_STRING) {
        r->SetString(record, field, *v);
      } else if (auto b = std::get_if<bool>(&data); b && field->cpp_type() == Cpp::CPPTYPE_BOOL) {
        r->SetBool(record, field, *b);
      } else if (auto i = std::get_if<std::int32_t>(&data); i && field->cpp_type() == Cpp::CPPTYPE_INT32) {
        r->SetInt32(record, field, *i);
      } else if (auto u = std::get_if<std::uint32_t>(&data); u && field->cpp_type() == Cpp::CPPTYPE_UINT32) {
        r->SetUInt32(record, field, *u);
      } else if (auto f = std::get_if<float>(&data); f && field->cpp_type() == Cpp::CPPTYPE_FLOAT) {
        r->SetFloat(record, field, *f);
      } else {
        return false;
      }
      return true;
    }
    // A dot after a scalar, as in "msp.port.x", has no record to step into.
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return false;
    // Creates the nested record when it is absent and returns the existing one otherwise, so keys
    // that share a parent fill the same record.
    record = r->MutableMessage(record, field);
    path.remove_prefix(dot + 1);
  }
}

Config build_default() {
  Config config;
  for (const PresetValue& entry : default_values()) {
    // The keys are compiled in, so no config.toml can lead to the abort below.
    if (!set_path(config, entry.key, entry.data)) {
      // A mistake in the table above, caught by the first test that builds a preset.
      std::fprintf(stderr, "preset table: bad entry %s\n", std::string(entry.key).c_str());
      std::abort();
    }
  }
  // Added with the generated setters, since set_path refuses repeated fields. A config.toml that
  // lists colours replaces this entry instead of adding to it.
  ColorFilter* color = config.mutable_vision()->mutable_blob()->add_color();
  color->set_name("tmp");
  for (int v : {255, 255, 255}) color->add_upper(v);
  for (int v : {0, 0, 0}) color->add_lower(v);
  return config;
}

// Built on first use under the function-local statics' once-guards, never freed.
const Config& default_config() {
  // Held by a pointer that is not deleted, so references handed out stay valid even for code still
  // running while static objects are destroyed at exit.
  static const Config* const config = new Config(build_default());
  return *config;
}

}  // namespace

std::span<const PresetValue> default_values() {
  // Built on the first call and static, so the returned span outlives the call. A literal's type
  // decides the variant's type and has to suit the field: 100 for the integer max_iterations,
  // 100.0f for the float control_freq, 115200u for the unsigned baudrate. The two angles derived
  // from pi are cast because the variant holds no double. The vehicle address and the camera URL
  // share one constant and so change together.
  static const PresetValue kValues[] = {
      {"project.name", std::string("configuration-server")},
      {"project.description", std::string("Config server for vek-api")},
      {"project.readme", std::string("README.md")},
      {"project.edition", std::string("2026-01-16")},
      {"logger.log_level", std::string("info")},
      {"logger.log_to_file", false},
      {"logger.log_dir", std::string("logs")},
      {"logger.log_to_stdout", true},
      {"msp.grpc.host", std::string("localhost")},
      {"msp.grpc.port", 50051},
      {"msp.ip", std::string(kVehicleAddress)},
      {"msp.port", 5760},
      {"msp.transport", std::string("tcp")},
      {"msp.serial_port", std::string()},
      {"msp.baudrate", 115200u},
      {"navigation.grpc.host", std::string("localhost")},
      {"navigation.grpc.port", 50052},
      {"navigation.global.planner", std::string("carrot")},
      {"navigation.global.carrot.grid_resolution", 0.1f},
      {"navigation.global.carrot.safety_margin", 0.4f},
      {"navigation.global.carrot.vertical_clearance", 0.3f},
      {"navigation.global.carrot.horizontal_clearance", 0.3f},
      {"navigation.global.carrot.max_segment_length", 0.2f},
      {"navigation.global.carrot.max_iterations", 100},
      {"navigation.global.smooth_path", true},
      {"navigation.global.smoother.max_iterations", 10},
      {"navigation.global.smoother.tolerance", 0.4f},
      {"navigation.global.smoother.enable_moving_average", true},
      {"navigation.global.smoother.window_size", 3},
      {"navigation.global.smoother.enable_angular_smoothing", true},
      {"navigation.global.smoother.angular_smoothing_factor", 0.3f},
      {"navigation.global.smoother.max_angular_change", static_cast<float>(std::numbers::pi / 4)},
      {"navigation.global.smoother.enable_adaptive_smoothing", true},
      {"navigation.global.smoother.corner_threshold", static_cast<float>(std::numbers::pi / 6)},
      {"navigation.global.smoother.min_segment_length", 0.3f},
      {"navigation.global.smoother.max_segment_length", 1.0f},
      {"navigation.global.goal_checker.xy_tolerance", 0.1f},
      {"navigation.global.goal_checker.z_tolerance", 0.05f},
      {"navigation.global.goal_checker.yaw_tolerance", 0.1f},
      {"navigation.global.goal_checker.check_z", false},
      {"navigation.global.goal_checker.check_yaw", false},
      {"navigation.local.controller", std::string("MPPI")},
      {"navigation.local.min_velocity", -3.0f},
      {"navigation.local.max_velocity", 3.0f},
      {"navigation.local.mppi.time_horizon", 0.15f},
      {"navigation.local.mppi.control_freq", 100.0f},
      {"navigation.local.mppi.num_samples", 2000},
      {"navigation.local.mppi.temperature", 0.2f},
      {"navigation.local.mppi.constraints.max_linear_vel", 2.0f},
      {"navigation.local.mppi.constraints.max_angular_vel", 1.0f},
      {"navigation.local.mppi.noise.velocity_std", 0.2f},
      {"navigation.local.mppi.noise.angular_std", 0.15f},
      {"navigation.local.mppi.noise.guidance_weight", 0.5f},
      {"navigation.local.mppi.tau.velocity", 0.2f},
      {"navigation.local.mppi.tau.angular", 0.1f},
      {"navigation.local.mppi.weights.path_tracking", 50.0f},
      {"navigation.local.mppi.weights.obstacle_avoidance", 25.0f},
      {"navigation.local.mppi.weights.control_penalty", 20.0f},
      {"navigation.local.mppi.weights.goal", 40.0f},
      {"navigation.local.mppi.safety.collision_radius", 0.3f},
      {"navigation.local.mppi.safety.safety_margin", 0.2f},
      {"navigation.local.pid.p_kp", 5.0f},
      {"navigation.local.pid.p_ki", 3.0f},
      {"navigation.local.pid.p_kd", 3.0f},
      {"navigation.local.pid.use_vel_pid", true},
      {"navigation.local.pid.v_kp", 5.0f},
      {"navigation.local.pid.v_ki", 3.0f},
      {"navigation.local.pid.v_kd", 3.0f},
      {"navigation.command.cmd_takeoff.min_altitude", 0.5f},
      {"navigation.command.cmd_takeoff.max_altitude", 3.0f},
      {"navigation.command.cmd_takeoff.exponent", 1.5f},
      {"navigation.command.cmd_takeoff.num_steps", 30},
      {"navigation.command.cmd_takeoff.timing.stability", 2.0f},
      {"navigation.command.cmd_move.min_altitude", 0.5f},
      {"navigation.command.cmd_move.max_altitude", 3.0f},
      {"navigation.command.cmd_move.reset_position_after", false},
      {"navigation.command.cmd_speed.max_linear_speed", 3.0f},
      {"vision.grpc.host", std::string("localhost")},
      {"vision.grpc.port", 50053},
      {"vision.aruco.dict", std::string("DICT_ARUCO_ORIGINAL")},
      {"vision.aruco.size", 0.05f},
      {"vision.blob.min_area", 500.0f},
      {"vision.blob.max_blob_count", 10},
      {"vision.camera.url", std::string("http://") + kVehicleAddress + ":81/stream"},
  };
  return kValues;
}

const Config& preset(DroneModel model) {
  // Each named model has its own static copy, built when that model is first asked for, so its
  // values could differ later without touching the others. The copy needs a finished default, and
  // default_config() builds one first if none exists. Callers get a reference to the shared object
  // and must copy it before changing anything, as the loader does when it returns the preset.
  switch (model) {
    case DroneModel::Pell: {
      static const Config* const pell_config = new Config(default_config());
      return *pell_config;
    }
    case DroneModel::Ruvo: {
      static const Config* const ruvo_config = new Config(default_config());
      return *ruvo_config;
    }
    case DroneModel::Ostrak: {
      static const Config* const ostrak_config = new Config(default_config());
      return *ostrak_config;
    }
    // Listed by name rather than under a default label, so that a compiler with switch warnings on
    // reports a newly added model that has no case here. A value outside the enumerators also ends
    // at the default preset below.
    case DroneModel::Default: break;
  }
  return default_config();
}

}  // namespace vek::config
