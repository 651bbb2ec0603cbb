/*
 * Checks the UTF-8 helpers with tables of byte strings and a few direct cases. Malformed input
 * gets the closest attention: the length reported for it decides how many replacement characters
 * the lossy conversion produces and where decoding resumes.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace vek::util {
namespace {

TEST(Utf8, DecodesTheFrontCharacterStrictly) {
  struct Case {
    std::string in;
    char32_t code;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xD0\xBA.", U'к', 2, true},
      {"\xE2\x80\x8B", 0x200B, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", 0, 1, false},              // a lone continuation byte
      {"\xC1\xBF", 0, 1, false},          // overlong two-byte form
      {"\xE0\x9F\xBF", 0, 1, false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 1, false},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, 1, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1, false},
      {"\xE2\x82", 0, 2, false},          // cut short: the well-formed prefix goes together
      {"\xF0\x9F\x98(", 0, 3, false},
  };
  for (const Case& c : cases) {
    Utf8Char got = decode_utf8(c.in);
    EXPECT_EQ(got.valid, c.valid) << c.in;
    EXPECT_EQ(got.length, c.length) << c.in;
    // The code point has meaning only for a valid character, so malformed rows leave it unchecked.
    if (c.valid) { EXPECT_EQ(got.code, c.code) << c.in; }
    // Cutting the input to the reported length must leave one whole character or a sequence that
    // is still malformed.
    EXPECT_EQ(valid_utf8(c.in.substr(0, c.length)), c.valid) << c.in;
  }
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_FALSE(valid_utf8("ok\xFF"));
}

TEST(Utf8, LossyReplacesEachBrokenSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  // U+FFFD in its three-byte form. A surrogate yields three of them because ED rejects A0 as its
  // second byte, and then A0 and 80 each fail alone; E2 82 is one prefix and yields one.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"/home/u/config.toml", "/home/u/config.toml"},
      {"\xD0\xBA\xD0\xBE\xD0\xBD", "\xD0\xBA\xD0\xBE\xD0\xBD"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xE2\x82", r},                      // cut short at the end
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Utf8, EncodesEachLength) {
  for (char32_t code : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text = encode_utf8(code);
    Utf8Char back = decode_utf8(text);
    EXPECT_TRUE(back.valid);
    // The decoder must consume the whole encoding, which rules out stray trailing bytes.
    EXPECT_EQ(back.length, text.size());
    EXPECT_EQ(back.code, code);
  }
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode(" \t text\n"), "text");
  // Both ends mix spaces of different byte lengths, while the newline between the words must
  // survive.
  EXPECT_EQ(trim_unicode("\u00a0\u3000 два\nслова\u2029\u0085"), "два\nслова");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("\xff x \xff"), "\xff x \xff");  // invalid bytes are not white space
  // The final byte is a lead byte with nothing after it, so the backward scan stops there and
  // trims nothing.
  EXPECT_EQ(trim_unicode("текст\xd0"), "текст\xd0");
}

TEST(Utf8, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(ascii_lower("WARNING Info"), "warning info");
  EXPECT_EQ(ascii_lower("ЁЖ\xff"), "ЁЖ\xff");
}

}  // namespace
}  // namespace vek::util
