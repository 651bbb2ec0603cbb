/*
 * Runs set commands through the real service onto a fake queue and checks both the answer and what
 * was queued. Tables of protobuf text requests drive most of it: one lists the exact bytes
 * expected, the other the exact refusal texts. The remaining tests cover a closed queue, the
 * payload size limit and a round trip in which bytes packed by a command are fed back as the reply
 * to a read.
 */
#include "msp/ops/commands.hpp"

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "msp.pb.h"
#include "msp/ops/service.hpp"
#include "msp/testing/fake_queue.hpp"
#include "util/hex.hpp"

namespace vek::msp {
namespace {

using testing::FakeQueue;
using testing::reply_with;

// Builds an empty message of the row's own request type and fills it from text, so one table can
// hold requests of different types. New() hands ownership to the caller. A text that does not
// parse fails the test but still returns a message.
std::unique_ptr<google::protobuf::Message> request_for(const CommandRow& row,
                                                       std::string_view text) {
  std::unique_ptr<google::protobuf::Message> request(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(row.request())->New());
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), request.get()))
      << text;
  return request;
}

struct SetRun {
  rpc::Answer<SetDataStatus> answer;
  std::vector<FakeQueue::Queued> queued;
};

// Each run gets a fresh queue and service, so the queued list holds this call's commands alone.
// Closing happens before the service sees the queue, and the list is taken after set() has
// returned.
SetRun run_set(std::string_view method, const google::protobuf::Message& request,
               bool closed = false) {
  auto queue = std::make_shared<FakeQueue>();
  if (closed) queue->close();
  MspServiceImpl service(queue);
  const CommandRow* row = find_command(method);
  EXPECT_NE(row, nullptr) << method;
  auto answer = service.set(*row, request);
  return {std::move(answer), queue->queued()};
}

// For table cases; requests too large or too awkward to write as text go straight to the overload
// above.
SetRun run_set(std::string_view method, std::string_view text, bool closed = false) {
  auto request = request_for(*find_command(method), text);
  return run_set(method, *request, closed);
}

struct PayloadCase {
  std::string_view method;
  std::string_view request;  // protobuf text form
  std::uint16_t code;
  std::string_view payload;  // hex
};

// The strip cases show the bit packing. With y 2, x 17, function 1 and color 3, x keeps its low
// four bits (1), so the word is 2 + (1 << 4) + (1 << 8) + (3 << 18) = 0x000C0112, sent low byte
// first as 12 01 0C 00 behind the index. Empty requests still give zero bytes for fixed-size
// numbers, but no bytes at all for lists and text.
const PayloadCase kPayloads[] = {
    {"SetNameCmd", R"(craft_name: "")", 11, ""},
    {"SetNameCmd", R"(craft_name: "Дрон 1")", 11, "D0 94 D1 80 D0 BE D0 BD 20 31"},
    {"SetLedColorsCmd", "color_index: 2 color { hue: 300 saturation: 255 value: 128 }", 47,
     "02 2C 01 FF 80"},
    {"SetLedColorsCmd", "color {}", 47, "00 00 00 00 00"},
    {"SetLedColorsCmd", "color_index: 255 color { hue: 65535 saturation: 255 value: 255 }", 47,
     "FF FF FF FF FF"},
    // LED strip fields are masked into their bits, never refused.
    {"SetLedStripConfigCmd",
     "led_index: 0 config { x: 17 y: 2 function: 1 overlay: 0 color: 3 direction: 0 params: 0 }",
     49, "00 12 01 0C 00"},
    {"SetLedStripConfigCmd",
     "led_index: 7 config { x: 2 y: 1 function: 3 overlay: 20 color: 9 direction: 29 params: 8 }",
     49, "07 21 43 65 87"},
    {"SetLedStripConfigCmd",
     "led_index: 255 config { x: 4294967295 y: 4294967295 function: 4294967295 "
     "overlay: 4294967295 color: 4294967295 direction: 4294967295 params: 4294967295 }",
     49, "FF FF FF FF FF"},
    {"SetLedStripConfigCmd", "config { overlay: 64 direction: 64 }", 49, "00 00 00 00 00"},
    {"SetRebootCmd", "", 68, ""},
    {"SetRawRCCmd", "rc_channels: [1000, 2000]", 200, "E8 03 D0 07"},
    {"SetRawRCCmd", "rc_channels: [1500, 1500, 1000, 2000, 0, 65535]", 200,
     "DC 05 DC 05 E8 03 D0 07 00 00 FF FF"},
    {"SetRawRCCmd", "", 200, ""},
    {"SetHeadCmd", "heading: 65535", 211, "FF FF"},
    {"SetHeadCmd", "", 211, "00 00"},
    {"SetMotorCmd", "", 214, ""},
    {"SetMotorCmd", "motor_values: [1000, 65535, 0]", 214, "E8 03 FF FF 00 00"},
    {"SetLedStripModeColorCmd", "mode_index: 1 direction_or_special_index: 2 color_index: 3", 221,
     "01 02 03"},
};

