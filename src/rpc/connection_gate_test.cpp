/*
 * Plays tables of arrivals, ends and withdrawals against a fresh ConnectionGate and compares the
 * gate's state with the row after each step. The gate does no I/O, so plain numbers stand for
 * connections. Ids start at 1, because a row uses 0 to say that no connection was served.
 */
#include "rpc/connection_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vek::rpc {
namespace {

// One event for the gate and what it must answer. `arrive` expects served or waiting; `end`
// expects the waiting connection served in its place (0: none); `withdraw` expects nothing.
struct Step {
  enum Kind { Arrive, End, Withdraw } kind;
  ConnectionGate::Id id;
  // Left empty for the other kinds, as the gate finds the address from the id.
  std::string peer;          // Arrive only
  bool served = false;       // Arrive: served at once
  ConnectionGate::Id next = 0;  // End: the one served in its place
  bool accepting = true;     // after the step
};

struct Case {
  const char* name;
  ConnectionLimits limits;
  std::vector<Step> steps;
};

// To follow the third case: ids 1, 2 and 3 arrive from one address with `per_peer` 1, so one is
// served and two wait, which closes the gate though three of its four places are free. Withdrawing
// 2 leaves one waiting and opens it again; the end of 1 then brings up 3, the oldest still
// waiting.
const std::vector<Case> kCases = {
    {"the server's bound stops accepting until a connection ends",
     {.per_server = 2, .per_peer = 2, .waiting = 2},
     {{Step::Arrive, 1, "a", true},
      {Step::Arrive, 2, "b", true, 0, false},
      {Step::End, 1, "", false, 0, true},
      {Step::Arrive, 3, "a", true, 0, false}}},
    {"a peer at its bound waits for its own connection to end, first come first served",
     {.per_server = 4, .per_peer = 1, .waiting = 4},
     {{Step::Arrive, 1, "a", true},
      {Step::Arrive, 2, "a", false},
      {Step::Arrive, 3, "a", false},
      {Step::Arrive, 4, "b", true},
      {Step::End, 4, "", false, 0},  // another peer's end serves none of a's
      {Step::End, 1, "", false, 2},
      {Step::End, 2, "", false, 3}}},
    {"waiting connections are bounded apart from the served ones",
     {.per_server = 4, .per_peer = 1, .waiting = 2},
     {{Step::Arrive, 1, "a", true},
      {Step::Arrive, 2, "a", false},
      {Step::Arrive, 3, "a", false, 0, false},
      {Step::Withdraw, 2, "", false, 0, true},
      {Step::End, 1, "", false, 3}}},
    {"a withdrawn connection is never served, and a peer's count starts again once it is gone",
     {.per_server = 3, .per_peer = 1, .waiting = 3},
     {{Step::Arrive, 1, "a", true},
      {Step::Arrive, 2, "a", false},
      {Step::Withdraw, 2, ""},
      {Step::End, 1, "", false, 0},
      {Step::Arrive, 3, "a", true}}},
    {"serving a waiting connection in an ended one's place keeps the server at its bound",
     {.per_server = 2, .per_peer = 1, .waiting = 2},
     {{Step::Arrive, 1, "a", true},
      {Step::Arrive, 2, "b", true, 0, false},
      {Step::End, 2, "", false, 0, true},
      {Step::Arrive, 3, "a", false},
      {Step::End, 1, "", false, 3},
      {Step::Arrive, 4, "b", true, 0, false}}},
};

TEST(ConnectionGate, FollowsItsRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConnectionGate gate(c.limits);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.kind) {
        case Step::Arrive:
          // Fatal, because arrived() does not check the server's bound itself: a row arriving at a
          // closed gate would break the rules the gate is used by.
          ASSERT_TRUE(gate.accepting());
          EXPECT_EQ(gate.arrived(step.id, step.peer), step.served);
          break;
        case Step::End:
          EXPECT_EQ(gate.ended(step.id),
                    step.next == 0 ? std::nullopt : std::optional<ConnectionGate::Id>(step.next));
          break;
        case Step::Withdraw:
          gate.withdrawn(step.id);
          break;
      }
      EXPECT_EQ(gate.accepting(), step.accepting);
      // The bounds must hold after each step, also when a waiting connection has just taken an
      // ended one's place.
      EXPECT_LE(gate.served(), c.limits.per_server);
      EXPECT_LE(gate.waiting(), c.limits.waiting);
    }
  }
}

}  // namespace
}  // namespace vek::rpc
