// What the link still owes, from a table of what was written and what arrived, in order.

#include "msp/link/transmitters/ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace vek::msp {
namespace {

using Clock = Ledger::Clock;

// A script of steps, each a letter, an id and a connection ("w108@0"):
//   w  a request of the id written on the connection (the current one), as the link writes
//      it: only when nothing of its id is owed and there is room, else it is refused
//   m  a marker of the id written on the connection, when there is room for it
//   c  a command written on the connection (no id)
//   a  a whole frame of the id arrived on the current connection
//   r  a whole frame of the id read on a connection left behind
//   d  the reply to the id came damaged
//   l  the connection left behind
// A range of ids ("a2000-2511@0") is that step for each of them, in order; its arrivals are
// not listed.
struct Row {
  const char* name;
  const char* script;
  std::vector<std::uint16_t> owed;  // the ids owed after it, in the order written
  std::vector<Ledger::Arrival> arrivals = {};  // what each a/r step was, in order
  bool command_confirmed = false;  // of the last command written
  std::vector<std::uint16_t> refused = {};  // the w/m steps not written
  bool owed_listed = true;  // false: the owed ids are too many to list
};

const Ledger::Arrival kAnswer = Ledger::Arrival::Answer;
const Ledger::Arrival kUnexpected = Ledger::Arrival::Unexpected;
const Ledger::Arrival kIgnored = Ledger::Arrival::Ignored;

const Row kRows[] = {
    {"a reply settles its request", "w108@0 a108@0", {}, {kAnswer}},
    {"a reply settles every request written before it", "w108@0 w101@0 w1@0 a1@0", {}, {kAnswer}},
    {"a reply leaves later requests owed", "w108@0 w1@0 a108@0", {1}, {kAnswer}},
    {"a lost reply is settled by a later request's", "w108@0 w1@0 a1@0 w108@0", {108}, {kAnswer}},
    {"a damaged reply leaves its id owed", "w108@0 d108@0", {108}},
    {"its whole copy settles it", "w108@0 d108@0 a108@0", {}, {kAnswer}},
    {"so does the reply to a later request", "w108@0 d108@0 w1@0 a1@0", {}, {kAnswer}},
    {"a frame nobody asked for keeps its id waiting", "a108@0", {108}, {kUnexpected}},
    {"more of it change nothing", "a108@0 a108@0", {108}, {kUnexpected, kUnexpected}},
    {"a reply to a request written after it frees the id", "a108@0 w1@0 a1@0", {}, {kUnexpected, kAnswer}},
    {"a request written before it does not", "w1@0 a108@0 a1@0", {108}, {kUnexpected, kAnswer}},
    {"a connection left behind is settled by a later request's reply",
     "w108@0 w1@0 l0@0 w2@1 a2@1", {}, {kAnswer}},
    {"over one input its replies come first on the new connection",
     "w108@0 w1@0 l0@0 a108@1 w2@1", {1, 2}, {kAnswer}},
    {"a frame read on it answers only what was asked there", "w108@0 l0@0 w1@1 r1@0 r108@0", {1},
     {kIgnored, kAnswer}},
    {"a request of the new connection is not settled by the old one's frames",
     "w1@0 l0@0 w108@1 r108@0", {1, 108}, {kIgnored}},
    {"a command is confirmed by a later reply", "w108@0 c@0 w1@0 a1@0", {}, {kAnswer}, true},
    {"not by the reply to one before it", "w108@0 c@0 w1@0 a108@0", {1}, {kAnswer}, false},
    {"not by a reply on another connection", "c@0 l0@0 w1@1 a1@1", {}, {kAnswer}, false},
    // Markers of one id share an entry; each reply of it is the oldest one's.
    {"a reply of a reused marker id settles up to its oldest marker", "m1@0 w108@0 m1@0 a1@0",
     {1, 108}, {kAnswer}},
    {"its last reply up to its newest", "m1@0 w108@0 m1@0 a1@0 a1@0", {}, {kAnswer, kAnswer}},
    {"a command between them is not confirmed by the first reply", "m1@0 c@0 m1@0 a1@0", {1},
     {kAnswer}, false},
    {"but by the last", "m1@0 c@0 m1@0 a1@0 a1@0", {}, {kAnswer, kAnswer}, true},
    // Nothing that guards an id is forgotten at the bound.
    {"a stray frame's id stays guarded however many others follow",
     "a1@0 a2000-2511@0 c@0 w1@0 a1@0", {}, {kUnexpected, kUnexpected}, false, {1}, false},
    {"so does one beyond the bound", "a2000-2511@0 a1@0 c@0 w1@0 a1@0", {},
     {kUnexpected, kUnexpected}, false, {1}, false},
    {"a reply to a request written after them settles them all",
     "a2000-2511@0 a1@0 w5@0 a5@0 w1@0 a1@0", {}, {kUnexpected, kAnswer, kAnswer}},
    {"requests past the bound are not written; a marker joining its id's entry is",
     "m1@0 w2000-2510@0 w3@0 m2@0 m1@0 a1@0 a1@0", {}, {kAnswer, kAnswer}, false, {3, 2}},
};

class LedgerTable : public ::testing::TestWithParam<Row> {};

TEST_P(LedgerTable, OwesWhatTheOrderLeaves) {
  const Row& row = GetParam();
  Ledger ledger;
  std::vector<Ledger::Arrival> arrivals;
  std::uint64_t command_connection = 0;
  Ledger::Seq command = 0;
  const auto now = Clock::now();
  std::vector<std::uint16_t> refused;
  std::istringstream steps(row.script);
  for (std::string step; steps >> step;) {
    const char what = step[0];
    const auto at = step.find('@');
    const auto dash = step.find('-');
    const auto code = static_cast<std::uint16_t>(at > 1 ? std::stoi(step.substr(1, at - 1)) : 0);
    const auto last =
        dash < at ? static_cast<std::uint16_t>(std::stoi(step.substr(dash + 1, at - dash - 1))) : code;
    const auto connection = static_cast<std::uint64_t>(std::stoi(step.substr(at + 1)));
    for (std::uint32_t id = code; id <= last; ++id) {
      const auto one = static_cast<std::uint16_t>(id);
      std::vector<Ledger::Arrival> ranged;
      auto& heard = code == last ? arrivals : ranged;
      switch (what) {
        case 'w':
          if (ledger.blocker(one) || !ledger.has_room(one, connection, false)) {
            refused.push_back(one);
          } else {
            ledger.request_written(one, connection);
          }
          break;
        case 'm':
          if (!ledger.has_room(one, connection, true)) {
            refused.push_back(one);
          } else {
            ledger.request_written(one, connection, true);
          }
          break;
        case 'c':
          command_connection = connection;
          command = ledger.command_written(connection);
          break;
        case 'a':
          heard.push_back(ledger.arrived(one, connection, true, now));
          break;
        case 'r':
          heard.push_back(ledger.arrived(one, connection, false, now));
          break;
        case 'd':
          ledger.damaged(one);
          break;
        case 'l':
          ledger.left(connection);
          break;
        default:
          FAIL() << "unknown step " << step;
      }
    }
  }
  std::vector<std::uint16_t> owed;
  for (const auto& o : ledger.owed()) owed.push_back(o.code);
  if (row.owed_listed) {
    EXPECT_EQ(owed, row.owed);
  }
  EXPECT_EQ(arrivals, row.arrivals);
  EXPECT_EQ(refused, row.refused);
  if (command != 0) {
    EXPECT_EQ(ledger.confirmed(command_connection, command), row.command_confirmed);
  }
}

INSTANTIATE_TEST_SUITE_P(Ledger, LedgerTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name = info.param.name;
                           std::replace_if(name.begin(), name.end(),
                                           [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                                           '_');
                           return name;
                         });

// Marker ids: the first with nothing owed; once all are owed, the one whose oldest owed request
// is the newest, never one a stray frame came of. Each reply of a reused id settles the oldest
// of its requests. The newest request still owed is the one to wait for (a damaged one never
// comes whole by waiting).
TEST(Ledger, PicksMarkerIdsAndTheRequestToWaitFor) {
  Ledger ledger;
  const auto now = Clock::now();
  const std::uint16_t candidates[] = {1, 2, 3};
  ledger.request_written(1, 0);
  ledger.request_written(108, 0);
  EXPECT_EQ(ledger.marker_id(candidates), std::optional<std::uint16_t>(2));
  ASSERT_NE(ledger.newest_request(0), nullptr);
  EXPECT_EQ(ledger.newest_request(0)->code, 108);
  ledger.damaged(108);
  EXPECT_EQ(ledger.newest_request(0)->code, 1);
  ledger.request_written(2, 0, true);
  (void)ledger.arrived(3, 0, true, now);  // a stray frame
  EXPECT_EQ(ledger.marker_id(candidates), std::optional<std::uint16_t>(2));  // newer than 1's
  ledger.request_written(2, 0, true);
  EXPECT_EQ(ledger.newest_request(0)->code, 2);
  EXPECT_EQ(ledger.newest_request(1), nullptr);
  // The first reply of 2 is the first marker's: the second is still owed.
  EXPECT_EQ(ledger.arrived(2, 0, true, now), Ledger::Arrival::Answer);
  ASSERT_TRUE(ledger.blocker(2));
  EXPECT_EQ(ledger.arrived(2, 0, true, now), Ledger::Arrival::Answer);
  EXPECT_FALSE(ledger.blocker(2));
  EXPECT_FALSE(ledger.blocker(108));
}

// A peer that sends a stream of stray ids through a stall that goes on and on: the markers of
// one id stay one entry, every stray id stays guarded, and nothing grows past its bound. When
// the requests fill it, only markers that join their id's entry may go.
TEST(Ledger, NothingGuardingAnIdIsForgottenAndNothingGrowsPastTheBound) {
  Ledger ledger;
  ledger.request_written(108, 0);
  ledger.request_written(1, 0, true);
  for (int code = 2000; code < 7000; ++code) {
    (void)ledger.arrived(static_cast<std::uint16_t>(code), 0, true, Clock::now());
    ASSERT_TRUE(ledger.has_room(1, 0, true));
    ledger.request_written(1, 0, true);
  }
  EXPECT_LE(ledger.owed().size(), 2 * Ledger::kCapacity);
  EXPECT_GT(ledger.stray_ids_beyond_bound(), 0u);
  for (int code = 2000; code < 7000; ++code) {
    ASSERT_TRUE(ledger.blocker(static_cast<std::uint16_t>(code))) << code;
  }
  EXPECT_TRUE(ledger.blocker(108));
  ASSERT_EQ(ledger.owed()[1].code, 1);
  EXPECT_EQ(ledger.owed()[1].replies, 5001u);
  const std::uint16_t candidates[] = {1, 2, 3};
  EXPECT_EQ(ledger.marker_id(candidates), std::optional<std::uint16_t>(2));

  Ledger full;
  for (int code = 2000; code < 2000 + static_cast<int>(Ledger::kCapacity) - 1; ++code) {
    full.request_written(static_cast<std::uint16_t>(code), 0);
  }
  full.request_written(1, 0, true);
  EXPECT_TRUE(full.full());
  EXPECT_FALSE(full.has_room(108, 0, false));
  EXPECT_FALSE(full.has_room(2, 0, true));
  EXPECT_FALSE(full.has_room(1, 1, true));  // another connection's markers make their own entry
  EXPECT_TRUE(full.has_room(1, 0, true));
  EXPECT_EQ(full.marker_id(candidates, 0), std::optional<std::uint16_t>(1));
  EXPECT_EQ(full.marker_id(candidates, 1), std::nullopt);
}

}  // namespace
}  // namespace vek::msp
