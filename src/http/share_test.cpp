// The share of one connection: requests abandoned before their answer, per connection, its burst
// smaller while the whole server is past its budget; the bound on answers left unread; and which
// connection makes room when the server is full.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/share.hpp"

namespace vek::http {
namespace {

using Time = ClientShare::Time;

Time at(int ms) { return Time{} + std::chrono::hours(1) + std::chrono::milliseconds(ms); }

// Small shares, so that a table shows each rule.
constexpr ShareLimits kLimits{.connection_burst = 4,
                              .connection_rate = 10,
                              .server_burst = 6,
                              .server_rate = 10,
                              .pressed_burst = 2};

struct Abandon {
  int ms;
  int connection;  // whose tally
  bool within = true;
};

TEST(ClientShare, AbandonedRequestsAreBoundPerConnectionAndTighterWhileTheServerIsPressed) {
  struct Case {
    const char* name;
    std::vector<Abandon> events;
  };
  const Case cases[] = {
      {"a connection's burst, then its rate",
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0, false},
        // 100 ms at 10 a second gives one back.
        {100, 0}, {100, 0, false}}},
      {"another connection has a share of its own",
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0, false}, {0, 1}, {0, 1}}},
      {"past the server's budget a connection's burst is the pressed one",
       {{0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 1},  // the server's six are gone
        {0, 2}, {0, 2}, {0, 2, false},                    // a newcomer: two only
        {0, 0, false},                                    // past two already
        {0, 1, false}}},
      {"a connection that abandons little is never refused, pressed or not",
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 2}, {0, 2}, {0, 2, false},
        {500, 3}, {500, 0}, {500, 1}, {1000, 3}, {1000, 2}, {1500, 3}}},
      {"the server's budget refills in time",
       {{0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 2}, {0, 2}, {0, 2, false},
        {700, 2}, {700, 2}, {700, 2}, {700, 2}}},
  };
  for (const Case& c : cases) {
    ClientShare share(kLimits);
    std::vector<ClientShare::Tally> tallies(4);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const Abandon& e = c.events[i];
      EXPECT_EQ(share.abandoned(tallies[e.connection], at(e.ms)), e.within)
          << c.name << ", event " << i;
    }
  }
}

// With the default shares: ten connections resetting ten streams a second each, and a client
// that cancels one request a second on its own connection. None of them is past its share.
TEST(ClientShare, OneClientsResetsNeverCostAnotherConnectionItsShare) {
  ClientShare share;
  std::vector<ClientShare::Tally> attack(10);
  ClientShare::Tally normal;
  for (int ms = 0; ms < 15000; ms += 10) {
    EXPECT_TRUE(share.abandoned(attack[(ms / 10) % 10], at(ms))) << ms;
    if (ms % 1000 == 0) {
      EXPECT_TRUE(share.abandoned(normal, at(ms))) << ms;
    }
  }
  // A flood of resets on reconnecting connections presses the server: each newcomer has the
  // pressed burst only, while the normal client still is within its share.
  int refused = 0;
  for (int n = 0; n < 100; ++n) {
    ClientShare::Tally worker;
    for (int i = 0; i < 50; ++i) refused += share.abandoned(worker, at(20000 + n)) ? 0 : 1;
  }
  EXPECT_GT(refused, 100 * 50 / 2);
  EXPECT_TRUE(share.abandoned(normal, at(20100)));
}

TEST(HeldAnswers, AConnectionHoldsUpToItsBoundAndPastTheTotalOnlyALittle) {
  constexpr HoldLimits limits{.connection = 1000, .total = 5000, .small = 100, .per_answer = 10};
  struct Case {
    std::size_t before, bytes, total;
    bool may;
  };
  const Case cases[] = {
      {0, 10, 10, true},        {990, 10, 1000, true},   {991, 10, 1001, false},
      {0, 50000, 50000, true},  // one answer alone, however large
      {0, 10, 9000, true},      // a reader that reads, whatever others hold
      {90, 10, 5000, true},     {90, 10, 9000, true},    {91, 10, 5001, false},
      {990, 10, 5000, true},    {490, 10, 5001, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_hold(limits, c.before, c.bytes, c.total), c.may)
        << c.before << " + " << c.bytes << ", " << c.total;
  }
}

