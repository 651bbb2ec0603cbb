/*
 * Compares the encoder's output byte for byte with frames written out in hex, then probes the
 * sizes at which it changes format or refuses. Refusals are checked by kind and text, and an
 * encoder that has refused must still produce a correct frame. The last test holds the encoder to
 * writing successive frames at the same address.
 */
#include "msp/link/codec/encoder.hpp"

#include <gtest/gtest.h>

#include "util/hex.hpp"

#include <string>

#include "msp/link/codec/crc8.hpp"

namespace vek::msp {
namespace {

Bytes hex(const std::string& text) { return util::from_hex<Bytes>(text); }

// Dereferences the result, so ok() must have been checked first. The copy stays valid when the
// encoder is used again.
Bytes copy(const IoResult<ByteView>& frame) { return Bytes(frame->begin(), frame->end()); }

TEST(Crc8, CheckValue) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc8_dvb_s2(ByteView(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())),
            0xBC);
}

TEST(Encoder, KnownFrames) {
  struct Case {
    std::uint16_t code;
    std::string payload;
    // For 214 the last byte is 04 ^ D6 ^ E8 ^ 03 ^ D0 ^ 07 = EE. The 255 row fails the id test in
    // encode and so comes out as V2 although its payload is empty.
    std::string frame;
  } cases[] = {
      {108, "", "24 4D 3C 00 6C 6C"},
      {101, "", "24 4D 3C 00 65 65"},
      {214, "E8 03 D0 07", "24 4D 3C 04 D6 E8 03 D0 07 EE"},
      {255, "", "24 58 3C 00 FF 00 00 00 E2"},
      {0x3001, "", "24 58 3C 00 01 30 00 00 6E"},
      {0x1F01, "", "24 58 3C 00 01 1F 00 00 99"},
  };
  Encoder encoder;
  for (const auto& c : cases) {
    auto frame = encoder.encode(c.code, hex(c.payload));
    ASSERT_TRUE(frame.ok()) << c.code;
    EXPECT_EQ(copy(frame), hex(c.frame)) << c.code;
  }
}

TEST(Encoder, FlaggedV2Frames) {
  Encoder encoder;
  // encode would make id 68 without payload a V1 frame, which has no place for the flag.
  auto reboot = encoder.encode_v2(68, {}, 1);
  ASSERT_TRUE(reboot.ok());
  EXPECT_EQ(copy(reboot), hex("24 58 3C 01 44 00 00 00 B0"));
  auto forward = encoder.encode_v2(0x3000, hex("FF FF 01 02 01 FB"), 1);
  ASSERT_TRUE(forward.ok());
  EXPECT_EQ(copy(forward), hex("24 58 3C 01 00 30 06 00 FF FF 01 02 01 FB 54"));
}

TEST(Encoder, VersionChoiceAtTheV1Limits) {
  Encoder encoder;
  auto v1 = encoder.encode(254, Bytes(254, 0x11));
  ASSERT_TRUE(v1.ok());
  // 3 head bytes, size, id, 254 payload bytes and the checksum.
  EXPECT_EQ(v1->size(), 260u);
  EXPECT_EQ((*v1)[1], 'M');
  EXPECT_EQ((*v1)[3], 0xFE);

  // The id would fit V1; the payload length alone forces V2.
  auto v2 = encoder.encode(100, Bytes(255, 0x22));
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ((*v2)[1], 'X');
  EXPECT_EQ((*v2)[3], 0);  // flag
  EXPECT_EQ((*v2)[6], 0xFF);
  EXPECT_EQ((*v2)[7], 0x00);
  // The 9 are 3 head bytes, the flag, 2 bytes of id, 2 of size and the CRC.
  EXPECT_EQ(v2->size(), 255u + 9);
}

TEST(Encoder, PayloadLimits) {
  Encoder encoder;
  auto largest = encoder.encode(7, Bytes(65535, 1));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), 65544u);

  auto too_big = encoder.encode(7, Bytes(65536, 1));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(too_big.error().text(), "Size of data over that max of MSP v2 (65535 bytes)");

  auto too_big_v2 = encoder.encode_v2(7, Bytes(65536, 1), 1);
  ASSERT_FALSE(too_big_v2.ok());
  EXPECT_EQ(too_big_v2.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(too_big_v2.error().text(), "out of range integral type conversion attempted");

  // Still usable afterwards.
  auto after = encoder.encode(108, {});
  // The refused encode_v2 had already put its six head bytes into the buffer; they must not show
  // up here.
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(copy(after), hex("24 4D 3C 00 6C 6C"));
}

TEST(Encoder, FramesLieInTheReusedBuffer) {
  Encoder encoder;
  EXPECT_GE(encoder.capacity(), 512u);
  auto first = encoder.encode(214, hex("E8 03 D0 07"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(copy(first), hex("24 4D 3C 04 D6 E8 03 D0 07 EE"));
  // Clearing a vector keeps its storage, so the address holds as long as no frame outgrows the
  // capacity.
  const std::uint8_t* where = first->data();
  auto second = encoder.encode_v2(0x2000, Bytes(503, 0), 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->data(), where);      // no frame is copied out
  EXPECT_EQ(encoder.capacity(), 512u);  // 503 + 9 fits without growing
  EXPECT_EQ(Encoder::kMaxPayload, 65535u);
}

}  // namespace
}  // namespace vek::msp
