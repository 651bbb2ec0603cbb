/*
 * Turns the flight controller's answer to a read command into the matching protobuf message,
 * driven by tables rather than by a parser per command. The field arrays give byte positions, and
 * each row of kReads joins a layout to a command id, a reply type and the error texts. Rows are
 * bound to their message types through bind_read, and a binding error stays with its row. A caller
 * gets a row from find_read, has the command sent, then hands row and response to read_reply,
 * which checks the outcome, the binding and the length in that order before it decodes.
 */
#include "msp/ops/reads.hpp"

#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "msp.pb.h"
#include "msp/ops/command_queue.hpp"
#include "msp/ops/entries.hpp"
#include "msp/ops/row_table.hpp"

namespace vek::msp {
namespace {

using W = Wire;

// The third value is the byte offset; size, shift and optional keep their defaults. The last field
// ends at byte 3, the shortest length in the row that uses this layout. Growing a layout means
// raising that length too, or bind_read turns the row into an error.
constexpr Field kApiVersion[] = {
    {"msp_protocol_version", W::U8, 0},
    {"api_version_major", W::U8, 1},
    {"api_version_minor", W::U8, 2},
};
constexpr Field kFcVersion[] = {
    {"fc_version_major", W::U8, 0},
    {"fc_version_minor", W::U8, 1},
    {"fc_version_patch", W::U8, 2},
};
// The counted text takes its length from the byte just before it, so target_name_length has to
// stay at 8 and target_name at 9. With 4 in byte 8 the name is bytes 9 to 12, and the payload must
// hold at least 13 bytes.
constexpr Field kBoardInfo[] = {
    {"board_identifier", W::Text, 0, 4},
    {"hardware_revision", W::U16, 4},
    {"osd_support", W::U8, 6},
    {"comm_capabilities", W::U8, 7},
    {"target_name_length", W::U8, 8},
    {"target_name", W::CountedText, 9},
};
// Three fixed windows back to back: bytes 0 to 10, 11 to 18 and 19 to 25, which makes the 26 bytes
// the row asks for.
constexpr Field kBuildInfo[] = {
    {"build_date", W::Text, 0, 11},
    {"build_time", W::Text, 11, 8},
    {"git_revision", W::Text, 19, 7},
};
// Size 0 takes the rest of the payload, so the row can accept a length of 0 and an empty payload
// gives an empty name.
constexpr Field kName[] = {
    {"craft_name", W::Text, 0},
};
// Fields are packed without padding, so 16-bit values may start at odd offsets: 01 2C 01 is mode 1
// followed by a speed of 0x012C, or 300.
constexpr Field kNavPoshold[] = {
    {"user_control_mode", W::U8, 0},
    {"max_auto_speed", W::U16, 1},
    {"max_auto_climb_rate", W::U16, 3},
    {"max_manual_speed", W::U16, 5},
    {"max_manual_climb_rate", W::U16, 7},
    {"mc_max_bank_angle", W::U8, 9},
    {"mc_alt_hold_throttle_type", W::U8, 10},
    {"mc_hover_throttle", W::U16, 11},
};
constexpr Field kSonarAltitude[] = {
    {"rangefinder_altitude", W::I32, 0},
};
constexpr Field kStatus[] = {
    {"cycle_time", W::U16, 0},
    {"i2c_errors", W::U16, 2},
    {"sensor_status", W::U16, 4},
    {"active_modes_low", W::U32, 6},
    {"profile", W::U8, 10},
};
constexpr Field kRawImu[] = {
    {"acc_x", W::I16, 0},  {"acc_y", W::I16, 2},  {"acc_z", W::I16, 4},
    {"gyro_x", W::I16, 6}, {"gyro_y", W::I16, 8}, {"gyro_z", W::I16, 10},
    {"mag_x", W::I16, 12}, {"mag_y", W::I16, 14}, {"mag_z", W::I16, 16},
};
constexpr Field kAttitude[] = {
    {"roll", W::I16, 0},
    {"pitch", W::I16, 2},
    {"yaw", W::I16, 4},
};
constexpr Field kAltitude[] = {
    {"estimated_altitude", W::I32, 0},
    {"variometer", W::I16, 4},
    {"baro_altitude", W::I32, 6},
};
// The amperage here is unsigned, unlike the battery state's.
constexpr Field kAnalog[] = {
    {"vbat", W::U8, 0},
    {"mah_drawn", W::U16, 1},
    {"rssi", W::U16, 3},
    {"amperage", W::U16, 5},
};
constexpr Field kNavStatus[] = {
    {"nav_mode", W::U8, 0},
    {"nav_state", W::U8, 1},
    {"active_wp_action", W::U8, 2},
    {"active_wp_number", W::U8, 3},
    {"nav_error", W::U8, 4},
    {"target_heading", W::U16, 5},
};
// FF FF at offset 6 reads as -1 here, while the same bytes in kAnalog's amperage give 65535.
// vbat_scaled and vbat_actual are separate values in the payload; neither is computed from the
// other.
constexpr Field kBatteryState[] = {
    {"cell_count", W::U8, 0},
    {"capacity", W::U16, 1},
    {"vbat_scaled", W::U8, 3},
    {"mah_drawn", W::U16, 4},
    {"amperage", W::I16, 6},
    {"battery_state", W::U8, 8},
    {"vbat_actual", W::U16, 9},
};
// The first five fields repeat kStatus at the same offsets; the additions start at byte 11, where
// kStatus ends.
constexpr Field kStatusEx[] = {
    {"cycle_time", W::U16, 0},
    {"i2c_errors", W::U16, 2},
    {"sensor_status", W::U16, 4},
    {"active_modes_low", W::U32, 6},
    {"profile", W::U8, 10},
    {"cpu_load", W::U16, 11},
    {"arming_flags", W::U16, 13},
    {"acc_calib_axis_flags", W::U8, 15},
};
constexpr Field kSensorStatus[] = {
    {"overall_health", W::U8, 0},     {"gyro_status", W::U8, 1},
    {"acc_status", W::U8, 2},         {"mag_status", W::U8, 3},
    {"baro_status", W::U8, 4},        {"gps_status", W::U8, 5},
    {"rangefinder_status", W::U8, 6}, {"pitot_status", W::U8, 7},
    {"optflow_status", W::U8, 8},
};
constexpr Field kUid[] = {
    {"uid0", W::U32, 0},
    {"uid1", W::U32, 4},
    {"uid2", W::U32, 8},
};
// Position and velocity come in thousandths.
constexpr Field kXyzMilli[] = {
    {"x", W::Milli, 0},
    {"y", W::Milli, 4},
    {"z", W::Milli, 8},
};

constexpr Field kRangefinderV2[] = {
    {"quality", W::U8, 0},
    {"distanceMm", W::I32, 1},
};
constexpr Field kOpticFlowV2[] = {
    {"quality", W::U8, 0},
    {"motionX", W::I32, 1},
    {"motionY", W::I32, 5},
};
// The four bytes at 5 are a float's bit pattern, not a scaled integer: 00 00 C8 42 is 100.0.
constexpr Field kBarometerV2[] = {
    {"instance", W::U8, 0},
    {"timeMs", W::U32, 1},
    {"pressurePa", W::F32, 5},
    {"temp", W::I32, 9},
};
constexpr Field kInavOpticalFlowV2[] = {
    {"quality", W::U8, 0},
    {"flow_rate_x", W::I16, 1},
    {"flow_rate_y", W::I16, 3},
    {"body_rate_x", W::I16, 5},
    {"body_rate_y", W::I16, 7},
};
// Older firmware ends the reply before the RSSI byte.
constexpr Field kInavAnalogV2[] = {
    {"battery_flags", W::U8, 0},
    {"vbat", W::U16, 1},
    {"amperage", W::I16, 3},
    {"powerDraw", W::U32, 5},
    {"mah_drawn", W::U32, 9},
    {"mwh_drawn", W::U32, 13},
    {"remaining_capacity", W::U8, 17},
    {"percentage_remaining", W::U8, 18},
    {"rssi", W::U8, 19, 0, 0, true},
};
// After the three angles come three pairs of a 32-bit position and a 16-bit velocity, six bytes
// apart: 6 and 10, 12 and 16, 18 and 22. The last one ends at byte 24.
constexpr Field kInavFullLocalPoseV2[] = {
    {"roll", W::I16, 0},
    {"pitch", W::I16, 2},
    {"yaw", W::I16, 4},
    {"local_position_north", W::I32, 6},
    {"local_velocity_north", W::I16, 10},
    {"local_position_east", W::I32, 12},
    {"local_velocity_east", W::I16, 16},
    {"local_position_up", W::I32, 18},
    {"local_velocity_up", W::I16, 22},
};

// The flight controller lists the RC channels as roll, pitch, yaw, throttle; callers get
// throttle third. A list too short to hold both is answered as it came.
void swap_third_and_fourth(google::protobuf::Message& reply) {
  // The lookup is by name, so this function belongs only on a row whose reply has a repeated
  // rc_channels field.
  const auto* field = reply.GetDescriptor()->FindFieldByName("rc_channels");
  const auto* reflection = reply.GetReflection();
  // Indices count from zero, and SwapElements needs both to exist, hence the test for four.
  // Channels 1500, 1501, 1000, 2000 become 1500, 1501, 2000, 1000.
  if (reflection->FieldSize(reply, field) >= 4) reflection->SwapElements(&reply, field, 2, 3);
}

template <std::size_t N>
constexpr Layout record(const Field (&fields)[N]) {
  // The span points into the array and copies nothing, so the array must outlive the row; the ones
  // passed here are namespace constants. Leaving `list` empty is what marks the layout as a
  // record.
  return Layout{fields};
}

using D = const google::protobuf::Descriptor* (*)();

// Each row holds the descriptor function, not its result, so the descriptor is fetched when the
// row is bound. A record's length counts just the bytes that must be there: GetInavAnalogV2 asks
// for 19 because its optional rssi sits at byte 19. GetMotor and GetRC have no length text, so an
// odd last byte is dropped instead of refused.
const ReadRow kReads[] = {
    {"GetApiVersion", 1, D(&ApiVersion::descriptor), 3, "Invalid API version data length",
     record(kApiVersion)},
    {"GetFCVersion", 3, D(&FCVersion::descriptor), 3, "Invalid FC version data length",
     record(kFcVersion)},
    // A short target name makes a reply shorter than 18 bytes; the head and the whole name
    // are what the reply needs.
    {"GetBoardInfo", 4, D(&BoardInfo::descriptor), 9, "Invalid board info data length",
     record(kBoardInfo), "target_name_length exceeds data"},
    {"GetBuildInfo", 5, D(&BuildInfo::descriptor), 26, "Invalid build info data length",
     record(kBuildInfo)},
    {"GetName", 10, D(&Name::descriptor), 0, "", record(kName)},
    {"GetNavPoshold", 12, D(&NavPoshold::descriptor), 13, "Invalid nav poshold data length",
     record(kNavPoshold)},
    {"GetLedColors", 46, D(&LedColors::descriptor), 0, "Invalid led colors data length",
     Layout{kLedColor, "colors", 4}},
    {"GetLedStripConfig", 48, D(&LedStripConfig::descriptor), 0,
     "Invalid LED strip config data length", Layout{kLedStripWord, "leds", 4}},
    {"GetSonarAltitude", 58, D(&SonarAltitude::descriptor), 4,
     "Invalid sonar altitude data length", record(kSonarAltitude)},
    {"GetStatus", 101, D(&Status::descriptor), 11, "Invalid status data length",
     record(kStatus)},
    {"GetImuData", 102, D(&RawImu::descriptor), 18, "Invalid IMU data length", record(kRawImu)},
    {"GetMotor", 104, D(&Motor::descriptor), 0, "", Layout{kU16Element, "motors", 2}},
    {"GetRC", 105, D(&RC::descriptor), 0, "", Layout{kU16Element, "rc_channels", 2}, {},
     &swap_third_and_fourth},
    {"GetAttitude", 108, D(&Attitude::descriptor), 6, "Invalid attitude data length",
     record(kAttitude)},
    {"GetAltitude", 109, D(&Altitude::descriptor), 10, "Invalid altitude data length",
     record(kAltitude)},
    {"GetAnalog", 110, D(&Analog::descriptor), 7, "Invalid analog data length",
     record(kAnalog)},
    {"GetNavStatus", 121, D(&NavStatus::descriptor), 7, "Invalid nav status data length",
     record(kNavStatus)},
    {"GetLedStripModeColor", 127, D(&LedStripModeColors::descriptor), 0,
     "Invalid LED strip mode color data length", Layout{kLedModeColor, "mode_color", 3}},
    {"GetBatteryState", 130, D(&BatteryState::descriptor), 11,
     "Invalid battery state data length", record(kBatteryState)},
    {"GetStatusEx", 150, D(&StatusEx::descriptor), 16, "Invalid status ex data length",
     record(kStatusEx)},
    {"GetSensorStatus", 151, D(&SensorStatus::descriptor), 9,
     "Invalid sensor status data length", record(kSensorStatus)},
    {"GetUID", 160, D(&UID::descriptor), 12, "Invalid UID data length", record(kUid)},
    {"GetSensorRangefinderV2", 0x1F01, D(&SensorRangefinderV2::descriptor), 5,
     "Invalid sensor rangefinder data length", record(kRangefinderV2)},
    {"GetSensorOpticFlowV2", 0x1F02, D(&SensorOpticFlowV2::descriptor), 9,
     "Invalid optical flow data length", record(kOpticFlowV2)},
    {"GetSensorBarometerV2", 0x1F05, D(&SensorBarometerV2::descriptor), 13,
     "Invalid barometer data length", record(kBarometerV2)},
    {"GetInavOpticalFlowV2", 0x2001, D(&InavOpticalFlowV2::descriptor), 9,
     "Invalid INAV optical flow data data length", record(kInavOpticalFlowV2)},
    {"GetInavAnalogV2", 0x2002, D(&InavAnalogV2::descriptor), 19,
     "Invalid INAV analog data length", record(kInavAnalogV2)},
    {"GetInavFullLocalPoseV2", 0x2220, D(&InavFullLocalPoseV2::descriptor), 24,
     "Invalid inav full local pose data length", record(kInavFullLocalPoseV2)},
    {"GetPosition", 222, D(&Position::descriptor), 12, "Invalid position data length",
     record(kXyzMilli)},
    {"GetVelocity", 223, D(&Velocity::descriptor), 12, "Invalid velocity data length",
     record(kXyzMilli)},
};

// A row's layout bound to its reply type. A record's layout must fit in the shortest payload
// the row accepts.
BoundRow<ReadRow> bind_read(const ReadRow& row) {
  const google::protobuf::Descriptor& reply = *row.reply();
  auto layouts = bind_layouts(reply, {&row.layout, 1}, Direction::Read);
  // Decoding relies on the payload reaching fixed_end(), and the row's length is what guarantees
  // it: kAttitude ends at 6, so a length of 5 would be refused here. Lists are left out because
  // their length is 0 while fixed_end() is one group. The ok() test comes first because front()
  // needs bound layouts.
  if (layouts.ok() && row.layout.list.empty() && row.min_length < layouts->front().fixed_end()) {
    layouts = util::make_error(std::string(row.method) + ": shorter than its layout");
  }
  // A failed binding travels inside the row, so it surfaces in the reads that use this row.
  return {&row, prototype_of(reply), std::move(layouts)};
}

using Reads = RowTable<kReads, &bind_read>;

}  // namespace

std::span<const ReadRow> read_rows() { return Reads::rows(); }

const ReadRow* find_read(std::string_view method) {
  const auto* bound = Reads::find(method);
  return bound == nullptr ? nullptr : bound->row;
}

ReadAnswer read_reply(const ReadRow& row, const MspResponse& response) {
  if (!response.success) return failed_status(response);
  // The bound layout is found from the row itself, so a ReadRow built elsewhere gets an Internal
  // answer even if its contents look right.
  const auto* bound = Reads::of(row);
  if (bound == nullptr) {
    return rpc::internal(std::string(row.method) + ": not a row of the read table");
  }
  if (!bound->layouts.ok()) return rpc::internal(bound->layouts.error().text);
  const BoundLayout& layout = bound->layouts->front();

  const Bytes& data = response.data;
  // Records have a minimum and may be longer; lists with a text must divide evenly. Five bytes of
  // 4-byte colors are refused, while five bytes of motors give two entries. The group is a divisor
  // here, so a list row with a length text needs a nonzero one.
  bool short_payload = row.layout.list.empty()
                           ? data.size() < row.min_length
                           : !row.length_text.empty() && data.size() % row.layout.group != 0;
  if (short_payload) return rpc::internal(std::string(row.length_text));

  // New() makes an empty message of the row's type, owned by `reply`; if decoding fails below, it
  // is destroyed and no half-filled message gets out.
  ReadReply reply(bound->prototype->New());
  if (!layout.read(data, *reply)) return rpc::internal(std::string(row.overrun_text));
  // Reordering needs the finished list, so it runs after the whole payload is read.
  if (row.reorder != nullptr) row.reorder(*reply);
  return reply;
}

}  // namespace vek::msp