TEST(MakeRoom, TheConnectionThatHasDoneTheLeastGivesWayThenTheBiggestHolderIdleLong) {
  constexpr std::int64_t kMs = 1'000'000;
  constexpr std::int64_t kNow = 100'000 * kMs;
  auto ago = [](std::int64_t ms) { return kNow - ms * kMs; };
  const Standing busy{.calls = 1, .completed = true, .since = ago(90'000)};
  const Standing busy_new{.calls = 1, .completed = false, .since = ago(90'000)};
  auto holding = [&](int calls, std::int64_t ms) {
    return Standing{.calls = calls, .completed = true, .since = ago(ms)};
  };
  struct Case {
    const char* name;
    std::vector<Standing> open;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"nothing open", {}, std::nullopt},
      {"every one at work recently: none", {holding(1, 10), holding(5, 900)}, std::nullopt},
      {"every one at work, some without an answer for long: the one holding most",
       {holding(1, 10), holding(2, 3000), holding(7, 1500), holding(3, 9000)}, 2},
      {"among holders of as many, the one without an answer longest",
       {holding(2, 3000), holding(2, 9000), holding(2, 5000)}, 1},
      {"idle longest among those never answered",
       {{false, false, ago(3000)}, {false, false, ago(5000)}, {false, false, ago(4000)}}, 1},
      {"never answered before answered, however recent the answer",
       {{false, true, ago(9000)}, {false, false, ago(2000)}, {false, true, ago(8000)}}, 1},
      {"among those answered, the one idle longest",
       {{false, true, ago(3000)}, {false, true, ago(5000)}, {false, true, ago(4000)}}, 1},
      {"calls without an answer for long go before kept clients idle between their calls",
       {{false, true, ago(3000)}, {false, true, ago(5000)}, busy, {false, true, ago(4000)}}, 2},
      {"a keep-alive client between its requests stays beside a silent newcomer",
       {{false, true, ago(100)}, {false, false, ago(50)}}, 1},
      {"a newcomer stays beside a client answered long ago, as one waiting to upload",
       {{false, true, ago(2000)}, {false, false, ago(3)}}, 0},
      {"a connection silent long goes before a newcomer and a recent keep-alive",
       {{false, true, ago(100)}, {false, false, ago(5)}, {false, false, ago(1500)}}, 2},
      {"a connection silent long goes before one holding calls",
       {busy, {false, false, ago(1400)}}, 1},
      {"calls without an answer for long go before a kept client between its calls",
       {{false, true, ago(400)}, busy}, 1},
      {"and before a newcomer whose request is on its way",
       {{false, false, ago(5)}, busy_new}, 1},
      {"a newcomer whose request is on its way stays beside connections opened before it",
       {{.calls = 1, .completed = false, .since = ago(300)}, {false, false, ago(5)},
        {false, true, ago(100)}}, 0},
      {"a newcomer at work stays beside silent newcomers that came before it",
       {{false, false, ago(400)}, {.calls = 1, .completed = false, .since = ago(20)},
        {false, false, ago(10)}, {false, true, ago(100)}}, 0},
      {"among newcomers at work, the one holding the most",
       {{.calls = 1, .completed = false, .since = ago(300)},
        {.calls = 4, .completed = false, .since = ago(20)}}, 1},
      {"a connection that only opened calls goes before a keep-alive between its requests",
       {{false, true, ago(100)}, {.calls = 1, .completed = false, .since = ago(200)}}, 1},
      {"a kept client at work now stays beside a silent newcomer",
       {holding(3, 20), {false, false, ago(5)}}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_make_room(c.open, kNow), c.chosen) << c.name;
  }
}

TEST(MayStart, APressedServerStartsAnUnprovenConnectionsHandlersAFewAtATime) {
  struct Case {
    bool pressed;
    int at_work;
    long answered, abandoned;
    bool may;
  };
  const Case cases[] = {
      {false, 99, 0, 50, true},  // not pressed: no bound
      {true, 0, 0, 0, true},     {true, kUnprovenAtWork - 1, 0, 0, true},
      {true, kUnprovenAtWork, 0, 0, false},
      {true, kUnprovenAtWork, 0, 10, false},
      {true, 10, 20, 5, true},   // a record of answers taken beyond those abandoned
      {true, 15, 20, 5, false},
      {true, kUnprovenAtWork, kUnprovenAtWork + 1, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_start(c.pressed, c.at_work, c.answered, c.abandoned), c.may)
        << c.pressed << " " << c.at_work << " " << c.answered << " " << c.abandoned;
  }
}

}  // namespace
}  // namespace vek::http