TEST(Commands, EachQueuesItsPayloadAsASet) {
  for (const PayloadCase& c : kPayloads) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.request));
    SetRun run = run_set(c.method, c.request);
    EXPECT_TRUE(std::holds_alternative<SetDataStatus>(run.answer));
    // ASSERT rather than EXPECT, because the lines below index the first entry and must not run on
    // an empty list.
    ASSERT_EQ(run.queued.size(), 1u);
    EXPECT_EQ(run.queued[0].code, c.code);
    EXPECT_TRUE(run.queued[0].is_set);
    EXPECT_EQ(run.queued[0].payload, util::from_hex<Bytes>(c.payload));
  }
}

struct RefusalCase {
  std::string_view method;
  std::string_view request;
  std::string_view text;
};

// The first failing check, in the order the checks are made; nothing is queued.
const RefusalCase kRefusals[] = {
    {"SetLedColorsCmd", "color_index: 1000", "Missing color"},
    {"SetLedColorsCmd", "color_index: 256 color { hue: 65536 }", "color_index must fit in u8"},
    {"SetLedColorsCmd", "color { hue: 65536 saturation: 256 }", "hue must fit in u16"},
    {"SetLedColorsCmd", "color { saturation: 256 value: 256 }", "saturation must fit in u8"},
    {"SetLedColorsCmd", "color { value: 256 }", "value must fit in u8"},
    {"SetLedStripConfigCmd", "led_index: 1000", "Missing config"},
    {"SetLedStripConfigCmd", "led_index: 256 config {}", "led_index must fit in u8"},
    {"SetRawRCCmd", "rc_channels: [1500, -1]", "rc_channel must fit in u16"},
    {"SetRawRCCmd", "rc_channels: [65536, -1]", "rc_channel must fit in u16"},
    {"SetHeadCmd", "heading: 65536", "heading must fit in u16"},
    {"SetHeadCmd", "heading: 4294967295", "heading must fit in u16"},
    {"SetMotorCmd", "motor_values: [1, 70000, 2]", "motor_value must fit in u16"},
    {"SetLedStripModeColorCmd", "mode_index: 256 direction_or_special_index: 256",
     "mode_index must fit in u8"},
    {"SetLedStripModeColorCmd", "mode_index: 255 direction_or_special_index: 256",
     "direction_or_special_index must fit in u8"},
    {"SetLedStripModeColorCmd", "color_index: 256", "color_index must fit in u8"},
};

TEST(Commands, RangeChecksRefuseInOrderAndQueueNothing) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.request));
    // A closed queue does not change the answer: the checks come first.
    for (bool closed : {false, true}) {
      SetRun run = run_set(c.method, c.request, closed);
      const auto* status = std::get_if<rpc::CallStatus>(&run.answer);
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->code, rpc::Code::InvalidArgument);
      EXPECT_EQ(status->message, c.text);
      EXPECT_TRUE(run.queued.empty());
    }
  }
}

