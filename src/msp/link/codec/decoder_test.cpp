/*
 * Feeds literal frames to the decoder and checks the messages, the counters and the state it is
 * left in. The cases cover both protocol versions, jumbo frames, input split between calls, noise
 * around frames and refused start bytes. Each test uses its own decoder, so counter values refer
 * to that test's bytes alone.
 */
#include "msp/link/codec/decoder.hpp"

#include <gtest/gtest.h>

#include "util/hex.hpp"

#include <string>

namespace vek::msp {
namespace {

Bytes hex(const std::string& text) { return util::from_hex<Bytes>(text); }

// One frame per case, with checksums worked out by hand where they can be followed: in the jumbo
// case FF, 05, 02, 00, 41 and 42 combine by XOR to FB. The third case differs from the second only
// in its checksum, and the fourth only in its direction byte.
TEST(Decoder, SingleFrames) {
  struct Case {
    std::string bytes;
    std::uint16_t code;
    std::string payload;
    std::uint8_t version;
    char direction;
    bool checksum_error;
    bool is_error;
  } cases[] = {
      {"24 4D 3E 06 6C 01 00 02 00 03 00 6A", 108, "01 00 02 00 03 00", 1, '>', false, false},
      {"24 4D 3E 00 6C 6C", 108, "", 1, '>', false, false},
      {"24 4D 3E 00 6C 00", 108, "", 1, '>', true, false},
      {"24 4D 21 00 6C 6C", 108, "", 1, '!', false, true},
      {"24 58 3E 00 01 1F 05 00 05 10 27 00 00 97", 0x1F01, "05 10 27 00 00", 2, '>', false, false},
      {"24 58 3E 00 01 30 00 00 6E", 0x3001, "", 2, '>', false, false},
      {"24 4D 3E FF 05 02 00 41 42 FB", 5, "41 42", 1, '>', false, false},
      {"24 4D 3C 00 6C 6C", 108, "", 1, '<', false, false},
  };
  for (const auto& c : cases) {
    // A fresh decoder for each case is what lets the counters below be compared with 1 and 0.
    Decoder decoder;
    auto messages = decoder.decode_bytes(hex(c.bytes));
    ASSERT_EQ(messages.size(), 1u) << c.bytes;
    const auto& m = messages[0];
    EXPECT_EQ(m.code, c.code) << c.bytes;
    EXPECT_EQ(m.payload, hex(c.payload)) << c.bytes;
    EXPECT_EQ(m.version, c.version) << c.bytes;
    EXPECT_EQ(m.direction, static_cast<std::uint8_t>(c.direction)) << c.bytes;
    EXPECT_EQ(m.checksum_error, c.checksum_error) << c.bytes;
    EXPECT_EQ(m.is_error, c.is_error) << c.bytes;
    EXPECT_EQ(decoder.frames_decoded(), 1u);
    EXPECT_EQ(decoder.checksum_errors(), c.checksum_error ? 1u : 0u);
    // The decoder must be back at Idle even after a bad checksum, ready for the next frame.
    EXPECT_EQ(decoder.state(), DecoderState::Idle);
  }
}

TEST(Decoder, GarbageAndTwoFramesInOneCall) {
  Decoder decoder;
  // The leading 00 FF 4D is skipped, since an M means nothing before a dollar sign. The two frames
  // that follow touch each other, with codes 6C (108) and 65 (101).
  auto messages = decoder.decode_bytes(hex("00 FF 4D 24 4D 3E 00 6C 6C 24 4D 3E 00 65 65"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].code, 108);
  EXPECT_EQ(messages[1].code, 101);
}

TEST(Decoder, FrameSplitAtEveryPoint) {
  const Bytes frame = hex("24 58 3E 00 01 1F 05 00 05 10 27 00 00 97");
  // The cut runs from 1 to one byte short of the end, so both calls get data and the break falls
  // once between every pair of neighbouring bytes.
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    Decoder decoder;
    EXPECT_TRUE(decoder.decode_bytes(ByteView(frame).first(cut)).empty()) << cut;
    auto messages = decoder.decode_bytes(ByteView(frame).subspan(cut));
    ASSERT_EQ(messages.size(), 1u) << cut;
    EXPECT_EQ(messages[0].payload, hex("05 10 27 00 00"));
  }
}

TEST(Decoder, ResetDropsPartialFrameButKeepsCounters) {
  Decoder decoder;
  // A complete frame with a wrong checksum, which sets both counters to 1.
  decoder.decode_bytes(hex("24 4D 3E 00 6C 00"));
  // Stops after two of six payload bytes.
  decoder.decode_bytes(hex("24 4D 3E 06 6C 01 00"));
  decoder.reset();
  EXPECT_EQ(decoder.state(), DecoderState::Idle);
  // These bytes would have completed the frame with a valid checksum had the reset not dropped it.
  // Without a dollar sign among them they are now ignored, and the counters still show only the
  // first frame.
  EXPECT_TRUE(decoder.decode_bytes(hex("02 00 03 00 6A")).empty());
  EXPECT_EQ(decoder.frames_decoded(), 1u);
  EXPECT_EQ(decoder.checksum_errors(), 1u);
}

TEST(Decoder, RefusedHeaderBytes) {
  struct Case {
    std::string bytes;
    DecoderState state_after;
  } cases[] = {
      {"24 51", DecoderState::Idle},     // '$' 'Q'
      {"24 4D 41", DecoderState::Idle},  // '$' 'M' 'A'
  };
  for (const auto& c : cases) {
    Decoder decoder;
    EXPECT_TRUE(decoder.decode_bytes(hex(c.bytes)).empty());
    EXPECT_EQ(decoder.state(), c.state_after) << c.bytes;
  }
  // The refused second '$' is not taken as a new start: the frame it begins is lost.
  Decoder decoder;
  // The second dollar sign sends the decoder back to Idle, and nothing after it can start a frame.
  EXPECT_TRUE(decoder.decode_bytes(hex("24 24 4D 3E 00 6C 6C")).empty());
}

TEST(Decoder, DollarInsidePayloadIsData) {
  Decoder decoder;
  // The payload repeats the two start bytes 24 4D, which must not restart the decoder. The
  // checksum is 02 ^ 6C ^ 24 ^ 4D = 07.
  auto messages = decoder.decode_bytes(hex("24 4D 3E 02 6C 24 4D 07"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].payload, hex("24 4D"));
  EXPECT_FALSE(messages[0].checksum_error);
}

TEST(Decoder, LargeV2FrameGrowsTheBuffer) {
  Bytes frame = {'$', 'X', '>', 0, 0x10, 0x20, 0x2C, 0x01};  // 300 payload bytes
  Bytes payload(300);
  // The values wrap to 0 after 255, so the payload contains every byte value, the dollar sign
  // included.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(0);  // checksum not computed here: flagged, still delivered
  // Sixteen bytes is far below what the frame needs, so the buffer has to grow while the payload
  // arrives.
  Decoder decoder(16);
  auto messages = decoder.decode_bytes(frame);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].code, 0x2010);
  EXPECT_EQ(messages[0].payload, payload);
  // Five bytes of flag, code and size are buffered together with the 300 payload bytes.
  EXPECT_GE(decoder.capacity(), 305u);
}

}  // namespace
}  // namespace vek::msp
