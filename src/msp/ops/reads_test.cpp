/*
 * Tests the read table from two sides: its rows against the protobuf service definition, and its
 * decoding through the real service with a fake queue in place of the link. run_read plays one
 * exchange and returns what was queued and what was answered; expect_reply and expect_status then
 * judge the answer. Hand-computed payloads check field positions and values, while loops over
 * read_rows() apply the length and failure rules to the table's rows, so a new row is picked up by
 * those loops without a new case.
 */
#include "msp/ops/reads.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "msp.pb.h"
#include "msp/ops/service.hpp"
#include "msp/testing/fake_queue.hpp"
#include "util/hex.hpp"

namespace vek::msp {
namespace {

using testing::FakeQueue;
using testing::reply_with;

// Runs one read against a queue that answers `data`, and notes the command id it asked for.
struct ReadRun {
  // Stays 0, with an empty payload, unless exactly one command was queued, so a read that queues
  // none or several fails the comparison with its expected id.
  std::uint16_t code = 0;
  Bytes payload_sent;
  // Empty until the callback runs, which lets a missing answer be told apart from an error status.
  std::optional<ReadAnswer> answer;
};

// The response is handed to the queue before the read starts. The callback writes into the local
// `run` by reference, so the answer has to arrive before this function returns.
ReadRun run_read(std::string_view method, std::optional<MspResponse> response) {
  auto queue = std::make_shared<FakeQueue>();
  queue->answer_with(std::move(response));
  MspServiceImpl service(queue);
  const ReadRow* row = find_read(method);
  // An ASSERT can't be used in a function that returns a value, so an unknown method is recorded
  // as a failure here and the early return below avoids dereferencing the null row.
  EXPECT_NE(row, nullptr) << method;
  ReadRun run;
  if (row == nullptr) return run;
  service.get(*row, [&run](ReadAnswer answer) {
    // A second call would overwrite the first answer unnoticed, so the callback checks that none
    // has come yet.
    EXPECT_FALSE(run.answer.has_value()) << "answered twice";
    run.answer = std::move(answer);
  });
  auto queued = queue->queued();
  if (queued.size() == 1) {
    run.code = queued[0].code;
    run.payload_sent = queued[0].payload;
  }
  return run;
}

// Overload for payloads written as hex. Tests that need a failed exchange or raw bytes pass a
// response to the other overload.
ReadRun run_read(std::string_view method, std::string_view hex) {
  return run_read(method, reply_with(util::from_hex<Bytes>(hex)));
}

// Gives failure messages something readable for either kind of answer: the numeric code and text
// of a status, or the reply in protobuf text form.
std::string show(const ReadAnswer& answer) {
  if (const auto* status = std::get_if<rpc::CallStatus>(&answer)) {
    return "status " + std::to_string(static_cast<int>(status->code)) + " \"" + status->message +
           "\"";
  }
  return std::get<ReadReply>(answer)->ShortDebugString();
}

// Whether the answer is the reply message the text (protobuf text form) describes.
void expect_reply(const ReadRun& run, const ReadRow& row, std::string_view text) {
  // A failed ASSERT leaves this helper but not the test that called it, so a loop over cases goes
  // on to the next one.
  ASSERT_TRUE(run.answer.has_value()) << row.method << ": no answer";
  const auto* reply = std::get_if<ReadReply>(&*run.answer);
  ASSERT_NE(reply, nullptr) << row.method << ": " << show(*run.answer);
  // The expected message is made from the row's own reply descriptor, so both sides of the
  // comparison have the same type.
  std::unique_ptr<google::protobuf::Message> expected(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(row.reply())->New());
  // A misspelt field in the expected text fails here, instead of comparing against a partly parsed
  // message.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), expected.get()))
      << text;
  // Fields with the value zero may be left out of the text: the payload 00 02 05 of GetApiVersion
  // is matched without naming msp_protocol_version.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**reply, *expected))
      << row.method << "\n got:  " << (*reply)->ShortDebugString()
      << "\n want: " << expected->ShortDebugString();
}

// Code and text must both match exactly, and a reply message in place of a status is a failure
// that prints the reply.
void expect_status(const ReadRun& run, rpc::Code code, std::string_view message) {
  ASSERT_TRUE(run.answer.has_value());
  const auto* status = std::get_if<rpc::CallStatus>(&*run.answer);
  ASSERT_NE(status, nullptr) << show(*run.answer);
  EXPECT_EQ(status->code, code);
  EXPECT_EQ(status->message, message);
}

// Every method of the service is one read row or one command row, with its types.
TEST(ReadTable, RowsCoverTheServiceWithItsTypes) {
  // The definition comes from the generated descriptors, so the tables are compared with the
  // service itself and not with a second handwritten list.
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("vek.msp.MspService");
  ASSERT_NE(service, nullptr);
  std::set<std::string> seen;
  for (const ReadRow& row : read_rows()) {
    const auto* method = service->FindMethodByName(std::string(row.method));
    ASSERT_NE(method, nullptr) << row.method;
    // Descriptors in one pool are unique, so comparing pointers compares types.
    EXPECT_EQ(method->input_type(), GetDataRequest::descriptor()) << row.method;
    EXPECT_EQ(method->output_type(), row.reply()) << row.method;
    // insert() reports false for a name already present. The set is shared with the commands
    // below, so a method listed in both tables is caught as well as one listed twice in the same
    // table.
    EXPECT_TRUE(seen.insert(std::string(row.method)).second) << row.method;
  }
  for (const CommandRow& row : command_rows()) {
    const auto* method = service->FindMethodByName(std::string(row.method));
    ASSERT_NE(method, nullptr) << row.method;
    EXPECT_EQ(method->input_type(), row.request()) << row.method;
    EXPECT_EQ(method->output_type(), SetDataStatus::descriptor()) << row.method;
    EXPECT_TRUE(seen.insert(std::string(row.method)).second) << row.method;
  }
  // Each name seen exists in the service and none is repeated, so equal counts mean that no method
  // lacks a row.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(service->method_count()));
  // The reads are exactly the methods that take the empty request.
  std::size_t reads = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    reads += service->method(i)->input_type() == GetDataRequest::descriptor() ? 1 : 0;
  }
  // The command loop compares a method with its own row's request type, so a read wrongly listed
  // as a command with an empty request would pass there. This count catches it.
  EXPECT_EQ(read_rows().size(), reads);
}

// A layout that does not match its message is refused when it is bound, before any payload
// is read with it.
TEST(LayoutBinding, RefusesWhatTheMessageCannotHold) {
  // The first field is valid and the second is not, so binding has to look past a good start. The
  // other layouts each break one rule: a signed value for an unsigned field, a fixed text window
  // in a command, and a bare number whose fit depends on the list it is used with.
  constexpr Field kUnknown[] = {{"pitch", Wire::I16, 0}, {"no_such", Wire::U8, 2}};
  constexpr Field kSignedIntoUnsigned[] = {{"vbat", Wire::I16, 0}};
  constexpr Field kTextWindow[] = {{"craft_name", Wire::Text, 0, 4}};
  constexpr Field kNumber[] = {{"", Wire::U16, 0}};
  struct Case {
    const google::protobuf::Descriptor* message;
    Layout layout;
    Direction direction;
  } cases[] = {
      {Attitude::descriptor(), Layout{kUnknown}, Direction::Read},
      {Analog::descriptor(), Layout{kSignedIntoUnsigned}, Direction::Read},
      {SetName::descriptor(), Layout{kTextWindow}, Direction::Write},
      {Motor::descriptor(), Layout{kNumber, "motors", 1}, Direction::Read},  // group too small
      {Motor::descriptor(), Layout{kNumber, "no_list", 2}, Direction::Read},
  };
  // Only the refusal is checked, not its text; the message name in the output tells which case was
  // accepted.
  for (const Case& c : cases) {
    EXPECT_FALSE(BoundLayout::bind(*c.message, c.layout, c.direction).ok())
        << c.message->full_name();
  }
  // The counterpart to the last two cases: the same element binds once the list exists and the
  // group holds the two bytes of a U16. That shows the group of 1 and the unknown list name were
  // what got refused.
  EXPECT_TRUE(
      BoundLayout::bind(*Motor::descriptor(), Layout{kNumber, "motors", 2}, Direction::Read).ok());
}

// One exchange: the read, the command id it should send, the bytes that come back and the message
// they should become. In GetPosition, 24 FA FF FF is 0xFFFFFA24, a signed -1500, which in
// thousandths gives x: -1.5.
struct ReadCase {
  std::string_view method;
  std::uint16_t code;
  std::string_view payload;  // hex
  // Zero values are omitted, and an empty text expects a message with nothing set, as for GetMotor
  // with the single byte FF.
  std::string_view reply;    // protobuf text form
};

// Hand-computed layouts: plain records, V2 records, lists and texts.
const ReadCase kReadCases[] = {
    // Plain records.
    {"GetApiVersion", 1, "00 02 05", "api_version_major: 2 api_version_minor: 5"},
    {"GetFCVersion", 3, "07 01 02 FF",
     "fc_version_major: 7 fc_version_minor: 1 fc_version_patch: 2"},
    {"GetNavPoshold", 12, "01 2C 01 C8 00 F4 01 FF FF 1E 01 DC 05",
     "user_control_mode: 1 max_auto_speed: 300 max_auto_climb_rate: 200 max_manual_speed: 500 "
     "max_manual_climb_rate: 65535 mc_max_bank_angle: 30 mc_alt_hold_throttle_type: 1 "
     "mc_hover_throttle: 1500"},
    {"GetSonarAltitude", 58, "FE FF FF FF", "rangefinder_altitude: -2"},
    {"GetStatus", 101, "E8 03 01 00 2F 00 78 56 34 12 02",
     "cycle_time: 1000 i2c_errors: 1 sensor_status: 47 active_modes_low: 305419896 profile: 2"},
    // Bytes past the layout are ignored.
    {"GetStatus", 101, "E8 03 01 00 2F 00 78 56 34 12 02 AA BB CC DD EE FF 00 11 22",
     "cycle_time: 1000 i2c_errors: 1 sensor_status: 47 active_modes_low: 305419896 profile: 2"},
    {"GetImuData", 102, "01 00 FF FF 00 02 00 80 FF 7F 00 00 64 00 CE FF 2C 01",
     "acc_x: 1 acc_y: -1 acc_z: 512 gyro_x: -32768 gyro_y: 32767 mag_x: 100 mag_y: -50 "
     "mag_z: 300"},
    {"GetAttitude", 108, "9C FF 32 00 68 01", "roll: -100 pitch: 50 yaw: 360"},
    {"GetAltitude", 109, "96 00 00 00 FB FF 6C FF FF FF",
     "estimated_altitude: 150 variometer: -5 baro_altitude: -148"},
    {"GetAnalog", 110, "7B 10 27 64 00 E8 03",
     "vbat: 123 mah_drawn: 10000 rssi: 100 amperage: 1000"},
    // Analog amperage is unsigned, the battery state's signed.
    {"GetAnalog", 110, "00 00 00 00 00 FF FF", "amperage: 65535"},
    {"GetNavStatus", 121, "01 02 03 04 05 5A 00",
     "nav_mode: 1 nav_state: 2 active_wp_action: 3 active_wp_number: 4 nav_error: 5 "
     "target_heading: 90"},
    {"GetBatteryState", 130, "03 98 08 7E FA 00 FF FF 01 EC 04",
     "cell_count: 3 capacity: 2200 vbat_scaled: 126 mah_drawn: 250 amperage: -1 "
     "battery_state: 1 vbat_actual: 1260"},
    {"GetStatusEx", 150, "E8 03 00 00 2F 00 01 00 00 80 01 0F 00 04 01 07",
     "cycle_time: 1000 sensor_status: 47 active_modes_low: 2147483649 profile: 1 cpu_load: 15 "
     "arming_flags: 260 acc_calib_axis_flags: 7"},
    {"GetSensorStatus", 151, "01 02 03 04 05 06 07 08 09",
     "overall_health: 1 gyro_status: 2 acc_status: 3 mag_status: 4 baro_status: 5 "
     "gps_status: 6 rangefinder_status: 7 pitot_status: 8 optflow_status: 9"},
    {"GetUID", 160, "78 56 34 12 F0 DE BC 9A 0D F0 AD 0B",
     "uid0: 305419896 uid1: 2596069104 uid2: 195948557"},
    {"GetPosition", 222, "24 FA FF FF CA 08 00 00 FD FF FF FF", "x: -1.5 y: 2.25 z: -0.003"},
    {"GetVelocity", 223, "64 00 00 00 00 00 00 00 CE FF FF FF", "x: 0.1 z: -0.05"},

    // V2 records.
    {"GetSensorRangefinderV2", 0x1F01, "07 E8 03 00 00", "quality: 7 distanceMm: 1000"},
    {"GetSensorOpticFlowV2", 0x1F02, "03 FF FF FF FF 02 00 00 00",
     "quality: 3 motionX: -1 motionY: 2"},
    {"GetSensorBarometerV2", 0x1F05, "01 10 27 00 00 00 00 C8 42 2C 01 00 00",
     "instance: 1 timeMs: 10000 pressurePa: 100 temp: 300"},
    {"GetInavOpticalFlowV2", 0x2001, "05 00 80 01 00 FF FF 02 00",
     "quality: 5 flow_rate_x: -32768 flow_rate_y: 1 body_rate_x: -1 body_rate_y: 2"},
    // Without the RSSI byte, with it, and with more after it.
    {"GetInavAnalogV2", 0x2002, "01 FF FF FF FF 10 00 00 00 20 00 00 00 30 00 00 00 40 50",
     "battery_flags: 1 vbat: 65535 amperage: -1 powerDraw: 16 mah_drawn: 32 mwh_drawn: 48 "
     "remaining_capacity: 64 percentage_remaining: 80"},
    {"GetInavAnalogV2", 0x2002, "01 FF FF FF FF 10 00 00 00 20 00 00 00 30 00 00 00 40 50 63",
     "battery_flags: 1 vbat: 65535 amperage: -1 powerDraw: 16 mah_drawn: 32 mwh_drawn: 48 "
     "remaining_capacity: 64 percentage_remaining: 80 rssi: 99"},
    {"GetInavAnalogV2", 0x2002,
     "01 FF FF FF FF 10 00 00 00 20 00 00 00 30 00 00 00 40 50 63 01 02 03 04",
     "battery_flags: 1 vbat: 65535 amperage: -1 powerDraw: 16 mah_drawn: 32 mwh_drawn: 48 "
     "remaining_capacity: 64 percentage_remaining: 80 rssi: 99"},
    {"GetInavFullLocalPoseV2", 0x2220,
     "01 00 02 00 FF FF 10 00 00 00 FE FF F0 FF FF FF 03 00 00 01 00 00 80 FF",
     "roll: 1 pitch: 2 yaw: -1 local_position_north: 16 local_velocity_north: -2 "
     "local_position_east: -16 local_velocity_east: 3 local_position_up: 256 "
     "local_velocity_up: -128"},

    // Lists.
    {"GetLedColors", 46, "68 01 FF 80 00 00 00 00",
     "colors { hue: 360 saturation: 255 value: 128 } colors { }"},
    {"GetLedColors", 46, "", ""},
    {"GetLedStripConfig", 48, "21 43 65 87",
     "leds { y: 1 x: 2 function: 3 overlay: 20 color: 9 direction: 29 params: 8 }"},
    {"GetLedStripConfig", 48, "FF FF FF FF 00 00 00 00",
     "leds { y: 15 x: 15 function: 15 overlay: 63 color: 15 direction: 63 params: 15 } leds { }"},
    {"GetLedStripModeColor", 127, "01 02 03 04 05 06",
     "mode_color { mode_index: 1 direction_or_special_index: 2 color_index: 3 } "
     "mode_color { mode_index: 4 direction_or_special_index: 5 color_index: 6 }"},
    {"GetMotor", 104, "E8 03 D0 07 FF", "motors: 1000 motors: 2000"},
    {"GetMotor", 104, "FF", ""},
    {"GetMotor", 104, "", ""},
    // RC: the third and fourth channels change places; nothing else moves.
    {"GetRC", 105, "DC 05 DD 05 E8 03 D0 07",
     "rc_channels: 1500 rc_channels: 1501 rc_channels: 2000 rc_channels: 1000"},
    {"GetRC", 105, "DC 05 DD 05 E8 03 D0 07 B0 04 FF FF 01",
     "rc_channels: 1500 rc_channels: 1501 rc_channels: 2000 rc_channels: 1000 "
     "rc_channels: 1200 rc_channels: 65535"},
    // Fewer than four channels are answered as they came.
    {"GetRC", 105, "01 00 02 00 03 00", "rc_channels: 1 rc_channels: 2 rc_channels: 3"},
    {"GetRC", 105, "", ""},

    // Texts: malformed UTF-8 replaced, NULs and blanks kept.
    {"GetBoardInfo", 4, "41 42 FF 44 02 00 01 03 04 54 45 53 54",
     R"(board_identifier: "AB\357\277\275D" hardware_revision: 2 osd_support: 1 )"
     R"(comm_capabilities: 3 target_name_length: 4 target_name: "TEST")"},
    {"GetBoardInfo", 4, "54 5A 57 39 00 00 02 00 00", R"(board_identifier: "TZW9" osd_support: 2)"},
    {"GetBoardInfo", 4, "54 5A 57 39 00 00 00 00 00 00 00 00 00 00 00 00 00",
     R"(board_identifier: "TZW9")"},
    {"GetBoardInfo", 4, "54 5A 57 39 00 00 00 00 09 41 42 43 44 45 46 47 48 49",
     R"(board_identifier: "TZW9" target_name_length: 9 target_name: "ABCDEFGHI")"},
    {"GetBoardInfo", 4,
     "54 5A 57 39 00 00 00 00 00 41 42 43 44 45 46 47 48 49 41 42 43 44 45 46 47 48 49 41 42 43",
     R"(board_identifier: "TZW9")"},
    {"GetBuildInfo", 5,
     "4A 61 6E 20 31 35 20 32 30 32 34 31 30 3A 32 30 3A 33 30 61 62 63 00 20 FF 20 58",
     R"(build_date: "Jan 15 2024" build_time: "10:20:30" git_revision: "abc\000 \357\277\275 ")"},
    {"GetName", 10, "41 00 42", R"(craft_name: "A\000B")"},
    {"GetName", 10, "", ""},
    {"GetName", 10, "C3 28 D0 94", R"(craft_name: "\357\277\275(\320\224")"},
};

// The LED strip case shows how bit fields are worked out. Bytes 21 43 65 87 form the word
// 0x87654321, read from the lowest bit up: y is 1, x is 2 and function is 3, four bits each. The
// next six bits give overlay 20, four give color 9, six give direction 29, and the top four give
// params 8. In the build info case the windows end at byte 26, so the final 58 is ignored.
TEST(Reads, LayoutsGiveTheHandComputedMessages) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.payload));
    ReadRun run = run_read(c.method, c.payload);
    EXPECT_EQ(run.code, c.code);
    // Reads ask with the command id alone, so anything in the sent payload is a failure.
    EXPECT_TRUE(run.payload_sent.empty());
    expect_reply(run, *find_read(c.method), c.reply);
  }
}