// Goes over the command table itself, so a new row is tested without being listed here. A new row
// that needs a sub-message must get its own text below, or it would stop at the presence check
// with InvalidArgument before reaching the queue.
TEST(Commands, ClosedQueueRefusesEveryCommand) {
  for (const CommandRow& row : command_rows()) {
    SCOPED_TRACE(std::string(row.method));
    // The smallest valid request of each: sub-messages present, every number zero.
    std::string text = row.method == "SetLedColorsCmd"        ? "color {}"
                       : row.method == "SetLedStripConfigCmd" ? "config {}"
                                                              : "";
    SetRun run = run_set(row.method, text, /*closed=*/true);
    const auto* status = std::get_if<rpc::CallStatus>(&run.answer);
    ASSERT_NE(status, nullptr);
    // The request passed its checks, so the failure is the queue's and the code is Internal,
    // unlike the refusals above.
    EXPECT_EQ(status->code, rpc::Code::Internal);
    EXPECT_EQ(status->message, "sending on a disconnected channel");
  }
}

// A payload no MSP frame can carry is refused before it is queued, instead of being answered
// as queued and then dropped by the daemon.
TEST(Commands, PayloadOverTheFrameLimitIsRefused) {
  // Channels take two bytes each, so this list can only approach the limit of 65535 in even steps:
  // 32767 channels make 65534 bytes and fit, one more makes 65536 and does not.
  SetRawRC channels;
  for (int i = 0; i < 32767; ++i) channels.add_rc_channels(1500);  // 65,534 bytes
  SetRun fits = run_set("SetRawRCCmd", channels);
  EXPECT_TRUE(std::holds_alternative<SetDataStatus>(fits.answer));
  ASSERT_EQ(fits.queued.size(), 1u);
  EXPECT_EQ(fits.queued[0].payload.size(), 65534u);

  channels.add_rc_channels(1500);  // 65,536 bytes
  SetRun over = run_set("SetRawRCCmd", channels);
  const auto* status = std::get_if<rpc::CallStatus>(&over.answer);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, rpc::Code::InvalidArgument);
  EXPECT_EQ(status->message, "Size of data over that max of MSP v2 (65535 bytes)");
  EXPECT_TRUE(over.queued.empty());

  // Text grows by single bytes, so a name can hit the limit exactly: 65535 bytes are accepted, and
  // the one added next is refused.
  SetName name;
  name.set_craft_name(std::string(65535, 'a'));
  EXPECT_TRUE(std::holds_alternative<SetDataStatus>(run_set("SetNameCmd", name).answer));
  name.mutable_craft_name()->push_back('a');
  SetRun long_name = run_set("SetNameCmd", name);
  EXPECT_TRUE(std::holds_alternative<rpc::CallStatus>(long_name.answer));
  EXPECT_TRUE(long_name.queued.empty());
}

// The LED strip word packs as the strip read unpacks it: what a command sets is what a read
// of the same bytes answers, masked.
TEST(Commands, LedStripWordRoundTripsThroughTheRead) {
  // Each value fits its bit width (overlay 45 and direction 51 are below 64, the others below 16),
  // so masking changes nothing and the read must give back exactly these numbers.
  auto request = request_for(*find_command("SetLedStripConfigCmd"),
                             "config { x: 9 y: 6 function: 10 overlay: 45 color: 12 direction: 51 "
                             "params: 13 }");
  SetRun run = run_set("SetLedStripConfigCmd", *request);
  ASSERT_EQ(run.queued.size(), 1u);
  // Drops the leading led_index byte, since the read expects bare four-byte words.
  Bytes word(run.queued[0].payload.begin() + 1, run.queued[0].payload.end());

  auto queue = std::make_shared<FakeQueue>();
  queue->answer_with(reply_with(word));
  MspServiceImpl service(queue);
  std::optional<ReadAnswer> answer;
  // The answer is examined right after the call without waiting, so the test relies on the
  // callback having run by the time get() returns.
  service.get(*find_read("GetLedStripConfig"), [&](ReadAnswer a) { answer = std::move(a); });
  ASSERT_TRUE(answer && std::holds_alternative<ReadReply>(*answer));
  const auto& strip = static_cast<const LedStripConfig&>(*std::get<ReadReply>(*answer));
  ASSERT_EQ(strip.leds_size(), 1);
  // Comparing the serialized forms covers all fields of the strip at once, without naming them.
  EXPECT_EQ(strip.leds(0).SerializeAsString(),
            static_cast<const SetLedStripConfig&>(*request).config().SerializeAsString());
}

}  // namespace
}  // namespace vek::msp
