/*
 * Runs TOML text and files through the reader and checks the tree that comes back or the text of
 * the refusal. Helpers turn a tree into something comparable: its depth, its set of paths, or the
 * outcome of reading it as a Config. The schema test parses the same text with and without the
 * descriptor and compares the outcomes, while the scan test holds the nesting count against the
 * depth of the parsed tree. File tests work in a scratch directory named after the process id.
 */
#include "config/toml_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "config.pb.h"
#include "config/records.hpp"

namespace vek::config {
namespace {

// A scalar or an empty container counts 0 and each step to a child adds 1. For [[a.b]] with c.d =
// 1 the steps are a, its array b, the array's element, c and d, which gives 5.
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

// Value equality covers the tag and the exact number type, so comparing with a value tagged 9
// checks kind, width and tag at once: an int64 5760 differs from a double 5760.0.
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

// Every path in a tree: keys by name, array elements by position.
void collect_paths(const Value& value, const std::string& at, std::set<std::string>& out) {
  if (const Table* table = value.get<Table>()) {
    for (const auto& [key, child] : *table) {
      // The root has an empty path, so top-level keys get no leading dot. A container is recorded
      // before its contents, so one that was emptied still shows up.
      std::string path = at.empty() ? key : at + "." + key;
      out.insert(path);
      collect_paths(child, path, out);
    }
  } else if (const Array* array = value.get<Array>()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      std::string path = at + "[" + std::to_string(i) + "]";
      out.insert(path);
      collect_paths((*array)[i], path, out);
    }
  }
}

// The outcome of reading a tree as a Config: its bytes, or the error's text.
std::string read_outcome(const ReadResult<Value>& tree) {
  if (!tree.ok()) return "parse: " + tree.error().text();
  Sources sources;
  // The first source added gets tag 1, the tag the schema test parses with, so the tree's tags
  // resolve to this file.
  sources.add(Source{Source::Kind::File, "/c/config.toml"});
  auto config = read_config(tree.value(), sources);
  return config.ok() ? "ok: " + config.value().SerializeAsString()
                     : "error: " + config.error().text();
}

TEST(ParseToml, TheSchemaKeepsOnlyWhatARecordCanHold) {
  struct Case {
    const char* text;
    std::set<std::string> kept;
  };
  // The sets list parents as well as leaves, and an empty set means that the root table came back
  // with no entries.
  const Case cases[] = {
      // Unknown sections and unknown keys at any depth.
      {"[default]\nmsp = 1\n[other.deep]\nx = [1, {y = 2}]\n", {}},
      {"[msp]\nhost = 5\nport = 1\ngrpc = { port = 2, extra = { a = 1 } }\n",
       {"msp", "msp.port", "msp.grpc", "msp.grpc.port"}},
      // Elements of a list of records keep only the record's keys.
      {"[[vision.blob.color]]\nname = 'r'\nhue = 3\nupper = [1, 2]\n",
       {"vision", "vision.blob", "vision.blob.color", "vision.blob.color[0]",
        "vision.blob.color[0].name", "vision.blob.color[0].upper",
        "vision.blob.color[0].upper[0]", "vision.blob.color[0].upper[1]"}},
      // A record in array form: one element per field, nothing past the last one.
      {"project = ['n', 'd', 'r', 'e', 'past', 'the', 'end']\n",
       {"project", "project[0]", "project[1]", "project[2]", "project[3]"}},
      {"msp = [{host = 'h', x = 1}, 'ip']\n",
       {"msp", "msp[0]", "msp[0].host", "msp[1]"}},
      // A table or an array where one value belongs is kept, empty: its kind is the error.
      {"msp.port = { a = 1, b = [2] }\nmsp.ip = [1, [2]]\n", {"msp", "msp.port", "msp.ip"}},
      {"vision.blob.color = { name = 'x' }\n", {"vision", "vision.blob", "vision.blob.color"}},
      {"[[vision.blob.color]]\nupper = [{ a = 1 }]\n",
       {"vision", "vision.blob", "vision.blob.color", "vision.blob.color[0]",
        "vision.blob.color[0].upper", "vision.blob.color[0].upper[0]"}},
  };
  for (const Case& c : cases) {
    auto pruned = parse_toml(c.text, 1, Config::descriptor());
    ASSERT_TRUE(pruned.ok()) << c.text << ": " << pruned.error().text();
    std::set<std::string> kept;
    collect_paths(pruned.value(), "", kept);
    EXPECT_EQ(kept, c.kept) << c.text;
    // Nothing a reader sees changes: the same records, the same error.
    EXPECT_EQ(read_outcome(pruned), read_outcome(parse_toml(c.text, 1))) << c.text;
  }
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
    // rfind with start 0 can match only at the beginning, so this is a prefix test; the line
    // number and the parser's wording stay open.
    EXPECT_EQ(parsed.error().text().rfind("TOML parse error at line ", 0), 0u)
        << parsed.error().text();
    EXPECT_EQ(parsed.error().tag, 3u);
  }
  EXPECT_TRUE(parse_toml("", 1).ok());
}

