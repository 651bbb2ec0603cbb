#include "dxl/ops.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "dxl.pb.h"
#include "dxl/service.hpp"
#include "dxl/testing/fake_bus.hpp"
#include "msp/link/command.hpp"
#include "util/hex.hpp"

namespace vek::dxl {
namespace {

using testing::FakeDxlBus;
using google::protobuf::Message;

Bytes hex(std::string_view text) { return util::from_hex<Bytes>(text); }

std::unique_ptr<Message> parse(const google::protobuf::Descriptor* type, std::string_view text) {
  std::unique_ptr<Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), message.get()))
      << text;
  return message;
}

std::unique_ptr<Message> request(std::string_view method, std::string_view text) {
  const DxlRow* row = find_dxl(method);
  EXPECT_NE(row, nullptr) << method;
  return parse(row->request(), text);
}

std::string show(const DxlAnswer& answer) {
  if (const auto* status = std::get_if<rpc::CallStatus>(&answer)) {
    return "status " + std::to_string(static_cast<int>(status->code)) + " \"" + status->message +
           "\"";
  }
  return std::get<DxlReply>(answer)->ShortDebugString();
}

void expect_status(const DxlAnswer& answer, rpc::Code code, std::string_view message,
                   std::string_view context = "") {
  const auto* status = std::get_if<rpc::CallStatus>(&answer);
  ASSERT_NE(status, nullptr) << context << ": " << show(answer);
  EXPECT_EQ(status->code, code) << context << ": " << status->message;
  EXPECT_EQ(status->message, message) << context;
}

void expect_reply(const DxlAnswer& answer, const DxlRow& row, std::string_view text) {
  const auto* reply = std::get_if<DxlReply>(&answer);
  ASSERT_NE(reply, nullptr) << row.method << ": " << show(answer);
  auto expected = parse(row.reply(), text);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**reply, *expected))
      << row.method << "\n got:  " << (*reply)->ShortDebugString()
      << "\n want: " << expected->ShortDebugString();
}

// The table is the service: every method once, in its order, with its request and reply.
TEST(DxlTable, RowsAreTheServiceWithItsTypes) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("vek.dxl.DxlService");
  ASSERT_NE(service, nullptr);
  auto rows = dxl_rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(service->method_count()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const DxlRow& row = rows[static_cast<std::size_t>(i)];
    EXPECT_EQ(row.method, method->name());
    EXPECT_EQ(row.request(), method->input_type()) << row.method;
    EXPECT_EQ(row.reply(), method->output_type()) << row.method;
    EXPECT_EQ(find_dxl(method->name()), &row);
  }
  EXPECT_EQ(find_dxl("ping"), nullptr);
}

// Each read's block, and the shortest register answer its layout can be read from: one byte
// less is a bad packet, never read past its end.
TEST(DxlReads, BlocksAndTheBytesEachLayoutNeeds) {
  struct Case {
    std::string_view method;
    std::uint8_t start, count, needs;
  } cases[] = {
      {"ReadTiltSensor", 26, 2, 2},     {"ReadButton", 27, 1, 1},
      {"ReadColorSensor", 24, 25, 17},  {"ReadBarometer", 24, 19, 14},
      {"ReadTemperatureSensor", 24, 12, 7}, {"ReadForceSensor", 26, 2, 2},
      {"ReadLightSensor", 26, 2, 2},    {"ReadNoiseSensor", 26, 5, 4},
      {"ReadLineSensor", 27, 1, 1},     {"ReadLimitSwitch", 27, 1, 1},
      {"ReadIrReceiver", 26, 3, 3},     {"ReadIrEncoder", 26, 5, 4},
      {"ReadPotentiometer", 26, 2, 2},  {"ReadUltrasonic", 25, 5, 5},
      {"ReadJoystick", 26, 6, 6},       {"ReadDriverDc1Ch", 24, 26, 12},
      {"ReadDriverDc2Ch", 24, 26, 16},
  };
  std::size_t reads = 0;
  for (const DxlRow& row : dxl_rows()) reads += row.kind == DxlKind::Read;
  EXPECT_EQ(reads, std::size(cases));
  for (const Case& c : cases) {
    const DxlRow* row = find_dxl(c.method);
    ASSERT_NE(row, nullptr) << c.method;
    ASSERT_EQ(row->kind, DxlKind::Read) << c.method;
    EXPECT_EQ(row->read.start, c.start) << c.method;
    EXPECT_EQ(row->read.count, c.count) << c.method;
    EXPECT_TRUE(std::holds_alternative<DxlReply>(dxl_read_reply(*row, Bytes(c.needs, 0))))
        << c.method << ": " << show(dxl_read_reply(*row, Bytes(c.needs, 0)));
    expect_status(dxl_read_reply(*row, Bytes(c.needs - 1, 0)), rpc::Code::Internal,
                  "DXL: BadPacket", c.method);
  }
}