// Every record read takes exactly its shortest payload and refuses one byte less with its
// own text; every list read with a length rule refuses a partial group.
TEST(Reads, OneByteShortGivesTheReadsText) {
  // Lengths and texts come from the rows themselves, so this checks that read_reply applies them,
  // not that the numbers in the table are right; the hand-computed cases do that.
  for (const ReadRow& row : read_rows()) {
    SCOPED_TRACE(std::string(row.method));
    if (row.layout.list.empty()) {
      // Besides having no shorter payload to try, a length of 0 would make the unsigned
      // subtraction below wrap round to a huge size.
      if (row.min_length == 0) continue;  // the name takes any length
      expect_status(run_read(row.method, reply_with(Bytes(row.min_length - 1, 0))),
                    rpc::Code::Internal, row.length_text);
      // A payload of zeros is enough even for GetBoardInfo: its length byte is then 0, so the name
      // is empty and nine bytes suffice.
      ReadRun exact = run_read(row.method, reply_with(Bytes(row.min_length, 0)));
      ASSERT_TRUE(exact.answer.has_value());
      EXPECT_TRUE(std::holds_alternative<ReadReply>(*exact.answer)) << show(*exact.answer);
    } else if (!row.length_text.empty()) {
      // One byte more than a group leaves a remainder of 1: five bytes for the 4-byte lists, four
      // for the 3-byte one. Lists without a text accept such a tail and are skipped.
      expect_status(run_read(row.method, reply_with(Bytes(row.layout.group + 1, 0))),
                    rpc::Code::Internal, row.length_text);
    }
  }
}

