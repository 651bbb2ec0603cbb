#include "config/toml_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vek::config {
namespace {

std::size_t tree_depth(const Value& value) {
  std::size_t deepest = 0;
  if (const Table* table = value.get<Table>()) {
    for (const auto& [key, child] : *table) deepest = std::max(deepest, 1 + tree_depth(child));
  } else if (const Array* array = value.get<Array>()) {
    for (const Value& child : *array) deepest = std::max(deepest, 1 + tree_depth(child));
  }
  return deepest;
}

std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

TEST(ParseToml, KeepsTomlKindsAndTagsEveryNode) {
  auto parsed = parse_toml(R"(
    [msp]
    port = 5760
    ratio = 5760.0
    ip = "127.0.0.1"
    on = true
    when = 1979-05-27T07:32:00Z
    day = 1979-05-27
    at = 07:32:00
    [[vision.blob.color]]
    name = "red"
    upper = [1, 2]
  )", 9);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const Value& root = parsed.value();
  const Value& msp = *root.find("msp");
  EXPECT_EQ(*msp.find("port"), Value(std::int64_t{5760}, 9));
  EXPECT_EQ(*msp.find("ratio"), Value(5760.0, 9));
  EXPECT_EQ(*msp.find("ip"), Value("127.0.0.1", 9));
  EXPECT_EQ(*msp.find("on"), Value(true, 9));
  EXPECT_EQ(msp.find("when")->get<DateTime>()->label, "date-time");
  EXPECT_EQ(msp.find("day")->get<DateTime>()->label, "date");
  EXPECT_EQ(msp.find("at")->get<DateTime>()->label, "time");
  const Value& colors = *root.find("vision")->find("blob")->find("color");
  ASSERT_EQ(colors.kind(), Kind::Array);
  EXPECT_EQ(colors.tag(), 9u);
  EXPECT_EQ(*colors.get<Array>()->at(0).find("upper"),
            Value(Array{Value(std::int64_t{1}, 9), Value(std::int64_t{2}, 9)}, 9));
}

TEST(ParseToml, RefusesBrokenText) {
  const char* cases[] = {
      "msp = [",
      "a = 1\na = 2",   // a key defined twice
      "a = \"\xFF\"",   // not UTF-8
      "[a]\nb = 1\n[a]",
  };
  for (const char* text : cases) {
    auto parsed = parse_toml(text, 3);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().text().rfind("TOML parse error at line ", 0), 0u)
        << parsed.error().text();
    EXPECT_EQ(parsed.error().tag, 3u);
  }
  EXPECT_TRUE(parse_toml("", 1).ok());
}

// The scan must see the nesting the parser would build, whatever strings and comments hold.
TEST(NestingScan, MatchesTheParsedTree) {
  const char* cases[] = {
      "",
      "a = 1",
      "a = []",
      "a = [[[1]], 2]",
      "[a.b.c]",
      "[[a.b]]\nc.d = 1",
      "[ a . \"b.c\" . 'd' ]\n",
      "x = { a.b = { c = [1, {d = 2}] } }",
      "s = \"[[[[{{{\" # [[[[\nt = '{{{{'",
      "m = \"\"\"\n[[[[\n\\\"\"\"\"\n[b]\nc = 1",
      "m = '''[[[{{''''\nn = [\n  1, # ]]]\n  [2],\n]",
      "k = \"a\\\"[[[\"",
      "\"quoted.key\".x = [[{}]]",
  };
  for (const char* text : cases) {
    auto parsed = parse_toml(text, 1);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().text();
    EXPECT_EQ(toml_nesting_depth(text), tree_depth(parsed.value())) << text;
  }
}

TEST(NestingScan, DeepFilesAreRefusedWithoutCrashing) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"a = " + repeat("[", 64) + repeat("]", 64), true},
      {"a = " + repeat("[", 65) + repeat("]", 65), false},
      {"a = " + repeat("[", 1000000), false},
      {"a = " + repeat("{b = ", 100000), false},
      {"[" + repeat("a.", 63) + "a]", true},
      {"[" + repeat("a.", 64) + "a]", false},
      {repeat("a.", 200000) + "a = 1", false},
      {"[[" + repeat("a.", 63) + "a]]", false},
      {"[" + repeat("a.", 40) + "a]\n" + repeat("b.", 30) + "b = 1", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_toml(c.text, 1);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text.substr(0, 40);
    if (!parsed.ok() && !c.ok) {
      EXPECT_EQ(parsed.error().text(), "nesting deeper than 64 levels");
    }
  }
}

TEST(ReadTomlFile, OnlyARegularFileIsRead) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vek_toml_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "adir");
  std::ofstream(dir / "good.toml") << "a = 1\n";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_TRUE(read_toml_file(dir / "good.toml", 1).ok());
  EXPECT_EQ(read_toml_file(dir / "fifo", 1).error().text(), "read error: not a regular file");
  EXPECT_FALSE(read_toml_file(dir / "adir", 1).ok());
  EXPECT_EQ(read_toml_file(dir / "missing", 1).error().text(),
            "read error: No such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vek::config