TEST(DxlReads, FieldsFromKnownRegisters) {
  struct Case {
    std::string_view method;
    std::string_view registers;
    std::string_view reply;
  } cases[] = {
      {"ReadTiltSensor", "05 FA", "x: 5 y: 250"},
      {"ReadButton", "01 FF", "data: 1"},
      {"ReadColorSensor", "01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 EE 09 AA AA",
       "clear: 1 red: 2 green: 3 blue: 4 lux: 5 ctemp: 6 hue: 7 gain: 8 color: 9"},
      {"ReadBarometer", "A0 86 01 00 FE FF FF FF FF FF 00 80 F6 FF 00",
       "pressure_32: 100000 altitude_32: -2 pressure_16: 65535 altitude_16: -32768 "
       "temperature: -10"},
      {"ReadTemperatureSensor", "2D 05 00 00 17 00 03 00 00 00 00 00",
       "humidity_int: 45 humidity_dec: 5 temp_int: 23 temp_dec: 3 temp16: 1325"},
      {"ReadTemperatureSensor", "2D 85 00 00 FF 00 03",
       "humidity_int: 45 humidity_dec: 133 temp_int: 255 temp_dec: 3 temp16: -31443"},
      {"ReadForceSensor", "34 12", "force: 4660"},
      {"ReadLightSensor", "FF FF", "light: 65535"},
      {"ReadNoiseSensor", "07 02 10 27 99", "sound_data: 7 detected_count: 2 detected_time: 10000"},
      {"ReadLineSensor", "03", "line: 3"},
      {"ReadLimitSwitch", "01", "state: 1"},
      {"ReadIrReceiver", "CD AB 01", "ir_data: 43981 ir_arrived: 1"},
      {"ReadIrEncoder", "10 27 00 00 55", "count: 10000"},
      {"ReadIrEncoder", "FF FF FF FF", "count: 4294967295"},
      {"ReadPotentiometer", "00 04", "value: 1024"},
      {"ReadUltrasonic", "99 34 12 10 27", "result_0: 4660 result_1: 18 measurement_timeout: 10000"},
      {"ReadJoystick", "0A 14 1E 28 32 3C",
       "pot_x0: 5130 pot_x1: 7700 pot_y0: 10270 pot_y1: 12840 button: 60"},
      {"ReadDriverDc1Ch", "11 11 11 11 11 11 11 11 FF FF 64 00 22 22 22 22 22 22 22 22 22 22 22 22 22 22",
       "encoder: -1 preset_speed: 100"},
      {"ReadDriverDc2Ch", "00 00 00 00 00 00 00 00 FF FF 64 00 02 00 9C FF 00 00 00 00 00 00 00 00 00 00",
       "m1_encoder: -1 m1_preset_speed: 100 m2_encoder: 2 m2_preset_speed: -100"},
  };
  for (const Case& c : cases) {
    const DxlRow* row = find_dxl(c.method);
    ASSERT_NE(row, nullptr) << c.method;
    expect_reply(dxl_read_reply(*row, hex(c.registers)), *row, c.reply);
  }
}

// What each write sends, group by group, or the range text that refuses it.
TEST(DxlWrites, GroupsAndRangeChecks) {
  struct Case {
    std::string_view method;
    std::string_view request;
    std::vector<std::pair<std::uint8_t, std::string_view>> writes;
    std::string_view refusal = "";
  } cases[] = {
      {"WriteLed", "id: 3 value: 5", {{26, "05"}}},
      {"WriteLed", "id: 3 value: 256", {}, "value must fit in u8"},
      {"WriteLedRgb", "id: 3 red: 10 green: 20 blue: 30", {{26, "14 0A 1E"}}},
      // Green is checked first, as it is sent first.
      {"WriteLedRgb", "id: 3 red: 300 green: 300", {}, "green must fit in u8"},
      {"WriteLedRgb", "id: 3 blue: 4294967295", {}, "blue must fit in u8"},
      {"WriteBuzzer", "id: 3 frequency: 1000 power: 50", {{26, "E8 03 32"}}},
      {"WriteBuzzer", "id: 3 frequency: 70000 power: 50", {}, "frequency must fit in u16"},
      {"WriteBuzzer", "id: 3 frequency: 1 power: 256", {}, "power must fit in u8"},
      {"WritePowerKey", "id: 3 frequency: 10000 power: 255", {{26, "10 27 FF"}}},
      {"WriteDriverDc1Ch", "id: 3 power: -100 goal_speed: 10000", {{28, "9C FF"}, {40, "10 27"}}},
      {"WriteDriverDc1Ch", "id: 3 power: 32768", {}, "power must fit in i16"},
      // The later group's check refuses the whole write.
      {"WriteDriverDc1Ch", "id: 3 power: -100 goal_speed: 40000", {}, "goal_speed must fit in i16"},
      {"WriteDriverDc2Ch", "id: 3 m1_power: -1 m2_power: 65535 m1_goal_speed: 100 m2_goal_speed: -200",
       {{28, "FF FF FF FF"}, {40, "64 00 38 FF"}}},
      {"WriteDriverDc2Ch", "id: 3 m2_power: -1", {}, "m2_power must fit in u16"},
      {"WriteDriverDc2Ch", "id: 3 m1_power: -32769 m2_power: -1", {}, "m1_power must fit in i16"},
      {"WriteDriverDc2Ch", "id: 3 m1_goal_speed: 1 m2_goal_speed: -32769", {},
       "m2_goal_speed must fit in i16"},
      {"WriteColorSensorConfig", "id: 3 light: 7 black_lvl: 1000 white_lvl: 200",
       {{42, "07"}, {44, "E8 03"}, {46, "C8"}}},
      {"WriteColorSensorConfig", "id: 3 light: 7 black_lvl: 70000", {}, "black_lvl must fit in u16"},
      {"WriteColorSensorConfig", "id: 3 white_lvl: 256", {}, "white_lvl must fit in u8"},
      {"WriteNoiseSensorConfig", "id: 3 threshold: 7", {{30, "07"}}},
      {"WriteNoiseSensorConfig", "id: 3 threshold: 1000", {}, "threshold must fit in u8"},
      {"WriteIrEncoderReset", "id: 3", {{30, "01"}}},
  };
  for (const Case& c : cases) {
    const DxlRow* row = find_dxl(c.method);
    ASSERT_NE(row, nullptr) << c.method;
    auto plan = dxl_write_plan(*row, *request(c.method, c.request));
    std::string context = std::string(c.method) + " " + std::string(c.request);
    if (!c.refusal.empty()) {
      const auto* status = std::get_if<rpc::CallStatus>(&plan);
      ASSERT_NE(status, nullptr) << context;
      EXPECT_EQ(status->code, rpc::Code::InvalidArgument) << context;
      EXPECT_EQ(status->message, c.refusal) << context;
      continue;
    }
    const auto* writes = std::get_if<std::vector<DxlWrite>>(&plan);
    ASSERT_NE(writes, nullptr) << context << ": " << std::get<rpc::CallStatus>(plan).message;
    ASSERT_EQ(writes->size(), c.writes.size()) << context;
    for (std::size_t i = 0; i < writes->size(); ++i) {
      EXPECT_EQ((*writes)[i].reg, c.writes[i].first) << context;
      EXPECT_EQ((*writes)[i].data, hex(c.writes[i].second)) << context;
    }
  }
}

