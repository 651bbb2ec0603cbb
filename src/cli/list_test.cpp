/*
 * Checks the drawn field tree in two ways: the tree of the embedded descriptor by its line count,
 * its first and last lines and the form of the lines under the heading, and a small hand-built
 * tree by its whole text. Output is appended to an empty string; colour codes are stripped where
 * the shape is compared and kept where the colour bytes matter.
 */
#include "cli/list.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace vek::cli {
namespace {

using log::strip_ansi;

// getline drops the newline, and a closing newline adds no empty entry: "a\nb\n" gives two
// strings, so the size is the number of drawn lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ConfigList, EmbeddedTreeHeadAndTail) {
  auto root = ConfigDescriptor::build();
  ASSERT_TRUE(root.ok());
  std::string out;
  tree_stdout(*root, 1, "", out);
  ASSERT_EQ(out.back(), '\n');
  auto raw = lines(out);
  auto plain = lines(strip_ansi(out));
  ASSERT_EQ(plain.size(), 108u);
  EXPECT_EQ(raw[0], "\x1b[36mconfig\x1b[39m");
  EXPECT_EQ(raw[1], "├──\x1b[36mproject\x1b[39m");
  std::vector<std::string> head{"config", "├──project", "│  ├──name", "│  ├──description",
                                "│  ├──readme", "│  └──edition", "├──logger", "│  ├──log_level"};
  std::vector<std::string> tail{"└──vision",          "   ├──aruco",       "   │  ├──dict",
                                "   │  └──size",      "   ├──blob",        "   │  ├──min_area",
                                "   │  ├──max_blob_count", "   │  └──color", "   │     ├──name",
                                "   │     ├──upper",  "   │     └──lower", "   └──camera",
                                "      └──url"};
  EXPECT_EQ(std::vector(plain.begin(), plain.begin() + head.size()), head);
  EXPECT_EQ(std::vector(plain.end() - tail.size(), plain.end()), tail);
  // Every name sits in its own colour pair right after the connector; no line ends in a blank.
  std::regex line_form("(?:│  |   )*(?:├──|└──)\x1b\\[36m[a-z0-9_]+\x1b\\[39m");
  // Starts at 1 because the heading has no connector and would not match the form.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    EXPECT_TRUE(std::regex_match(raw[i], line_form)) << raw[i];
  }
}

TEST(ConfigList, ConnectorsAndPrefixes) {
  ConfigNode root{"Config", "message", "", {}};
  root.children = {
      {"a", "message", "", {{"x", "Int32", "", {}}, {"y", "message", "", {}}}},
      {"b", "message", "", {{"z", "message", "", {{"deep", "Bool", "", {}}}}}},
  };
  std::string out;
  tree_stdout(root, 1, "", out);
  EXPECT_EQ(strip_ansi(out),
            "config\n"
            "├──a\n"
            "│  ├──x\n"
            "│  └──y\n"  // a message without fields is a plain line
            "└──b\n"
            "   └──z\n"
            "      └──deep\n");

  std::string nested;
  // Depth 2 leaves out the heading, and the given prefix leads both lines. z is the last child, so
  // its own child gets ">>" plus three spaces rather than a bar.
  tree_stdout(root.children[1], 2, ">>", nested);
  EXPECT_EQ(strip_ansi(nested), ">>└──z\n>>   └──deep\n");
}

}  // namespace
}  // namespace vek::cli
