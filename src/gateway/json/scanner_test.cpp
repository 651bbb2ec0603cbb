/*
 * Runs the scanner and its helpers over texts built in memory, checking values, refusals and where
 * a read stops. Tables cover the edges of the number ranges and of positions; the larger tests use
 * texts of a megabyte or more, where a fixed buffer or a recursive walk would break. A Scanner
 * holds only a view, so each text has to outlive its scanner.
 */
#include "gateway/json/scanner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using vek::gateway::json::describe;
using vek::gateway::json::Number;
using vek::gateway::json::position_of;
using vek::gateway::json::Scanner;

TEST(Scanner, NumbersKeepIntegersExactAndReadTheRestAsDoubles) {
  using K = Number::Kind;
  struct Case {
    const char* text;
    K kind;
    const char* shown;
  };
  // Both integer limits stand beside their neighbour: 18446744073709551615 stays exact, one more
  // becomes a double. Underflow is no fault: 1e-400 reads as 0.0, and -1e-400 keeps its sign. The
  // text shown may differ from the text read, as 4.9e-324 and 5e-324 name the same double.
  const Case cases[] = {
      {"0", K::unsigned_integer, "integer `0`"},
      {"18446744073709551615", K::unsigned_integer, "integer `18446744073709551615`"},
      {"-1", K::negative_integer, "integer `-1`"},
      {"-9223372036854775808", K::negative_integer, "integer `-9223372036854775808`"},
      {"-9223372036854775809", K::floating, "floating point `-9.223372036854776e18`"},
      {"18446744073709551616", K::floating, "floating point `1.8446744073709552e19`"},
      {"-0", K::floating, "floating point `-0.0`"},
      {"0.0", K::floating, "floating point `0.0`"},
      {"1.5", K::floating, "floating point `1.5`"},
      {"1e2", K::floating, "floating point `100.0`"},
      {"1E-7", K::floating, "floating point `1e-7`"},
      {"0.00001", K::floating, "floating point `0.00001`"},
      {"1.7976931348623157e308", K::floating, "floating point `1.7976931348623157e308`"},
      {"1e-400", K::floating, "floating point `0.0`"},
      {"-1e-400", K::floating, "floating point `-0.0`"},
      {"0e99999999999999999999999", K::floating, "floating point `0.0`"},
      {"1e-99999999999999999999999", K::floating, "floating point `0.0`"},
      {"4.9e-324", K::floating, "floating point `5e-324`"},
  };
  for (const Case& c : cases) {
    Scanner scanner(c.text);
    auto number = scanner.read_number();
    ASSERT_TRUE(number) << c.text << ": " << number.error().message;
    EXPECT_EQ(number->kind, c.kind) << c.text;
    EXPECT_EQ(describe(*number), c.shown);
    EXPECT_EQ(scanner.peek(), Scanner::kEnd) << c.text;
  }
}

TEST(Scanner, NumbersPastTheDoubleRangeAreRefused) {
  // 1.7976931348623159e308 lies just far enough past the largest double to round to infinity. In
  // the last text the exponent alone would fit; the long integer part carries the value out of
  // range.
  for (const char* text : {"1e309", "-1e400", "1.7976931348623159e308", "1e99999999999999999999999",
                           "100000000000000000000000000000000000000000000e300"}) {
    Scanner scanner(text);
    auto number = scanner.read_number();
    ASSERT_FALSE(number) << text;
    EXPECT_EQ(number.error().message, "number out of range");
    EXPECT_EQ(number.error().counted, std::string(text).size());
  }
}

TEST(Scanner, NumbersOfThousandsOfDigits) {
  const std::size_t n = 1 << 20;
  {
    std::string text(n, '9');
    Scanner scanner(text);
    auto number = scanner.read_number();
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().message, "number out of range");
  }
  {
    // The lone 1 lies far below the smallest double, so the value is 0 and not a refusal.
    std::string text = "0." + std::string(n, '0') + "1";
    Scanner scanner(text);
    auto number = scanner.read_number();
    ASSERT_TRUE(number);
    EXPECT_EQ(number->f, 0.0);
  }
  {
    // This tail is far less than half the gap from 1.0 to the next double, so it rounds away.
    std::string text = "1." + std::string(n, '0') + "1";
    Scanner scanner(text);
    auto number = scanner.read_number();
    ASSERT_TRUE(number);
    EXPECT_EQ(number->f, 1.0);
  }
  {
    // 0.5 followed by a long tail of digits that only matters past the last one.
    std::string text = "0.5" + std::string(n, '0') + "1";
    Scanner scanner(text);
    auto number = scanner.read_number();
    ASSERT_TRUE(number);
    EXPECT_EQ(number->f, 0.5);
  }
}

TEST(Scanner, StringsFullOfEscapes) {
  const std::size_t n = 1 << 18;
  std::string text = "\"";
  // Even turns add an escape that decodes to one byte, odd ones a surrogate pair that decodes to
  // one four-byte character: 131,072 of each, 655,360 bytes decoded.
  for (std::size_t i = 0; i < n; ++i) text += i % 2 == 0 ? "\\n" : "\\ud83d\\ude00";
  text += '"';
  Scanner scanner(text);
  std::string out;
  ASSERT_TRUE(scanner.read_string(out));
  EXPECT_EQ(out.size(), n / 2 + n / 2 * 4);
  EXPECT_EQ(out.substr(0, 5), "\n\xF0\x9F\x98\x80");

  Scanner skipping(text);
  ASSERT_TRUE(skipping.skip_value());
  EXPECT_EQ(skipping.peek(), Scanner::kEnd);
}

TEST(Scanner, SkipsDeepValuesWithoutRecursion) {
  const std::size_t depth = 1 << 20;
  std::string text = std::string(depth, '[') + "{\"a\":[1,{}]}" + std::string(depth, ']') + " x";
  Scanner scanner(text);
  ASSERT_TRUE(scanner.skip_value());
  // The skip ends right after the last bracket, so the space and the x are still to be read.
  EXPECT_EQ(scanner.skip_space(), 'x');

  for (std::string_view unit : {"[", "{\"a\":", "[{\"\":"}) {
    std::string open;
    while (open.size() < (2u << 20)) open += unit;
    Scanner deep(open);
    auto skipped = deep.skip_value();
    ASSERT_FALSE(skipped) << unit;
    // Nothing closes these values, so the fault comes only where the text runs out and counts all
    // of it.
    EXPECT_EQ(skipped.error().counted, open.size()) << unit;
  }
}

TEST(Scanner, PositionsCountBytesOfTheirLine) {
  const struct {
    const char* text;
    std::size_t counted, line, column;
  } cases[] = {
      {"", 0, 1, 0},      {"abc", 2, 1, 2},    {"a\nb", 2, 2, 0},
      {"a\nbc", 4, 2, 2}, {"\n\n\n", 3, 4, 0}, {"ж\nж", 5, 2, 2},
  };
  for (const auto& c : cases) {
    auto at = position_of(c.text, c.counted);
    EXPECT_EQ(at.line, c.line) << c.text;
    EXPECT_EQ(at.column, c.column) << c.text;
  }
}

}  // namespace