// --- The operations over a queue with devices behind it --------------------------------------

struct Bus {
  std::shared_ptr<FakeDxlBus> queue = std::make_shared<FakeDxlBus>();
  DxlService service{queue};

  DxlAnswer run(std::string_view method, std::string_view text, std::stop_token stop = {}) {
    const DxlRow* row = find_dxl(method);
    EXPECT_NE(row, nullptr) << method;
    return service.dxl(*row, *request(method, text), std::move(stop));
  }

  // The same for a caller that stops waiting `within` from now.
  DxlAnswer run_within(std::string_view method, std::string_view text,
                       std::chrono::milliseconds within) {
    const DxlRow* row = find_dxl(method);
    EXPECT_NE(row, nullptr) << method;
    return service.dxl(*row, *request(method, text), BusClient{}, {},
                       std::chrono::steady_clock::now() + within);
  }

  std::future<DxlAnswer> start(std::string_view method, std::string_view text) {
    return std::async(std::launch::async,
                      [this, method, text = std::string(text)] { return run(method, text); });
  }
};

// Each transaction is a forward of the packet, then a fetch with an empty payload.
TEST(DxlOperations, WriteForwardsItsPacketThenFetches) {
  Bus bus;
  auto answer = bus.run("WriteBuzzer", "id: 3 frequency: 1000 power: 50");
  expect_reply(answer, *find_dxl("WriteBuzzer"), "success: true");
  auto queued = bus.queue->queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(queued[0].is_set);
  EXPECT_EQ(queued[0].code, 0x3000);
  EXPECT_EQ(queued[0].payload, hex("FF FF 03 06 03 1A E8 03 32 BC"));
  EXPECT_FALSE(queued[1].is_set);
  EXPECT_EQ(queued[1].code, 0x3001);
  EXPECT_TRUE(queued[1].payload.empty());
}

TEST(DxlOperations, WritesSendTheirGroupsInOrder) {
  Bus bus;
  expect_reply(bus.run("WriteColorSensorConfig", "id: 3 light: 7 black_lvl: 1000 white_lvl: 200"),
               *find_dxl("WriteColorSensorConfig"), "success: true");
  EXPECT_EQ(bus.queue->forwarded(),
            (std::vector<Bytes>{hex("FF FF 03 04 03 2A 07 C4"), hex("FF FF 03 05 03 2C E8 03 DD"),
                                hex("FF FF 03 04 03 2E C8 FF")}));
}

// A request refused by a later group's check sends nothing at all.
TEST(DxlOperations, RefusedWriteSendsNothing) {
  Bus bus;
  expect_status(bus.run("WriteDriverDc1Ch", "id: 3 power: -100 goal_speed: 40000"),
                rpc::Code::InvalidArgument, "goal_speed must fit in i16");
  expect_status(bus.run("WriteColorSensorConfig", "id: 3 light: 7 black_lvl: 70000"),
                rpc::Code::InvalidArgument, "black_lvl must fit in u16");
  EXPECT_TRUE(bus.queue->queued().empty());
}

// A group that fails on the bus ends the write; later groups are not sent.
TEST(DxlOperations, BusFailureStopsLaterGroups) {
  Bus bus;
  bus.queue->answer_with(
      FakeDxlBus::always(FakeDxlBus::fetched(FakeDxlBus::status_packet(3, {}, 0x04))));
  expect_status(bus.run("WriteDriverDc2Ch", "id: 3 m1_power: 1 m2_power: 2"), rpc::Code::Internal,
                "DXL: StatusError(4)");
  EXPECT_EQ(bus.queue->forwarded().size(), 1u);
}