// The test above takes its expected text from the row, so it would still pass if the wording
// changed. Here the wording is spelled out, because callers receive it as the status message.
TEST(Reads, ShortReplyTextsAsWritten) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GetAnalog", "Invalid analog data length"},
      {"GetSensorRangefinderV2", "Invalid sensor rangefinder data length"},
      {"GetInavOpticalFlowV2", "Invalid INAV optical flow data data length"},
      {"GetInavFullLocalPoseV2", "Invalid inav full local pose data length"},
      {"GetLedColors", "Invalid led colors data length"},
      {"GetLedStripConfig", "Invalid LED strip config data length"},
      {"GetLedStripModeColor", "Invalid LED strip mode color data length"},
      {"GetBoardInfo", "Invalid board info data length"},
  };
  // Just the table is read here; no exchange is run.
  for (auto [method, text] : cases) EXPECT_EQ(find_read(method)->length_text, text);
}

// The length check and the name check give different texts, and both are exercised. With 0A in
// byte 8 the name would end at byte 19, but the payload has 18.
TEST(Reads, BoardInfoNameMustFitThePayload) {
  // The length byte says 10, the payload holds 9.
  expect_status(run_read("GetBoardInfo", "54 5A 57 39 00 00 00 00 0A 41 42 43 44 45 46 47 48 49"),
                rpc::Code::Internal, "target_name_length exceeds data");
  // The same rule with a shorter name: five bytes announced, four present.
  expect_status(run_read("GetBoardInfo", "54 5A 57 39 00 00 00 00 05 41 42 43 44"),
                rpc::Code::Internal, "target_name_length exceeds data");
  // Eight bytes stop before the length byte itself, so the row's minimum of 9 refuses the payload
  // before any name is read.
  expect_status(run_read("GetBoardInfo", "54 5A 57 39 00 00 00 00"), rpc::Code::Internal,
                "Invalid board info data length");
}

