#include "dxl/turns.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vek::dxl {
namespace {

// A script of the line's life: "conn/behalf=item" joins that client's queue with `item`, "?"
// takes the next turn. The answer is the items taken, in order ("-" for a turn with nobody
// waiting).
std::string play(std::string_view script) {
  ClientTurns<std::string> line;
  std::istringstream words{std::string(script)};
  std::string word, taken;
  auto add = [&](const std::string& item) { taken += (taken.empty() ? "" : " ") + item; };
  while (words >> word) {
    if (word == "?") {
      auto next = line.pop();
      add(next ? *next : "-");
      continue;
    }
    auto slash = word.find('/');
    auto equals = word.find('=');
    line.push({word.substr(0, slash), word.substr(slash + 1, equals - slash - 1)},
              word.substr(equals + 1));
  }
  EXPECT_TRUE(line.empty() == (line.size() == 0)) << script;
  return taken;
}

TEST(ClientTurns, WhoseCallGoesNext) {
  struct Case {
    std::string_view what;
    std::string_view script;
    std::string_view taken;
  } cases[] = {
      {"nobody waiting", "?", "-"},
      {"one client keeps its order", "a/=1 a/=2 a/=3 ? ? ?", "1 2 3"},
      {"a flood holds another for one transaction",
       "a/=1 a/=2 a/=3 a/=4 b/=5 ? ? ? ? ?", "1 5 2 3 4"},
      {"connections alternate while both wait", "a/=1 a/=2 a/=3 b/=4 b/=5 b/=6 ? ? ? ? ? ?",
       "1 4 2 5 3 6"},
      {"a newcomer goes behind the clients waiting", "a/=1 b/=2 ? c/=3 a/=4 ? ? ?", "1 2 3 4"},
      {"a newcomer goes before the client served last", "a/=1 b/=2 b/=3 ? ? a/=4 ? ? ?",
       "1 2 4 3 -"},
      {"and so within a connection", "g/f=1 g/f=2 g/f=3 ? g/o=4 ? ? ?", "1 4 2 3"},
      {"a connection's clients take turns within its turns",
       "g/h1=1 g/h1=2 g/h1=3 g/h2=4 d/=5 ? ? ? ? ?", "1 5 4 2 3"},
      {"naming many clients wins a connection no more turns",
       "g/1=1 g/2=2 g/3=3 d/=4 d/=5 d/=6 ? ? ? ? ? ?", "1 4 2 5 3 6"},
      {"the same name on two connections is two clients", "a/x=1 a/x=2 b/x=3 ? ? ?", "1 3 2"},
      {"another HTTP client behind a flood on the same channel",
       "g/f=1 g/f=2 g/f=3 g/f=4 g/o=5 ? ? ? ? ?", "1 5 2 3 4"},
      {"a client emptied mid-round is dropped from the ring", "a/=1 b/=2 b/=3 c/=4 ? ? ? ? ?",
       "1 2 4 3 -"},
  };
  for (const Case& c : cases) EXPECT_EQ(play(c.script), c.taken) << c.what;
}

// A client's calls no longer wanted leave its queue when it asks again, and only its own.
TEST(ClientTurns, CallsGoneLeaveTheirClientsQueueWhenItAsksAgain) {
  ClientTurns<int> line;
  auto gone = [](int item) { return item < 0; };
  EXPECT_TRUE(line.push({"a", ""}, 1, gone).empty());
  EXPECT_TRUE(line.push({"a", ""}, -2, gone).empty());
  EXPECT_TRUE(line.push({"b", ""}, -3, gone).empty());
  EXPECT_TRUE(line.push({"a", "x"}, -4, gone).empty());
  EXPECT_EQ(line.push({"a", ""}, -5, gone), (std::vector<int>{-2}));
  EXPECT_EQ(line.push({"a", ""}, 6, gone), (std::vector<int>{-5}));
  EXPECT_EQ(line.size(), 4u);  // 1 and 6; -3 of b and -4 of a's other client stay
  std::vector<int> order;
  while (auto next = line.pop()) order.push_back(*next);
  EXPECT_EQ(order, (std::vector<int>{1, -3, -4, 6}));
}

// Thousands waiting from one client: another's call still goes within one turn, and the
// count follows what is waiting.
TEST(ClientTurns, ALongQueueStillGivesTheNextClientTheNextTurn) {
  ClientTurns<int> line;
  for (int i = 0; i < 3000; ++i) line.push({"flood", ""}, i);
  EXPECT_EQ(line.pop(), 0);
  line.push({"other", ""}, -1);
  EXPECT_EQ(line.pop(), -1);
  EXPECT_EQ(line.size(), 2999u);
  EXPECT_EQ(line.connections(), 1u);
}

}  // namespace
}  // namespace vek::dxl