TEST(DxlOperations, IdsBeyond253AreRefusedBeforeAnyTraffic) {
  for (const DxlRow& row : dxl_rows()) {
    for (std::string_view text : {"id: 254", "id: 255", "id: 4294967295"}) {
      Bus bus;
      std::string request_text(text);
      if (row.kind == DxlKind::Scan) request_text = "start_id: 0 end_id: " + request_text.substr(4);
      expect_status(bus.run(row.method, request_text), rpc::Code::InvalidArgument,
                    "DXL ID must be 0..253", row.method);
      EXPECT_TRUE(bus.queue->queued().empty()) << row.method;
    }
  }
  Bus bus;
  expect_status(bus.run("Scan", "start_id: 254 end_id: 3"), rpc::Code::InvalidArgument,
                "DXL ID must be 0..253");
  // An out-of-range id is refused before a field's range.
  expect_status(bus.run("WriteLed", "id: 254 value: 999"), rpc::Code::InvalidArgument,
                "DXL ID must be 0..253");
  expect_reply(bus.run("Ping", "id: 253"), *find_dxl("Ping"), "found: true");
  EXPECT_EQ(bus.queue->forwarded(), (std::vector<Bytes>{hex("FF FF FD 02 01 FF")}));
}

const std::string kUnconfirmed(msp::kUnconfirmedText);

// How each way a fetch can go wrong reaches a read, a write and a ping. A write whose status
// could not be read at all (`unread`) may have acted, and says so.
TEST(DxlOperations, FetchOutcomes) {
  struct Case {
    std::string_view what;
    std::optional<MspResponse> fetch;
    rpc::Code code;
    std::string_view text;
    bool unread = false;
  } cases[] = {
      {"failed exchange", MspResponse{{}, 0x3001, false, "Transport error: timed out"},
       rpc::Code::Internal, "DXL read failed", true},
      {"failed without text", MspResponse{{}, 0x3001, false, std::nullopt}, rpc::Code::Internal,
       "DXL read failed", true},
      {"dropped fetch", std::nullopt, rpc::Code::DeadlineExceeded, "channel closed", true},
      {"empty", FakeDxlBus::fetched({}), rpc::Code::NotFound, "DXL: empty response"},
      {"five bytes", FakeDxlBus::fetched(hex("FF FF 03 02 00")), rpc::Code::Internal,
       "DXL: EmptyResponse"},
      {"bad head", FakeDxlBus::fetched(hex("FF 00 03 02 00 FA")), rpc::Code::Internal,
       "DXL: BadPacket"},
      {"cut short", FakeDxlBus::fetched(hex("FF FF 03 0A 00 01 02 03 04 05 06 07")),
       rpc::Code::Internal, "DXL: BadPacket"},
      {"bad sum", FakeDxlBus::fetched(hex("FF FF 03 03 00 01 00")), rpc::Code::Internal,
       "DXL: ChecksumError"},
      {"device error", FakeDxlBus::fetched(hex("FF FF 03 02 20 DA")), rpc::Code::Internal,
       "DXL: StatusError(32)"},
  };
  for (const Case& c : cases) {
    Bus bus;
    bus.queue->answer_with(FakeDxlBus::always(c.fetch));
    expect_status(bus.run("ReadButton", "id: 3"), c.code, c.text, c.what);
    if (c.unread) {
      expect_status(bus.run("WriteLed", "id: 3 value: 1"), rpc::Code::Internal, kUnconfirmed,
                    c.what);
    } else {
      expect_status(bus.run("WriteLed", "id: 3 value: 1"), c.code, c.text, c.what);
    }
    expect_reply(bus.run("Ping", "id: 3"), *find_dxl("Ping"), "found: false");
  }
}

// A whole status packet of another device than the one addressed is another transaction's
// status (a reply that came late, or twice): a failed fetch, whatever it holds, so device 7 is
// never answered with device 1's registers or error, and a write's own status is unread.
TEST(DxlOperations, StatusPacketOfAnotherDeviceIsAFailedFetch) {
  struct Case {
    std::string_view what;
    Bytes packet;
  } cases[] = {
      {"registers", FakeDxlBus::status_packet(1, hex("01 02"))},
      {"no parameters", FakeDxlBus::status_packet(1, {})},
      {"device error", FakeDxlBus::status_packet(1, {}, 0x04)},
  };
  for (const Case& c : cases) {
    Bus bus;
    bus.queue->answer_with(FakeDxlBus::always(FakeDxlBus::fetched(c.packet)));
    expect_status(bus.run("ReadTiltSensor", "id: 7"), rpc::Code::Internal, "DXL read failed",
                  c.what);
    expect_status(bus.run("WriteLed", "id: 7 value: 1"), rpc::Code::Internal, kUnconfirmed,
                  c.what);
    expect_reply(bus.run("Ping", "id: 7"), *find_dxl("Ping"), "found: false");
  }
  // The addressed device's own packet is taken.
  Bus bus;
  bus.queue->answer_with(
      FakeDxlBus::always(FakeDxlBus::fetched(FakeDxlBus::status_packet(1, hex("01 02")))));
  expect_reply(bus.run("ReadTiltSensor", "id: 1"), *find_dxl("ReadTiltSensor"), "x: 1 y: 2");
  expect_reply(bus.run("Scan", "start_id: 0 end_id: 4"), *find_dxl("Scan"), "found_ids: 1");
}

