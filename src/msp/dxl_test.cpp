/*
 * Pins the DXL packet code to literal bytes and the bus lock to its hand-over rules. Packets are
 * written as hex text, so an expected value can be compared with a bus trace directly. The packet
 * tests are pure; the lock test starts real threads and relies on a short timeout to see that a
 * waiter is blocked.
 */
#include "msp/dxl.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "util/hex.hpp"

namespace vek::msp {
namespace {

using Kind = DxlError::Kind;

Bytes hex(std::string_view text) { return util::from_hex<Bytes>(text); }

TEST(DxlInstruction, PacketsAreExactToTheByte) {
  EXPECT_EQ(*encode_instruction(1, kDxlPing, {}), hex("FF FF 01 02 01 FB"));
  EXPECT_EQ(*encode_instruction(3, kDxlWriteData, hex("1A 05")), hex("FF FF 03 04 03 1A 05 D6"));
  // FD 04 02 1B 01 adds up to 11F; the low byte 1F inverts to E0.
  EXPECT_EQ(*encode_instruction(253, kDxlReadData, hex("1B 01")), hex("FF FF FD 04 02 1B 01 E0"));
  // The sum wraps in eight bits before it is inverted.
  EXPECT_EQ(*encode_instruction(3, kDxlWriteData, hex("1C FF FF FF FF")),
            hex("FF FF 03 07 03 1C FF FF FF FF DA"));
}

TEST(DxlInstruction, TakesAtMost253Parameters) {
  // 253 parameters and six framing bytes make 259, and the length byte becomes 253 + 2 = 255, the
  // largest it can hold. One more parameter would wrap it to 0, hence the refusal.
  auto longest = encode_instruction(9, kDxlWriteData, Bytes(253, 0xAA));
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->size(), 259u);
  EXPECT_EQ((*longest)[3], 255);
  auto refused = encode_instruction(9, kDxlWriteData, Bytes(254, 0xAA));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), DxlError{Kind::BadPacket});
}

// The checks run in order and the first that fails decides.
TEST(DxlStatusPacket, ChecksInOrder) {
  struct Case {
    std::string_view reply;
    std::optional<DxlError> error;  // none: passes
    // Left out in a passing case, this means a packet that carries no parameters.
    std::string_view params = "";
  } cases[] = {
      {"", DxlError{Kind::EmptyResponse}},
      {"FF", DxlError{Kind::EmptyResponse}},
      {"FF FF 03 02 00", DxlError{Kind::EmptyResponse}},
      // Too short beats a bad head.
      {"00 00 03 02 00", DxlError{Kind::EmptyResponse}},
      {"FF FE 03 02 00 FA", DxlError{Kind::BadPacket}},
      {"FE FF 03 02 00 FA", DxlError{Kind::BadPacket}},
      {"FF FF 03 01 00 FB", DxlError{Kind::BadPacket}},  // length below 2
      {"FF FF 03 00 00 FC", DxlError{Kind::BadPacket}},
      // Announces ten, carries eight after the length byte.
      {"FF FF 03 0A 00 01 02 03 04 05 06 07", DxlError{Kind::BadPacket}},
      {"FF FF 03 02 00 FB", DxlError{Kind::ChecksumError}},
      // A bad sum is found before the error byte is looked at.
      {"FF FF 03 02 20 00", DxlError{Kind::ChecksumError}},
      {"FF FF 03 02 20 DA", DxlError{Kind::StatusError, 0x20}},
      {"FF FF 03 02 04 F6", DxlError{Kind::StatusError, 4}},
      {"FF FF 03 02 00 FA", std::nullopt},
      // Another device's answer, and bytes after the packet, are taken as they are.
      {"FF FF 09 02 00 F4 77 88", std::nullopt},
      {"FF FF 07 04 00 0A 14 D6", std::nullopt, "0A 14"},
  };
  // The reply text is streamed into each assertion because all cases share these lines and a
  // failure would not show which one it was.
  for (const Case& c : cases) {
    auto checked = check_status_packet(hex(c.reply));
    if (c.error) {
      ASSERT_FALSE(checked.ok()) << c.reply;
      EXPECT_EQ(checked.error(), *c.error) << c.reply << ": " << dxl_debug_text(checked.error());
    } else {
      ASSERT_TRUE(checked.ok()) << c.reply << ": " << dxl_debug_text(checked.error());
      EXPECT_EQ(*checked, hex(c.params)) << c.reply;
    }
  }
}

// The errors are built directly, so Timeout gets its text checked too. The status byte is printed
// in decimal, and only for StatusError.
TEST(DxlStatusPacket, ErrorsReachCallersAsInternalWithTheirDebugText) {
  struct Case {
    DxlError error;
    std::string_view text;
  } cases[] = {
      {{Kind::BadPacket}, "DXL: BadPacket"},
      {{Kind::ChecksumError}, "DXL: ChecksumError"},
      {{Kind::Timeout}, "DXL: Timeout"},
      {{Kind::StatusError, 4}, "DXL: StatusError(4)"},
      {{Kind::StatusError, 255}, "DXL: StatusError(255)"},
      {{Kind::EmptyResponse}, "DXL: EmptyResponse"},
  };
  for (const Case& c : cases) {
    rpc::CallStatus status = dxl_status(c.error);
    EXPECT_EQ(status.code, rpc::Code::Internal);
    EXPECT_EQ(status.message, c.text);
  }
}

TEST(DxlBusLock, OneHolderAndAStoppedWaiterGivesUp) {
  DxlBusLock bus;
  std::stop_source never;
  auto first = bus.acquire(never.get_token());
  ASSERT_TRUE(first);

  std::stop_source caller;
  // The hold is a temporary inside the lambda: once converted to bool it is destroyed, which
  // releases the bus again if it was obtained.
  auto waiter = std::async(std::launch::async, [&] { return bool(bus.acquire(caller.get_token())); });
  // A timeout here is the expected result: the waiter is still blocked because first holds the
  // bus.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // The stop alone must wake the waiter, as nothing has released the bus.
  caller.request_stop();
  EXPECT_FALSE(waiter.get());

  // This waiter may start before or after the release below; both orders succeed, since the lock
  // tests its flag and not just the notification. Moving first out leaves it empty, so the bus is
  // released once, at the closing brace.
  auto next = std::async(std::launch::async, [&] { return bool(bus.acquire(never.get_token())); });
  { auto released = std::move(first); }
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace vek::msp
