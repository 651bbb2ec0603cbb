// What a link out of step does next, from a table of situations: times in milliseconds from
// the moment asked, a marker's bound being 1000.

#include "msp/link/transmitters/marker_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vek::msp {
namespace {

using Clock = MarkerPolicy::Clock;
using std::chrono::milliseconds;
using Step = MarkerPolicy::Step;

const Clock::time_point t0 = Clock::now();
Clock::time_point at(int ms) { return t0 + milliseconds(ms); }

struct Owed {
  int written;  // ms
  bool own;
  std::uint64_t seq = 1;
};

struct Row {
  const char* name = "";
  std::optional<Owed> pending = std::nullopt;
  std::optional<int> until = std::nullopt;  // the wait's end
  bool unanswered = false;                  // its own marker went its bound unanswered
  bool goes_on = false;                     // it may outlast that bound, up to its end
  std::optional<std::uint64_t> waited_out = std::nullopt;
  std::vector<int> markers = {};  // written into the silence, in order
  bool answered_since = false;    // a reply came after them
  Step step = Step::Write;
  std::optional<int> listen_until = std::nullopt;
  bool stalled = false;
};

// clang-format off
const Row kRows[] = {
    {.name = "a new wait with nothing owed writes a marker"},
    {.name = "its own marker within its bound is listened for",
     .pending = Owed{-200, true}, .markers = {-200}, .step = Step::Listen},
    {.name = "until the end its callers give",
     .pending = Owed{-200, true}, .until = 300, .markers = {-200}, .step = Step::Listen,
     .listen_until = 300},
    {.name = "that end reached, it gives up without taking the peer for stalled",
     .pending = Owed{-200, true}, .until = 0, .markers = {-200}, .step = Step::GiveUp},
    {.name = "unless its own marker went unanswered before",
     .pending = Owed{-1000, true}, .until = 0, .unanswered = true, .goes_on = true,
     .markers = {-1000}, .step = Step::GiveUp, .stalled = true},
    {.name = "its own marker unanswered: stalled at once",
     .pending = Owed{-1000, true}, .until = 5000, .unanswered = true, .markers = {-1000},
     .step = Step::GiveUp, .stalled = true},
    {.name = "also when it may go on but its callers give no end",
     .pending = Owed{-1000, true}, .unanswered = true, .goes_on = true, .markers = {-1000},
     .step = Step::GiveUp, .stalled = true},
    {.name = "another's marker within its bound is listened for until that ends",
     .pending = Owed{-400, false}, .markers = {-400}, .step = Step::Listen, .listen_until = 600},
    {.name = "or until the wait's end when sooner",
     .pending = Owed{-400, false}, .until = 100, .markers = {-400}, .step = Step::Listen,
     .listen_until = 100},
    {.name = "another's marker past its bound: a fresh one at once, whatever the schedule",
     .pending = Owed{-1000, false}, .markers = {-3000, -1000}},
    {.name = "another's marker listened for in vain: a fresh one",
     .pending = Owed{-300, false}, .waited_out = 1, .markers = {-300}},
    {.name = "a wait that goes on writes its next marker once the gap has passed",
     .pending = Owed{-1000, true}, .until = 20000, .unanswered = true, .goes_on = true,
     .markers = {-1000}},
    {.name = "and listens until then",
     .pending = Owed{-1000, true}, .until = 20000, .unanswered = true, .goes_on = true,
     .markers = {-3000, -1000}, .step = Step::Listen, .listen_until = 1000},
    {.name = "the gap doubles up to its cap",
     .pending = Owed{-1000, true}, .until = 20000, .unanswered = true, .goes_on = true,
     .markers = {-23000, -22000, -20000, -16000, -8000, -1000}, .step = Step::Listen,
     .listen_until = 7000},
    {.name = "listening ends at the wait's end when sooner",
     .pending = Owed{-1000, true}, .until = 500, .unanswered = true, .goes_on = true,
     .markers = {-3000, -1000}, .step = Step::Listen, .listen_until = 500},
    {.name = "a reply ends the silence: the schedule starts again",
     .pending = Owed{-1000, true}, .until = 20000, .unanswered = true, .goes_on = true,
     .markers = {-8000, -4000, -1000}, .answered_since = true},
};
// clang-format on

class MarkerPolicyTable : public ::testing::TestWithParam<Row> {};

TEST_P(MarkerPolicyTable, SaysWhatComesNext) {
  const Row& row = GetParam();
  MarkerPolicy policy(milliseconds(1000));
  const std::optional<Clock::time_point> silence = at(-60000);
  for (int written : row.markers) policy.written(at(written), silence);
  const auto last_answer = row.answered_since ? std::optional(at(-500)) : silence;

  std::optional<MarkerPolicy::Pending> pending;
  if (row.pending)
    pending = MarkerPolicy::Pending{row.pending->seq, at(row.pending->written), row.pending->own};
  MarkerPolicy::Wait wait;
  if (row.until) wait.until = at(*row.until);
  wait.unanswered = row.unanswered;
  wait.goes_on = row.goes_on;
  wait.waited_out = row.waited_out;

  MarkerPolicy::Next expected{row.step, std::nullopt, false};
  if (row.listen_until) expected.until = at(*row.listen_until);
  expected.stalled = row.stalled;
  EXPECT_EQ(policy.next(at(0), pending, wait, last_answer), expected);
}

INSTANTIATE_TEST_SUITE_P(MarkerPolicy, MarkerPolicyTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

// A wait that may go on through a silence of two minutes, doing what it is told: it writes a
// handful of markers, not one a second.
TEST(MarkerPolicy, ALongSilenceCostsAFewMarkers) {
  MarkerPolicy policy(milliseconds(1000));
  const std::optional<Clock::time_point> silence = at(0);
  MarkerPolicy::Wait wait;
  wait.until = at(120000);
  wait.goes_on = true;
  std::optional<MarkerPolicy::Pending> pending;
  std::vector<int> writes;
  auto now = at(0);
  for (int turn = 0; turn < 1000; ++turn) {
    const auto next = policy.next(now, pending, wait, silence);
    if (next.step == Step::GiveUp) {
      EXPECT_TRUE(next.stalled);
      break;
    }
    if (next.step == Step::Write) {
      writes.push_back(static_cast<int>((now - t0) / milliseconds(1)));
      policy.written(now, silence);
      pending = MarkerPolicy::Pending{writes.size(), now, true};
      continue;
    }
    // Listening: unanswered until its end, or the read's own bound of one second.
    const auto end =
        std::min(next.until.value_or(Clock::time_point::max()), now + milliseconds(1000));
    now = end;
    wait.unanswered = true;
  }
  EXPECT_EQ(writes, (std::vector<int>{0, 1000, 3000, 7000, 15000, 23000, 31000, 39000, 47000, 55000,
                                      63000, 71000, 79000, 87000, 95000, 103000, 111000, 119000}));
}

}  // namespace
}  // namespace vek::msp