// A forward that did not go out ends the transaction there: nothing is fetched for it.
TEST(DxlOperations, ForwardOutcomes) {
  struct Case {
    std::string_view what;
    std::optional<MspResponse> report;
    rpc::Code code;
    std::string_view text;
  } cases[] = {
      {"not written", MspResponse{{}, 0x3000, false, "Transport error: Connection refused"},
       rpc::Code::Internal, "DXL read failed"},
      {"dropped unwritten", std::nullopt, rpc::Code::DeadlineExceeded, "channel closed"},
  };
  for (const Case& c : cases) {
    Bus bus;
    bus.queue->forwards_report(c.report);
    expect_status(bus.run("ReadButton", "id: 3"), c.code, c.text, c.what);
    expect_status(
        bus.run("WriteColorSensorConfig", "id: 3 light: 7 black_lvl: 1000 white_lvl: 200"), c.code,
        c.text, c.what);
    expect_reply(bus.run("Ping", "id: 3"), *find_dxl("Ping"), "found: false");
    expect_reply(bus.run("Scan", "start_id: 0 end_id: 4"), *find_dxl("Scan"), "");
    auto queued = bus.queue->queued();
    EXPECT_EQ(queued.size(), 7u) << c.what;  // 1 + the first group + 1 + 4 forwards
    for (const auto& q : queued) EXPECT_EQ(q.code, kDxlForward) << c.what;
  }
}

// A forward written but never confirmed by the flight controller may have reached the device:
// a write says it may have acted and sends no fetch and no later group; a read, a ping and a
// scan changed nothing and fail as a forward that was not written.
TEST(DxlOperations, UnconfirmedForward) {
  Bus bus;
  MspResponse unconfirmed{{}, kDxlForward, false, kUnconfirmed};
  unconfirmed.maybe_applied = true;
  bus.queue->forwards_report(unconfirmed);
  expect_status(bus.run("WriteColorSensorConfig", "id: 3 light: 7 black_lvl: 1000 white_lvl: 200"),
                rpc::Code::Internal, kUnconfirmed);
  expect_status(bus.run("WriteIrEncoderReset", "id: 3"), rpc::Code::Internal, kUnconfirmed);
  expect_status(bus.run("ReadButton", "id: 3"), rpc::Code::Internal, "DXL read failed");
  expect_reply(bus.run("Ping", "id: 3"), *find_dxl("Ping"), "found: false");
  expect_reply(bus.run("Scan", "start_id: 0 end_id: 2"), *find_dxl("Scan"), "");
  auto queued = bus.queue->queued();
  EXPECT_EQ(queued.size(), 6u);  // the first group + 1 + 1 + 1 + 2 forwards
  for (const auto& q : queued) EXPECT_EQ(q.code, kDxlForward);
}

// Of a write of several groups, the group whose status is unread ends it: the groups before it
// were answered by the device, the later ones are never sent.
TEST(DxlOperations, AWriteEndsAtTheGroupWhoseStatusIsUnread) {
  Bus bus;
  int fetches = 0;
  bus.queue->answer_with([&](const Bytes& packet) -> std::optional<MspResponse> {
    if (++fetches == 2) return MspResponse{{}, kDxlFetch, false, "Transport error: timed out"};
    return FakeDxlBus::fetched(FakeDxlBus::status_packet(packet[2], {}));
  });
  expect_status(bus.run("WriteColorSensorConfig", "id: 3 light: 7 black_lvl: 1000 white_lvl: 200"),
                rpc::Code::Internal, kUnconfirmed);
  EXPECT_EQ(bus.queue->forwarded().size(), 2u);
}

// A device that answers fewer registers than the layout reads; more is fine.
TEST(DxlOperations, ShortStatusPacketIsABadPacket) {
  Bus bus;
  bus.queue->answer_with(
      FakeDxlBus::always(FakeDxlBus::fetched(FakeDxlBus::status_packet(3, hex("0A 14 1E 28 32")))));
  expect_status(bus.run("ReadJoystick", "id: 3"), rpc::Code::Internal, "DXL: BadPacket");
  bus.queue->answer_with(FakeDxlBus::always(
      FakeDxlBus::fetched(FakeDxlBus::status_packet(3, hex("0A 14 1E 28 32 3C 77 88")))));
  expect_reply(bus.run("ReadJoystick", "id: 3"), *find_dxl("ReadJoystick"),
               "pot_x0: 5130 pot_x1: 7700 pot_y0: 10270 pot_y1: 12840 button: 60");
  EXPECT_EQ(bus.queue->forwarded().back(), hex("FF FF 03 04 02 1A 06 D6"));
}

TEST(DxlOperations, EndedDaemon) {
  Bus bus;
  bus.queue->close();
  expect_status(bus.run("ReadButton", "id: 3"), rpc::Code::Internal,
                "sending on a disconnected channel");
  expect_status(bus.run("WriteIrEncoderReset", "id: 3"), rpc::Code::Internal,
                "sending on a disconnected channel");
  expect_reply(bus.run("Ping", "id: 3"), *find_dxl("Ping"), "found: false");
  expect_reply(bus.run("Scan", "start_id: 0 end_id: 10"), *find_dxl("Scan"), "");
}

