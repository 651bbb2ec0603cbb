/*
 * Describes each operation of the device service as a constant row, then turns a request into
 * register writes and register bytes into a reply. `bind_dxl` joins a row's field layouts to its
 * protobuf messages, and `Rows` holds the result. The plan and reply functions look that binding
 * up from the row they are given, so callers fetch a row with `find_dxl` or `dxl_rows` and pass
 * that same object on. Nothing here touches the bus: the caller sends the plan, or brings the
 * bytes that a read returned.
 */
#include "dxl/ops.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <utility>
#include <vector>

#include "dxl.pb.h"
#include "dxl/packet.hpp"
#include "msp/ops/row_table.hpp"

namespace vek::dxl {
namespace {

using W = Wire;

// Sensor layouts: offsets from the first register read.
constexpr Field kTilt[] = {{"x", W::U8, 0}, {"y", W::U8, 1}};
constexpr Field kButton[] = {{"data", W::U8, 0}};
// Byte 15 is not part of the reading.
constexpr Field kColor[] = {
    {"clear", W::U16, 0}, {"red", W::U16, 2},  {"green", W::U16, 4},
    {"blue", W::U16, 6},  {"lux", W::U16, 8},  {"ctemp", W::U16, 10},
    {"hue", W::U16, 12},  {"gain", W::U8, 14}, {"color", W::U8, 16},
};
// The fields lie back to back and end at offset 14, though the row asks for 19 registers; the last
// five bytes are not used.
constexpr Field kBarometer[] = {
    {"pressure_32", W::U32, 0}, {"altitude_32", W::I32, 4}, {"pressure_16", W::U16, 8},
    {"altitude_16", W::I16, 10}, {"temperature", W::I16, 12},
};
// temp16 reads the two humidity bytes again, as one signed value; temp_int is unsigned.
constexpr Field kTemperature[] = {
    {"humidity_int", W::U8, 0}, {"humidity_dec", W::U8, 1}, {"temp_int", W::U8, 4},
    {"temp_dec", W::U8, 6},     {"temp16", W::I16, 0},
};
constexpr Field kForce[] = {{"force", W::U16, 0}};
constexpr Field kLight[] = {{"light", W::U16, 0}};
// Ends at offset 4 of the five registers requested, so an answer of four bytes is still enough.
constexpr Field kNoise[] = {
    {"sound_data", W::U8, 0}, {"detected_count", W::U8, 1}, {"detected_time", W::U16, 2}};
constexpr Field kLine[] = {{"line", W::U8, 0}};
constexpr Field kLimitSwitch[] = {{"state", W::U8, 0}};
constexpr Field kIrReceiver[] = {{"ir_data", W::U16, 0}, {"ir_arrived", W::U8, 2}};
// Low byte first, as in the other layouts: 10 27 00 00 gives 10000. The fifth register requested
// is not used.
constexpr Field kIrEncoder[] = {{"count", W::U32, 0}};
constexpr Field kPotentiometer[] = {{"value", W::U16, 0}};
// The first byte is not read, and result_1 is the high byte of result_0 alone.
constexpr Field kUltrasonic[] = {
    {"result_0", W::U16, 1}, {"result_1", W::U8, 2}, {"measurement_timeout", W::U16, 3}};
// The four 16-bit values overlap: each starts one byte after the one before.
constexpr Field kJoystick[] = {
    {"pot_x0", W::U16, 0}, {"pot_x1", W::U16, 1}, {"pot_y0", W::U16, 2},
    {"pot_y1", W::U16, 3}, {"button", W::U8, 5},
};
// The drivers' values sit at registers 32 and up of the block read from 24.
constexpr Field kDriverDc1Ch[] = {{"encoder", W::I16, 8}, {"preset_speed", W::I16, 10}};
// On the device each channel's encoder is followed by its speed.
constexpr Field kDriverDc2Ch[] = {
    {"m1_encoder", W::I16, 8}, {"m1_preset_speed", W::I16, 10},
    {"m2_encoder", W::I16, 12}, {"m2_preset_speed", W::I16, 14},
};

// Write groups. The colour bytes go green, red, blue, and are checked in that order.
constexpr Field kLedValue[] = {{"value", W::U8, 0}};
// Red 10, green 20, blue 30 goes out as 14 0A 1E.
constexpr Field kRgb[] = {{"green", W::U8, 0}, {"red", W::U8, 1}, {"blue", W::U8, 2}};
constexpr Field kTone[] = {{"frequency", W::U16, 0}, {"power", W::U8, 2}};
constexpr Field kPower[] = {{"power", W::I16, 0}};
constexpr Field kGoalSpeed[] = {{"goal_speed", W::I16, 0}};
// The second channel's power is unsigned on the device.
constexpr Field kPowers[] = {{"m1_power", W::I16, 0}, {"m2_power", W::U16, 2}};
constexpr Field kGoalSpeeds[] = {{"m1_goal_speed", W::I16, 0}, {"m2_goal_speed", W::I16, 2}};
constexpr Field kLightLevel[] = {{"light", W::U8, 0}};
constexpr Field kBlackLevel[] = {{"black_lvl", W::U16, 0}};
constexpr Field kWhiteLevel[] = {{"white_lvl", W::U8, 0}};
constexpr Field kThreshold[] = {{"threshold", W::U8, 0}};
constexpr std::uint8_t kResetByte[] = {1};

constexpr DxlGroup kWriteLed[] = {{26, kLedValue}};
constexpr DxlGroup kWriteLedRgb[] = {{26, kRgb}};
// Shared by the buzzer and power key rows, so both request types need `frequency` and `power`
// fields.
constexpr DxlGroup kWriteTone[] = {{26, kTone}};
// Registers 30 to 39 lie between the two values, so they need separate groups. Power -100 with
// goal speed 10000 gives 9C FF at 28 and 10 27 at 40.
constexpr DxlGroup kWriteDc1Ch[] = {{28, kPower}, {40, kGoalSpeed}};
constexpr DxlGroup kWriteDc2Ch[] = {{28, kPowers}, {40, kGoalSpeeds}};
// Register 43 lies between the first two groups and is left unwritten.
constexpr DxlGroup kWriteColorConfig[] = {{42, kLightLevel}, {44, kBlackLevel}, {46, kWhiteLevel}};
constexpr DxlGroup kWriteNoiseConfig[] = {{30, kThreshold}};
// The request adds nothing to the data here: the group has no fields, so its fixed byte 1 is sent.
constexpr DxlGroup kWriteEncoderReset[] = {{30, {}, kResetByte}};

using D = const google::protobuf::Descriptor* (*)();
// The address of the accessor, not its result: the descriptor is only fetched when a row is used.
constexpr D kDevice = D(&DxlDeviceRequest::descriptor);
constexpr D kWritten = D(&DxlWriteResponse::descriptor);

constexpr DxlRow read(std::string_view method, D reply, std::uint8_t start, std::uint8_t count,
                      std::span<const Field> fields) {
  return {method, kDevice, reply, DxlKind::Read, {start, count, fields}};
}

constexpr DxlRow write(std::string_view method, D request, std::span<const DxlGroup> groups) {
  return {method, request, kWritten, DxlKind::Write, {}, groups};
}

// The order must match the service definition, because the test compares row i with method i. A
// new method needs its row at the same position.
const DxlRow kRows[] = {
    {"Ping", D(&DxlPingRequest::descriptor), D(&DxlPingResponse::descriptor), DxlKind::Ping},
    {"Scan", D(&DxlScanRequest::descriptor), D(&DxlScanResponse::descriptor), DxlKind::Scan},
    read("ReadTiltSensor", D(&TiltSensorData::descriptor), 26, 2, kTilt),
    read("ReadButton", D(&ButtonData::descriptor), 27, 1, kButton),
    read("ReadColorSensor", D(&ColorSensorData::descriptor), 24, 25, kColor),
    read("ReadBarometer", D(&BarometerData::descriptor), 24, 19, kBarometer),
    read("ReadTemperatureSensor", D(&TemperatureSensorData::descriptor), 24, 12, kTemperature),
    read("ReadForceSensor", D(&ForceSensorData::descriptor), 26, 2, kForce),
    read("ReadLightSensor", D(&LightSensorData::descriptor), 26, 2, kLight),
    read("ReadNoiseSensor", D(&NoiseSensorData::descriptor), 26, 5, kNoise),
    read("ReadLineSensor", D(&LineSensorData::descriptor), 27, 1, kLine),
    read("ReadLimitSwitch", D(&LimitSwitchData::descriptor), 27, 1, kLimitSwitch),
    read("ReadIrReceiver", D(&IrReceiverData::descriptor), 26, 3, kIrReceiver),
    read("ReadIrEncoder", D(&IrEncoderData::descriptor), 26, 5, kIrEncoder),
    read("ReadPotentiometer", D(&PotentiometerData::descriptor), 26, 2, kPotentiometer),
    read("ReadUltrasonic", D(&UltrasonicData::descriptor), 25, 5, kUltrasonic),
    read("ReadJoystick", D(&JoystickData::descriptor), 26, 6, kJoystick),
    read("ReadDriverDc1Ch", D(&DriverDc1ChData::descriptor), 24, 26, kDriverDc1Ch),
    read("ReadDriverDc2Ch", D(&DriverDc2ChData::descriptor), 24, 26, kDriverDc2Ch),
    write("WriteLedRgb", D(&WriteLedRgbRequest::descriptor), kWriteLedRgb),
    write("WriteLed", D(&WriteLedRequest::descriptor), kWriteLed),
    write("WriteBuzzer", D(&WriteBuzzerRequest::descriptor), kWriteTone),
    write("WritePowerKey", D(&WritePowerKeyRequest::descriptor), kWriteTone),
    write("WriteDriverDc1Ch", D(&WriteDriverDc1ChRequest::descriptor), kWriteDc1Ch),
    write("WriteDriverDc2Ch", D(&WriteDriverDc2ChRequest::descriptor), kWriteDc2Ch),
    write("WriteColorSensorConfig", D(&WriteColorSensorConfigRequest::descriptor),
          kWriteColorConfig),
    write("WriteNoiseSensorConfig", D(&WriteNoiseSensorConfigRequest::descriptor),
          kWriteNoiseConfig),
    write("WriteIrEncoderReset", kDevice, kWriteEncoderReset),
};

// A row's layouts bound to its messages: the reply's for a read, one per group with fields of
// the request's for a write.
msp::BoundRow<DxlRow> bind_dxl(const DxlRow& row) {
  // One layout per group that has fields, in group order. `dxl_write_plan` walks them in that
  // order without an index, so both places must skip the same groups.
  std::vector<Layout> layouts;
  if (row.kind == DxlKind::Read) layouts.push_back(Layout{row.read.fields});
  if (row.kind == DxlKind::Write) {
    for (const DxlGroup& group : row.groups) {
      if (!group.fields.empty()) layouts.push_back(Layout{group.fields});
    }
  }
  // Ping and Scan rows also take the reply here, but with an empty list of layouts.
  const google::protobuf::Descriptor& message =
      row.kind == DxlKind::Write ? *row.request() : *row.reply();
  auto direction = row.kind == DxlKind::Write ? msp::Direction::Write : msp::Direction::Read;
  // The prototype is the reply's even for a write. A failed binding is kept in the result and is
  // reported by the functions that use the row.
  return {&row, msp::prototype_of(*row.reply()), msp::bind_layouts(message, layouts, direction)};
}

using Rows = msp::RowTable<kRows, &bind_dxl>;

}  // namespace

std::span<const DxlRow> dxl_rows() { return Rows::rows(); }

// The match is exact, so "ping" finds nothing. The pointer leads into the table itself, which is
// what the plan and reply functions require.
const DxlRow* find_dxl(std::string_view method) {
  const auto* bound = Rows::find(method);
  return bound == nullptr ? nullptr : bound->row;
}

// An empty result means the id is accepted. The check is made on the full 32 bits: narrowed to a
// byte first, 256 would pass as 0.
std::optional<rpc::CallStatus> check_dxl_id(std::uint32_t id) {
  if (id <= kDxlMaxId) return std::nullopt;
  return rpc::invalid_argument("DXL ID must be 0..253");
}

// A result of 0 can mean a missing field, a field of another type or a real zero; the caller
// cannot tell them apart.
std::uint32_t request_field(const google::protobuf::Message& request, std::string_view name) {
  const auto* field = request.GetDescriptor()->FindFieldByName(std::string(name));
  // Reflection's `GetUInt32` is a fatal error on a repeated field or one of another type, so these
  // are ruled out first.
  if (field == nullptr || field->is_repeated() ||
      field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_UINT32) {
    return 0;
  }
  return request.GetReflection()->GetUInt32(request, field);
}

rpc::Answer<std::vector<DxlWrite>> dxl_write_plan(const DxlRow& row,
                                                  const google::protobuf::Message& request) {
  // Looks the row up by identity, not by content: a copy of a table row is refused.
  const auto* bound = Rows::of(row);
  if (bound == nullptr || row.kind != DxlKind::Write) {
    return rpc::internal(std::string(row.method) + ": not a write of the DXL table");
  }
  if (!bound->layouts.ok()) return rpc::internal(bound->layouts.error().text);
  // The layouts were bound to this row's request type, so they cannot be used on a message of
  // another type. Generated descriptors are unique per type, so comparing pointers is enough.
  if (request.GetDescriptor() != row.request()) {
    return rpc::internal(std::string(row.method) + ": request of another type");
  }
  std::vector<DxlWrite> plan;
  plan.reserve(row.groups.size());
  // Moves on only at groups with fields. For the encoder reset there are no layouts, and the
  // iterator is never dereferenced.
  auto layout = bound->layouts->begin();
  for (const DxlGroup& group : row.groups) {
    DxlWrite write{group.reg, Bytes(group.fixed.begin(), group.fixed.end())};
    if (!group.fields.empty()) {
      // Returning here drops the groups already packed. With power -100 and goal speed 40000 the
      // first group packs, the second exceeds 32767, and the caller gets only the refusal.
      if (auto packed = (layout++)->write(request, write.data); !packed.ok()) {
        return rpc::invalid_argument(packed.error().text);
      }
    }
    plan.push_back(std::move(write));
  }
  return plan;
}

DxlAnswer dxl_read_reply(const DxlRow& row, ByteView registers) {
  const auto* bound = Rows::of(row);
  if (bound == nullptr || row.kind != DxlKind::Read) {
    return rpc::internal(std::string(row.method) + ": not a read of the DXL table");
  }
  if (!bound->layouts.ok()) return rpc::internal(bound->layouts.error().text);
  // A read row has exactly one layout. Its `fixed_end` is the end of the furthest field, not the
  // number of registers requested: for the colour sensor 17 bytes are needed out of 25.
  const msp::BoundLayout& layout = bound->layouts->front();
  // A device that answers fewer registers than the layout reads is answered as a bad
  // packet rather than read past its end.
  if (registers.size() < layout.fixed_end()) {
    return dxl_status(DxlError{DxlError::Kind::BadPacket});
  }
  // `New` hands over a heap object; `reply` owns it from here and passes it to the caller.
  DxlReply reply(bound->prototype->New());
  layout.read(registers, *reply);
  return reply;
}

}  // namespace vek::dxl
