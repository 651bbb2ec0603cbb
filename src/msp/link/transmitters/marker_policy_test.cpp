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
  int silent_since = -60000;      // the last answer before them (0: none ever)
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
    {.name = "another's marker past its bound in the first 10 s of silence: a fresh one at once",
     .pending = Owed{-1000, false}, .markers = {-3000, -2000, -1000}, .silent_since = -5000},
    {.name = "another's marker listened for in vain: a fresh one when the gap has passed",
     .pending = Owed{-1000, false}, .waited_out = 1, .markers = {-1000}, .silent_since = -5000},
    {.name = "after 10 s of silence the gap is 2 s: until then the outstanding one is listened for",
     .pending = Owed{-1500, false}, .markers = {-1500}, .silent_since = -12000,
     .step = Step::Listen},
    {.name = "after 20 s it is 4 s, its cap",
     .pending = Owed{-3900, false}, .markers = {-3900}, .step = Step::Listen},
    {.name = "listened for until the wait's end when it gives one",
     .pending = Owed{-3000, false}, .until = 200, .markers = {-3000}, .step = Step::Listen,
     .listen_until = 200},
    {.name = "the gap passed: a fresh one",
     .pending = Owed{-4000, false}, .markers = {-4000}},
    {.name = "listened for in vain before the gap passed: stalled",
     .pending = Owed{-2000, false}, .waited_out = 1, .markers = {-2000}, .step = Step::GiveUp,
     .stalled = true},
    {.name = "nothing outstanding that would do: a fresh one at once, whatever the gap",
     .markers = {-2000}},
    {.name = "a marker never answered on any connection counts its silence from the first",
     .pending = Owed{-1500, false}, .markers = {-13000, -1500}, .silent_since = 0,
     .step = Step::Listen},
    {.name = "a wait that goes on writes its next marker once the gap has passed",
     .pending = Owed{-1000, true}, .until = 20000, .unanswered = true, .goes_on = true,
     .markers = {-1000}, .silent_since = -5000},
    {.name = "and listens until then",
     .pending = Owed{-1000, true}, .until = 20000, .unanswered = true, .goes_on = true,
     .markers = {-3000, -1000}, .step = Step::Listen, .listen_until = 3000},
    {.name = "the gap grows with the silence",
     .pending = Owed{-1000, true}, .until = 20000, .unanswered = true, .goes_on = true,
     .markers = {-1000}, .silent_since = -15000, .step = Step::Listen, .listen_until = 1000},
    {.name = "listening ends at the wait's end when sooner",
     .pending = Owed{-1000, true}, .until = 500, .unanswered = true, .goes_on = true,
     .markers = {-3000, -1000}, .step = Step::Listen, .listen_until = 500},
    {.name = "a reply ends the silence: the schedule starts again",
     .pending = Owed{-1000, true}, .until = 20000, .unanswered = true, .goes_on = true,
     .markers = {-8000, -4000, -1000}, .answered_since = true},
    {.name = "also for another's marker",
     .pending = Owed{-1000, false}, .markers = {-5000, -1000}, .answered_since = true},
};
// clang-format on

class MarkerPolicyTable : public ::testing::TestWithParam<Row> {};

TEST_P(MarkerPolicyTable, SaysWhatComesNext) {
  const Row& row = GetParam();
  MarkerPolicy policy(milliseconds(1000));
  const std::optional<Clock::time_point> silence =
      row.silent_since == 0 ? std::nullopt : std::optional(at(row.silent_since));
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

// Silences walked through by waits doing what they are told, every marker left unanswered: the
// times (ms) at which markers were written.
struct Walk {
  std::vector<int> writes;
  int longest_call = 0;  // ms from a call's start to its end
};

// One wait that may go on to the silence's end.
Walk one_wait_through(int silence_ms) {
  MarkerPolicy policy(milliseconds(1000));
  const std::optional<Clock::time_point> silence = at(0);
  MarkerPolicy::Wait wait;
  wait.until = at(silence_ms);
  wait.goes_on = true;
  std::optional<MarkerPolicy::Pending> pending;
  Walk walk;
  auto now = at(0);
  for (int turn = 0; turn < 1000; ++turn) {
    const auto next = policy.next(now, pending, wait, silence);
    if (next.step == Step::GiveUp) {
      EXPECT_TRUE(next.stalled);
      break;
    }
    if (next.step == Step::Write) {
      walk.writes.push_back(static_cast<int>((now - t0) / milliseconds(1)));
      policy.written(now, silence);
      pending = MarkerPolicy::Pending{walk.writes.size(), now, true};
      continue;
    }
    // Listening: unanswered until its end, or the read's own bound of one second.
    now = std::min(next.until.value_or(Clock::time_point::max()), now + milliseconds(1000));
    wait.unanswered = true;
  }
  return walk;
}

// Callers one after another, each a wait of its own without an end of its own: each listens
// for one bound at most, as a read does.
Walk callers_through(int silence_ms) {
  MarkerPolicy policy(milliseconds(1000));
  const std::optional<Clock::time_point> silence = at(0);
  std::optional<MarkerPolicy::Pending> newest;
  Walk walk;
  auto now = at(0);
  while (now < at(silence_ms)) {
    const auto began = now;
    MarkerPolicy::Wait wait;
    std::optional<MarkerPolicy::Pending> pending = newest;
    if (pending) pending->own = false;  // another wait's
    for (int turn = 0; turn < 64; ++turn) {
      const auto next = policy.next(now, pending, wait, silence);
      if (next.step == Step::GiveUp) {
        EXPECT_TRUE(next.stalled);
        break;
      }
      if (next.step == Step::Write) {
        walk.writes.push_back(static_cast<int>((now - t0) / milliseconds(1)));
        policy.written(now, silence);
        newest = pending = MarkerPolicy::Pending{walk.writes.size(), now, true};
        continue;
      }
      now = std::min(next.until.value_or(Clock::time_point::max()), now + milliseconds(1000));
      if (pending->own) {
        wait.unanswered = true;
      } else {
        wait.waited_out = pending->seq;
      }
    }
    walk.longest_call =
        std::max(walk.longest_call, static_cast<int>((now - began) / milliseconds(1)));
  }
  return walk;
}

// A fresh marker goes once a bound for the first 10 s of a silence, so a flight controller that
// resumes within it is heard within one bound; after that the gap grows to 4 s, so two
// minutes of silence leave it some 40 markers to answer, whoever waits.
TEST(MarkerPolicy, ALongSilenceCostsAFewMarkers) {
  const std::vector<int> first_ten_seconds{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000};
  struct Case {
    const char* who;
    Walk walk;
  };
  for (const Case& c : {Case{"one wait", one_wait_through(120000)},
                        Case{"callers", callers_through(120000)}}) {
    SCOPED_TRACE(c.who);
    ASSERT_GE(c.walk.writes.size(), first_ten_seconds.size());
    EXPECT_EQ(std::vector<int>(c.walk.writes.begin(), c.walk.writes.begin() + 10),
              first_ten_seconds);
    EXPECT_LE(c.walk.writes.size(), 41u);
    for (std::size_t i = 1; i < c.walk.writes.size(); ++i) {
      EXPECT_LE(c.walk.writes[i] - c.walk.writes[i - 1], 4000 + 10) << "marker " << i;
    }
  }
  // No caller is held longer than before: a bound listening for what is outstanding, and one
  // for a fresh marker of its own when the gap passed meanwhile.
  EXPECT_LE(callers_through(120000).longest_call, 2000);
}

}  // namespace
}  // namespace vek::msp