TEST(DxlOperations, ScanPingsTheRangeInOrder) {
  Bus bus;
  bus.queue->answer_with(FakeDxlBus::ping_answer({7, 1}));
  expect_reply(bus.run("Scan", "start_id: 0 end_id: 10"), *find_dxl("Scan"),
               "found_ids: 1 found_ids: 7");
  auto forwarded = bus.queue->forwarded();
  ASSERT_EQ(forwarded.size(), 10u);
  for (std::uint8_t id = 0; id < 10; ++id) {
    EXPECT_EQ(forwarded[id], *encode_instruction(id, kDxlPing, {}));
  }

  Bus whole;
  expect_reply(whole.run("Scan", "start_id: 0 end_id: 253"), *find_dxl("Scan"), [] {
    std::string all;
    for (int id = 0; id < 253; ++id) all += "found_ids: " + std::to_string(id) + " ";
    return all;
  }());
  EXPECT_EQ(whole.queue->forwarded().size(), 253u);
}

TEST(DxlOperations, EmptyScanRangeSendsNothing) {
  for (std::string_view range : {"start_id: 5 end_id: 5", "start_id: 9 end_id: 3",
                                 "start_id: 253 end_id: 253"}) {
    Bus bus;
    expect_reply(bus.run("Scan", range), *find_dxl("Scan"), "");
    EXPECT_TRUE(bus.queue->queued().empty()) << range;
  }
}

// The caller of a scan goes away while a ping waits for its fetch: the scan ends there.
TEST(DxlOperations, StoppedScanEndsAtTheNextId) {
  Bus bus;
  bus.queue->hold_id(5);
  std::stop_source caller;
  auto scan = std::async(std::launch::async,
                         [&] { return bus.run("Scan", "start_id: 0 end_id: 200", caller.get_token()); });
  while (bus.queue->held() == 0) std::this_thread::yield();
  caller.request_stop();
  expect_status(scan.get(), rpc::Code::Cancelled, "");
  EXPECT_EQ(bus.queue->forwarded().size(), 6u);  // ids 0 to 5
  // The bus is free again for the next caller.
  expect_reply(bus.run("Ping", "id: 1"), *find_dxl("Ping"), "found: true");
  EXPECT_TRUE(bus.queue->release());
}

// While one transaction waits for its fetch, another waits for the bus and only then starts,
// whether the first succeeded or failed.
TEST(DxlOperations, TransactionsNeverInterleave) {
  Bus bus;
  bus.queue->hold_id(3);
  bus.queue->answer_with([](const Bytes& packet) -> std::optional<MspResponse> {
    if (packet[2] == 3) return MspResponse{{}, 0x3001, false, "Transport error"};
    return FakeDxlBus::fetched(FakeDxlBus::status_packet(packet[2], hex("2A")));
  });
  auto first = std::async(std::launch::async, [&] { return bus.run("ReadButton", "id: 3"); });
  while (bus.queue->held() == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return bus.run("ReadButton", "id: 4"); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(bus.queue->queued().size(), 2u);
  EXPECT_TRUE(bus.queue->release());
  expect_status(first.get(), rpc::Code::Internal, "DXL read failed");
  expect_reply(second.get(), *find_dxl("ReadButton"), "data: 42");
  auto queued = bus.queue->queued();
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].payload, *encode_instruction(3, kDxlReadData, hex("1B 01")));
  EXPECT_EQ(queued[1].code, 0x3001);
  EXPECT_EQ(queued[2].payload, *encode_instruction(4, kDxlReadData, hex("1B 01")));
  EXPECT_EQ(queued[3].code, 0x3001);
}

