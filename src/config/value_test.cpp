/*
 * Checks merging, key order, float narrowing and descriptions on small hand-built values. Equality
 * compares tags as well as data, so the first merge test gives its two layers the tags 1 and 2 and
 * can tell from each surviving node where it came from.
 */
#include "config/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vek::config {
namespace {

TEST(Merge, TablesCombineKeyByKeyAndEverythingElseIsReplacedWhole) {
  const SourceTag preset = 1, file = 2;
  Value base(Table{
                 {"msp", Value(Table{{"ip", Value("127.0.0.1", preset)},
                                     {"port", Value(std::int32_t{5760}, preset)}},
                               preset)},
                 {"list", Value(Array{Value(1, preset), Value(2, preset)}, preset)},
                 {"section", Value(Table{{"a", Value(1, preset)}}, preset)},
                 {"absent", Value(Empty{}, preset)},
             },
             preset);
  // Each entry meets a different pair: table with table, array with empty array, table with text,
  // empty with table, and a key the base lacks.
  Value incoming(Table{
                     {"msp", Value(Table{{"port", Value(std::int64_t{1}, file)}}, file)},
                     {"list", Value(Array{}, file)},
                     {"section", Value("text", file)},
                     {"absent", Value(Table{{"k", Value(true, file)}}, file)},
                     {"extra", Value(3.5, file)},
                 },
                 file);
  merge(base, incoming);

  const Table& root = *base.get<Table>();
  const Table& msp = *root.at("msp").get<Table>();
  EXPECT_EQ(msp.at("ip"), Value("127.0.0.1", preset));
  EXPECT_EQ(msp.at("port"), Value(std::int64_t{1}, file));  // the file's number keeps its width
  EXPECT_EQ(root.at("msp").tag(), preset);
  EXPECT_EQ(root.at("list"), Value(Array{}, file));
  EXPECT_EQ(root.at("section"), Value("text", file));
  EXPECT_EQ(root.at("absent"), Value(Table{{"k", Value(true, file)}}, file));
  EXPECT_EQ(root.at("extra"), Value(3.5, file));
}

TEST(Merge, ATableIsReplacedByAnArrayAndTheReverse) {
  Value base(Table{{"a", Value(Table{{"x", Value(1)}})}});
  merge(base, Value(Table{{"a", Value(Array{Value(Table{})})}}));
  EXPECT_EQ(base.find("a")->kind(), Kind::Array);
  // The array had replaced the first table whole, so the old x is gone and does not return when a
  // table takes the place again.
  merge(base, Value(Table{{"a", Value(Table{})}}));
  EXPECT_EQ(*base.find("a"), Value(Table{}));
}

TEST(Table, KeysAreInByteOrder) {
  Table table{{"b", Value(1)}, {"\xC3\xA9", Value(2)}, {"B", Value(3)}, {"a", Value(4)}};
  std::vector<std::string> keys;
  for (const auto& [key, value] : table) keys.push_back(key);
  // The first bytes are 0x42, 0x61, 0x62 and 0xC3; the last would sort first if chars were
  // compared as signed.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
}

TEST(NarrowToFloat, RoundsToNearestAndOverflowsToInfinity) {
  const float kMax = std::numeric_limits<float>::max();
  const float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    double in;
    float out;
  };
  // The factor 1 + 1e-9 adds about 3.4e29 to the largest float, well short of the 1.0e31 that is
  // half the gap to 2^128, so the result rounds back. 1e-50 is far below the smallest subnormal
  // float and becomes 0.
  const Case cases[] = {
      {0.1, 0.1f},
      {-3.0, -3.0f},
      {1e39, kInf},
      {-1e39, -kInf},
      {1e308, kInf},
      {static_cast<double>(kMax), kMax},
      // Above the largest float but nearer to it than to 2^128.
      {static_cast<double>(kMax) * (1 + 1e-9), kMax},
      {std::ldexp(1.0, 128), kInf},
      {std::numeric_limits<double>::infinity(), kInf},
      {1e-50, 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(narrow_to_float(c.in), c.out) << c.in;
  // NaN is unequal to itself, so it cannot be a row of the table above; its sign is checked on its
  // own.
  EXPECT_TRUE(std::isnan(narrow_to_float(std::nan(""))));
  EXPECT_TRUE(std::signbit(narrow_to_float(-std::numeric_limits<double>::quiet_NaN())));
}

TEST(Describe, NamesKindAndValue) {
  // The constructor chosen by the argument's type decides the wording: 7 as a uint32 is an
  // unsigned integer, and 5760.0 stays a float.
  EXPECT_EQ(Value("a\"b").describe(), "string \"a\\\"b\"");
  EXPECT_EQ(Value(5760.0).describe(), "float 5760.0");
  EXPECT_EQ(Value(1.5f).describe(), "float 1.5");
  EXPECT_EQ(Value(std::int64_t{-1}).describe(), "integer -1");
  EXPECT_EQ(Value(std::uint32_t{7}).describe(), "unsigned integer 7");
  EXPECT_EQ(Value(true).describe(), "boolean true");
  EXPECT_EQ(Value(Empty{}).describe(), "empty value");
  EXPECT_EQ(Value(DateTime{"date", "1979-05-27"}).describe(), "date 1979-05-27");
}

}  // namespace
}  // namespace vek::config