// The scan must see the nesting the parser would build, whatever strings and comments hold.
TEST(NestingScan, MatchesTheParsedTree) {
  // Brackets inside strings and comments must not count. The quote cases test where a string ends:
  // an escaped quote before the closing three, or four single quotes of which the first is
  // content. Misjudging the end would hide the [b] or the n = [ that follows.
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
    // These depths all lie below the default limit, past which the scan may stop counting, so
    // exact equality can be asked for.
    EXPECT_EQ(toml_nesting_depth(text), tree_depth(parsed.value())) << text;
  }
}

TEST(NestingScan, DeepFilesAreRefusedWithoutCrashing) {
  struct Case {
    std::string text;
    bool ok;
  };
  // With 64 brackets the innermost array is at level 64; 65 go one too far. A header of 64 keys
  // just fits, but written as [[...]] its element table is level 65. In the last case 41 header
  // levels and 31 dotted keys add up to 72.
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
      // Some of these inputs are also unclosed, so this text shows that depth is judged before
      // syntax.
      EXPECT_EQ(parsed.error().text(), "nesting deeper than 64 levels");
    }
  }
}

TEST(ReadTomlFile, OnlyARegularFileIsRead) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vek_toml_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "adir");
  // The temporary stream is closed at the end of the statement, so the content has reached the
  // file before it is read.
  std::ofstream(dir / "good.toml") << "a = 1\n";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_TRUE(read_toml_file(dir / "good.toml", 1).ok());
  // Nothing writes to this FIFO, so a plain blocking open would hang the test here.
  EXPECT_EQ(read_toml_file(dir / "fifo", 1).error().text(), "read error: not a regular file");
  EXPECT_FALSE(read_toml_file(dir / "adir", 1).ok());
  EXPECT_EQ(read_toml_file(dir / "missing", 1).error().text(),
            "read error: No such file or directory");
  fs::remove_all(dir);
}

TEST(ReadTomlFile, SizeIsBoundedBeforeAnythingIsRead) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vek_toml_size_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Exactly at the bound: read and parsed (a comment fills the file).
  const std::string head = "a = 1\n#";
  // The head is 7 bytes and the final newline 1, so 1048568 filler characters bring the file to
  // 1048576 bytes.
  std::ofstream(dir / "full.toml", std::ios::binary)
      << head << std::string(kMaxFileSize - head.size() - 1, 'x') << "\n";
  ASSERT_EQ(fs::file_size(dir / "full.toml"), kMaxFileSize);
  EXPECT_TRUE(read_toml_file(dir / "full.toml", 1).ok());

  // One more newline leaves the text valid TOML, so size is the sole ground for refusal.
  std::ofstream(dir / "full.toml", std::ios::binary | std::ios::app) << "\n";
  auto over = read_toml_file(dir / "full.toml", 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "file too large: 1048577 bytes, the limit is 1048576 bytes");
  EXPECT_EQ(over.error().tag, 4u);

  // A sparse file of a gigabyte: the size it reports is refused, nothing of it is read.
  std::ofstream(dir / "sparse.toml").close();
  fs::resize_file(dir / "sparse.toml", std::uintmax_t{1} << 30);
  EXPECT_EQ(read_toml_file(dir / "sparse.toml", 1).error().text(),
            "file too large: 1073741824 bytes, the limit is 1048576 bytes");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vek::config
