#include "gateway/routers/routes.hpp"

#include <google/protobuf/descriptor.h>

#include "dxl.pb.h"
#include "msp.pb.h"
#include "nav.pb.h"
#include "vis.pb.h"

namespace vek::gateway::routers {
namespace {

using http::Method;

// The V2 reads have no route.
constexpr RouteRow kMspRows[] = {
    {Method::Get, "/api_version", "GetApiVersion"},
    {Method::Get, "/fc_version", "GetFCVersion"},
    {Method::Get, "/board_info", "GetBoardInfo"},
    {Method::Get, "/build_info", "GetBuildInfo"},
    {Method::Get, "/name", "GetName"},
    {Method::Get, "/nav_poshold", "GetNavPoshold"},
    {Method::Get, "/led_colors", "GetLedColors"},
    {Method::Get, "/led_strip_config", "GetLedStripConfig"},
    {Method::Get, "/sonar_altitude", "GetSonarAltitude"},
    {Method::Get, "/status", "GetStatus"},
    {Method::Get, "/imu", "GetImuData"},
    {Method::Get, "/motor", "GetMotor"},
    {Method::Get, "/rc", "GetRC"},
    {Method::Get, "/attitude", "GetAttitude"},
    {Method::Get, "/altitude", "GetAltitude"},
    {Method::Get, "/analog", "GetAnalog"},
    {Method::Get, "/nav_status", "GetNavStatus"},
    {Method::Get, "/led_strip_mode_color", "GetLedStripModeColor"},
    {Method::Get, "/battery_state", "GetBatteryState"},
    {Method::Get, "/status_ex", "GetStatusEx"},
    {Method::Get, "/sensor_status", "GetSensorStatus"},
    {Method::Get, "/uid", "GetUID"},
    {Method::Get, "/position", "GetPosition"},
    {Method::Get, "/velocity", "GetVelocity"},
    {Method::Post, "/cmd/name", "SetNameCmd"},
    {Method::Post, "/cmd/led_colors", "SetLedColorsCmd"},
    {Method::Post, "/cmd/led_strip_config", "SetLedStripConfigCmd"},
    {Method::Post, "/cmd/reboot", "SetRebootCmd"},
    {Method::Post, "/cmd/raw_rc", "SetRawRCCmd"},
    {Method::Post, "/cmd/head", "SetHeadCmd"},
    {Method::Post, "/cmd/motor", "SetMotorCmd"},
    {Method::Post, "/cmd/led_strip_mode_color", "SetLedStripModeColorCmd"},
};

constexpr RouteRow kDxlRows[] = {
    {Method::Post, "/ping", "Ping"},
    {Method::Post, "/scan", "Scan"},
    {Method::Post, "/read_tilt_sensor", "ReadTiltSensor"},
    {Method::Post, "/read_button", "ReadButton"},
    {Method::Post, "/read_color_sensor", "ReadColorSensor"},
    {Method::Post, "/read_barometer", "ReadBarometer"},
    {Method::Post, "/read_temperature_sensor", "ReadTemperatureSensor"},
    {Method::Post, "/read_force_sensor", "ReadForceSensor"},
    {Method::Post, "/read_light_sensor", "ReadLightSensor"},
    {Method::Post, "/read_noise_sensor", "ReadNoiseSensor"},
    {Method::Post, "/read_line_sensor", "ReadLineSensor"},
    {Method::Post, "/read_limit_switch", "ReadLimitSwitch"},
    {Method::Post, "/read_ir_receiver", "ReadIrReceiver"},
    {Method::Post, "/read_ir_encoder", "ReadIrEncoder"},
    {Method::Post, "/read_potentiometer", "ReadPotentiometer"},
    {Method::Post, "/read_ultrasonic", "ReadUltrasonic"},
    {Method::Post, "/read_joystick", "ReadJoystick"},
    {Method::Post, "/read_driver_dc1_ch", "ReadDriverDc1Ch"},
    {Method::Post, "/read_driver_dc2_ch", "ReadDriverDc2Ch"},
    {Method::Post, "/write_led_rgb", "WriteLedRgb"},
    {Method::Post, "/write_led", "WriteLed"},
    {Method::Post, "/write_buzzer", "WriteBuzzer"},
    {Method::Post, "/write_power_key", "WritePowerKey"},
    {Method::Post, "/write_driver_dc1_ch", "WriteDriverDc1Ch"},
    {Method::Post, "/write_driver_dc2_ch", "WriteDriverDc2Ch"},
    {Method::Post, "/write_color_sensor_config", "WriteColorSensorConfig"},
    {Method::Post, "/write_noise_sensor_config", "WriteNoiseSensorConfig"},
    {Method::Post, "/write_ir_encoder_reset", "WriteIrEncoderReset"},
};

// Takeoff and altitude read the same record; only the method they call differs.
constexpr RouteRow kNavRows[] = {
    {Method::Post, "/cmd/takeoff", "CommandTakeoff"},
    {Method::Post, "/cmd/land", "CommandLand"},
    {Method::Post, "/cmd/move", "CommandMove"},
    {Method::Post, "/cmd/velocity", "CommandVelocity"},
    {Method::Post, "/cmd/altitude", "CommandAltitude"},
    {Method::Post, "/cmd/yaw", "CommandYaw"},
};

constexpr RouteRow kVisionRows[] = {
    {Method::Get, "/image", "GetImage"},
    {Method::Get, "/arucos", "GetArucos"},
    {Method::Get, "/qrcodes", "GetQRCodes"},
    {Method::Get, "/blobs", "GetBlobs"},
    {Method::Get, "/camera_parameters", "GetCameraParameters"},
};

// Failure records go under these targets; the DXL routes share the MSP routes' target.
constexpr std::string_view kMspTarget = "vek_api_gateway::routers::msp_routers";
constexpr std::string_view kNavTarget = "vek_api_gateway::routers::nav_routers";
constexpr std::string_view kVisionTarget = "vek_api_gateway::routers::vision_routers";

// The DXL service is served by the MSP process, on a channel of its own: the bus serves its
// calls one at a time, and those waiting for it must not fill what the MSP process takes on
// one connection, so that MSP reads and commands are never queued behind them.
// scripts/route-table reads this table and the route rows for the README's route table.
constexpr RoutedService kServices[] = {
    {"/msp", rpc::kMsp, &vek::msp::GetDataRequest::descriptor, kMspTarget, kMspRows},
    {"/dxl", rpc::kMsp, &vek::dxl::DxlPingRequest::descriptor, kMspTarget, kDxlRows, kOwnChannel},
    {"/nav", rpc::kNavigation, &vek::nav::Land::descriptor, kNavTarget, kNavRows},
    {"/vis", rpc::kVision, &vek::vis::GetVisDataRequest::descriptor, kVisionTarget, kVisionRows},
};

}  // namespace

std::span<const RoutedService> routed_services() { return kServices; }

std::string_view service_name(const RoutedService& service) {
  return service.schema()->file()->service(0)->full_name();
}

util::Result<std::vector<http::Route>> service_routes(const RoutedService& service,
                                                      std::shared_ptr<rpc::Channel> channel,
                                                      std::shared_ptr<CallGate> gate) {
  rpc::Client client(std::move(channel));
  // A service on a channel of its own serves one call at a time: each HTTP client has one
  // call there at most.
  return make_routes({std::move(client), service_name(service), service.log_target,
                      std::move(gate), service.own_channel ? kOneCallPerClient : kSharedChannel},
                     service.rows);
}

}  // namespace vek::gateway::routers