TEST(DxlOperations, StopWhileWaitingForTheBusSendsNothing) {
  Bus bus;
  bus.queue->hold_id(3);
  auto first = std::async(std::launch::async, [&] { return bus.run("WriteLed", "id: 3 value: 1"); });
  while (bus.queue->held() == 0) std::this_thread::yield();
  std::stop_source caller;
  auto second = std::async(std::launch::async,
                           [&] { return bus.run("WriteLed", "id: 4 value: 1", caller.get_token()); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  caller.request_stop();
  expect_status(second.get(), rpc::Code::Cancelled, "");
  EXPECT_TRUE(bus.queue->release());
  EXPECT_TRUE(std::holds_alternative<DxlReply>(first.get()));
  EXPECT_EQ(bus.queue->forwarded().size(), 1u);
}

// A caller that goes while its forward is still on its way: the bus passes on once the
// forward is reported, and nothing is fetched for it.
TEST(DxlOperations, StopBeforeTheForwardIsWrittenFetchesNothing) {
  Bus bus;
  bus.queue->answer_with(
      FakeDxlBus::always(FakeDxlBus::fetched(FakeDxlBus::status_packet(4, hex("2A")))));
  bus.queue->hold_forwards(true);
  std::stop_source caller;
  auto first = std::async(std::launch::async,
                          [&] { return bus.run("ReadButton", "id: 3", caller.get_token()); });
  while (bus.queue->forwarded().empty()) std::this_thread::yield();
  caller.request_stop();
  expect_status(first.get(), rpc::Code::Cancelled, "");
  bus.queue->hold_forwards(false);
  auto second = std::async(std::launch::async, [&] { return bus.run("ReadButton", "id: 4"); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_TRUE(bus.queue->release_forward());
  expect_reply(second.get(), *find_dxl("ReadButton"), "data: 42");
  auto queued = bus.queue->queued();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].payload, *encode_instruction(3, kDxlReadData, hex("1B 01")));
  EXPECT_EQ(queued[1].payload, *encode_instruction(4, kDxlReadData, hex("1B 01")));
  EXPECT_EQ(queued[2].code, kDxlFetch);
}

// A write's status packet carries no parameters: one with parameters is a read's that the
// flight controller still held (the write's forward lost on its way), so the write's status is
// unread and it may have acted. A read and a ping take such a packet as theirs.
TEST(DxlOperations, AStatusWithParametersNeverAnswersAWrite) {
  Bus bus;
  bus.queue->answer_with(
      FakeDxlBus::always(FakeDxlBus::fetched(FakeDxlBus::status_packet(3, hex("2A")))));
  expect_status(bus.run("WriteLed", "id: 3 value: 1"), rpc::Code::Internal, kUnconfirmed);
  expect_status(bus.run("WriteDriverDc1Ch", "id: 3 power: 1 goal_speed: 2"), rpc::Code::Internal,
                kUnconfirmed);
  EXPECT_EQ(bus.queue->forwarded().size(), 2u);  // no later group after an unread status
  expect_reply(bus.run("ReadButton", "id: 3"), *find_dxl("ReadButton"), "data: 42");
  expect_reply(bus.run("Ping", "id: 3"), *find_dxl("Ping"), "found: true");
  // With its error byte set, the same.
  bus.queue->answer_with(
      FakeDxlBus::always(FakeDxlBus::fetched(FakeDxlBus::status_packet(3, hex("2A"), 0x04))));
  expect_status(bus.run("WriteLed", "id: 3 value: 1"), rpc::Code::Internal, kUnconfirmed);
  expect_status(bus.run("ReadButton", "id: 3"), rpc::Code::Internal, "DXL: StatusError(4)");
}

// The forward asks for no confirmation of its own (the fetch's reply is its confirmation); a
// write's forward keeps its caller's deadline, less the fetch's time; a read's has none.
TEST(DxlOperations, AWritesForwardKeepsItsCallersDeadline) {
  Bus bus;
  const auto before = std::chrono::steady_clock::now();
  expect_reply(bus.run_within("WriteLed", "id: 3 value: 1", std::chrono::seconds(5)),
               *find_dxl("WriteLed"), "success: true");
  const auto after = std::chrono::steady_clock::now();
  expect_reply(bus.run_within("Ping", "id: 3", std::chrono::seconds(5)), *find_dxl("Ping"),
               "found: true");
  expect_reply(bus.run("WriteLed", "id: 3 value: 1"), *find_dxl("WriteLed"), "success: true");
  auto terms = bus.queue->forward_terms();
  ASSERT_EQ(terms.size(), 3u);
  ASSERT_TRUE(terms[0].answer_by.has_value());
  EXPECT_GE(*terms[0].answer_by, before + std::chrono::milliseconds(4900));
  EXPECT_LE(*terms[0].answer_by, after + std::chrono::milliseconds(4900));
  EXPECT_FALSE(terms[1].answer_by.has_value());
  EXPECT_FALSE(terms[2].answer_by.has_value());
  for (const auto& t : terms) EXPECT_FALSE(t.confirm);
}

// A write whose caller's deadline comes first is answered before it, never left to time out:
// waiting for the bus, nothing was sent and nothing ever is; with its forward on its way, it
// may have acted; with its forward refused for the deadline, it was never written.
TEST(DxlOperations, AWriteIsAnsweredBeforeItsCallersDeadline) {
  using std::chrono::milliseconds;
  // Room for a forward and its fetch before the answer margin.
  const auto deadline = msp::kAnswerMargin + milliseconds(300);
  {
    Bus bus;
    bus.queue->hold_id(3);
    auto holder = bus.start("Ping", "id: 3");
    while (bus.queue->held() == 0) std::this_thread::yield();
    // Without an answer of its own it would wait for the holder, which never ends here.
    expect_status(bus.run_within("WriteLed", "id: 4 value: 1", deadline),
                  rpc::Code::Internal, "DXL read failed", "waiting for the bus");
    EXPECT_TRUE(bus.queue->release());
    EXPECT_TRUE(std::holds_alternative<DxlReply>(holder.get()));
    expect_reply(bus.run("Ping", "id: 5"), *find_dxl("Ping"), "found: true");
    EXPECT_EQ(bus.queue->forwarded().size(), 2u) << "the write was forwarded after its answer";
  }
  {
    Bus bus;
    bus.queue->hold_forwards(true);
    expect_status(bus.run_within("WriteLed", "id: 3 value: 1", deadline),
                  rpc::Code::Internal, kUnconfirmed, "forward on its way");
    bus.queue->hold_forwards(false);
    // Reported late, it fetches nothing, and the bus is free for the next caller.
    EXPECT_TRUE(bus.queue->release_forward());
    expect_reply(bus.run("Ping", "id: 3"), *find_dxl("Ping"), "found: true");
    EXPECT_EQ(bus.queue->queued().size(), 3u);  // the write's forward, the ping's two
  }
  {
    Bus bus;
    bus.queue->forwards_report(std::optional<MspResponse>{});  // dropped unwritten
    expect_status(bus.run_within("WriteLed", "id: 3 value: 1", deadline),
                  rpc::Code::Internal, "DXL read failed", "forward refused");
  }
  {
    // Too little time left for a forward and its fetch: not even submitted.
    Bus bus;
    expect_status(bus.run_within("WriteLed", "id: 3 value: 1", milliseconds(150)),
                  rpc::Code::Internal, "DXL read failed", "no time for the fetch");
    EXPECT_TRUE(bus.queue->queued().empty());
  }
}

// Once a step fails with the link stalled, every transaction waiting for the bus fails at once,
// sending nothing, also one that arrived while that step was under way; one that arrives
// afterwards tries the link again.
TEST(DxlOperations, AStallFailsEveryTransactionWaitingForTheBus) {
  Bus bus;
  bus.queue->hold_forwards(true);
  bus.queue->hold_id(3);
  bus.queue->answer_with([](const Bytes& packet) -> std::optional<MspResponse> {
    if (packet[2] != 3) return FakeDxlBus::fetched(FakeDxlBus::status_packet(packet[2], {}));
    MspResponse stalled{{}, kDxlFetch, false, "Transport error: Нет ответа на маркер (code=1)"};
    stalled.stalled = true;
    return stalled;
  });
  auto first = bus.start("ReadButton", "id: 3");
  while (bus.queue->forwarded().empty()) std::this_thread::yield();
  // Waiting while the first's forward is on its way, and so before its fetch is submitted.
  auto write = bus.start("WriteLed", "id: 4 value: 1");
  auto read = bus.start("ReadButton", "id: 5");
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  bus.queue->hold_forwards(false);
  EXPECT_TRUE(bus.queue->release_forward());
  while (bus.queue->held() == 0) std::this_thread::yield();
  // Arrived after the fetch went into the queue: while the link was stalled.
  auto later = bus.start("WriteLed", "id: 6 value: 1");
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_TRUE(bus.queue->release());
  expect_status(first.get(), rpc::Code::Internal, "DXL read failed");
  expect_status(write.get(), rpc::Code::Internal, "DXL read failed");
  expect_status(read.get(), rpc::Code::Internal, "DXL read failed");
  expect_status(later.get(), rpc::Code::Internal, "DXL read failed");
  EXPECT_EQ(bus.queue->forwarded().size(), 1u);
  // The next to arrive tries the link again.
  expect_reply(bus.run("WriteLed", "id: 8 value: 1"), *find_dxl("WriteLed"), "success: true");
  auto forwarded = bus.queue->forwarded();
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[1][2], 8);
}

// A forward the link did not take within its whole write bound tells the bus as much as a
// stall the daemon saw: the transactions waiting behind it fail at once.
TEST(DxlOperations, AForwardNotTakenWithinItsBoundFailsTheWaiters) {
  Bus bus;
  bus.queue->hold_forwards(true);
  bus.queue->forwards_report(
      MspResponse{{}, kDxlForward, false, "Transport error: команда не отправлена за 2500 мс"});
  auto first = bus.start("ReadButton", "id: 3");
  while (bus.queue->forwarded().empty()) std::this_thread::yield();
  const auto submitted_by = std::chrono::steady_clock::now();
  auto waiting = bus.start("ReadButton", "id: 4");
  // The forward is answered once its bound has passed, as the daemon's watch answers it.
  std::this_thread::sleep_until(submitted_by + msp::kWriteWithin);
  bus.queue->hold_forwards(false);
  EXPECT_TRUE(bus.queue->release_forward());
  expect_status(first.get(), rpc::Code::Internal, "DXL read failed");
  expect_status(waiting.get(), rpc::Code::Internal, "DXL read failed");
  EXPECT_EQ(bus.queue->forwarded().size(), 1u);
}

// A ping that finds the link stalled ends a scan: the ids after it are not found, as pings in
// the stall would answer, without a wait for each.
TEST(DxlOperations, AScanEndsAtAPingThatFindsTheLinkStalled) {
  Bus bus;
  bus.queue->answer_with([](const Bytes& packet) -> std::optional<MspResponse> {
    if (packet[2] < 3) return FakeDxlBus::fetched(FakeDxlBus::status_packet(packet[2], {}));
    MspResponse stalled{{}, kDxlFetch, false, "Transport error: Нет ответа на маркер (code=1)"};
    stalled.stalled = true;
    return stalled;
  });
  expect_reply(bus.run("Scan", "start_id: 0 end_id: 200"), *find_dxl("Scan"),
               "found_ids: 0 found_ids: 1 found_ids: 2");
  EXPECT_EQ(bus.queue->forwarded().size(), 4u);  // ids 0 to 3
  // The link takes commands again (a forward written), so a failed fetch of another kind no
  // longer ends a scan: it goes over its whole range.
  bus.queue->answer_with([](const Bytes& packet) -> std::optional<MspResponse> {
    if (packet[2] == 0) return MspResponse{{}, kDxlFetch, false, "CRC/packet ошибка: code=12289"};
    return FakeDxlBus::fetched(packet[2] == 5 ? FakeDxlBus::status_packet(5, {}) : Bytes{});
  });
  expect_reply(bus.run("Scan", "start_id: 0 end_id: 10"), *find_dxl("Scan"), "found_ids: 5");
  EXPECT_EQ(bus.queue->forwarded().size(), 14u);
}

TEST(DxlOperations, RowsFromElsewhereAndOtherRequestTypesAreInternal) {
  Bus bus;
  DxlPingRequest ping;
  expect_status(bus.service.dxl(*find_dxl("ReadButton"), ping, {}), rpc::Code::Internal,
                "ReadButton: request of another type");
  DxlRow copy = *find_dxl("ReadButton");
  expect_status(dxl_read_reply(copy, hex("01")), rpc::Code::Internal,
                "ReadButton: not a read of the DXL table");
  EXPECT_TRUE(bus.queue->queued().empty());
}

}  // namespace
}  // namespace vek::dxl