// A failed exchange is answered with the daemon's text whatever the payload; the command id
// of the answer is not looked at.
TEST(Reads, FailedExchangeGivesTheDaemonsText) {
  // Sixty-four bytes are enough for any record in the table, so the error can't come from a short
  // payload. The missing text makes the answer "Unknown error".
  for (const ReadRow& row : read_rows()) {
    SCOPED_TRACE(std::string(row.method));
    expect_status(run_read(row.method, MspResponse{Bytes(64, 1), row.command, false, std::nullopt}),
                  rpc::Code::Internal, "Unknown error");
    // An empty payload would break the length rule of most records, yet the exchange's own text
    // must win. This fixes the order in read_reply: the outcome is checked before the length.
    expect_status(
        run_read(row.method, MspResponse{{}, row.command, false, "Transport error: timed out"}),
        rpc::Code::Internal, "Transport error: timed out");
  }
  // The response carries id 109 although GetAttitude asks for 108. It is still decoded with the
  // attitude layout, because the row passed in decides how the bytes are read.
  ReadRun other =
      run_read("GetAttitude", reply_with(util::from_hex<Bytes>("01 00 02 00 03 00"), 109));
  expect_reply(other, *find_read("GetAttitude"), "roll: 1 pitch: 2 yaw: 3");
}

}  // namespace
}  // namespace vek::msp
