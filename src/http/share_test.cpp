// The client share: requests abandoned before their answer, per connection and per host across
// reconnects, the hold on a host past its share, and the bound on answers left unread.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/share.hpp"

namespace vek::http {
namespace {

using Time = ClientShare::Time;
using Kind = ClientShare::Admission::Kind;

Time at(int ms) { return Time{} + std::chrono::hours(1) + std::chrono::milliseconds(ms); }

// Small shares, so that a table shows each rule.
constexpr ShareLimits kLimits{.connection_burst = 3,
                              .connection_rate = 10,
                              .host_burst = 5,
                              .host_rate = 10,
                              .hold = std::chrono::milliseconds(1000),
                              .waiting = 2,
                              .hosts = 3};

enum class Do { Abandon, Admit, Waited };

struct Event {
  int ms;
  Do what;
  const char* host;
  int connection;        // for Abandon: which connection's tally
  bool within = true;    // Abandon: still within its share
  Kind admission = Kind::Now;
  int start_ms = 0;      // Admit with Wait: when it may be served
};

void play(const std::vector<Event>& events, const char* name) {
  ClientShare share(kLimits);
  std::vector<ClientShare::Tally> tallies(4);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    SCOPED_TRACE(std::string(name) + ", event " + std::to_string(i));
    switch (e.what) {
      case Do::Abandon:
        EXPECT_EQ(share.abandoned(e.host, tallies[e.connection], at(e.ms)), e.within);
        break;
      case Do::Admit: {
        auto admission = share.admit(e.host, at(e.ms));
        EXPECT_EQ(admission.kind, e.admission);
        if (e.admission == Kind::Wait) {
          EXPECT_EQ(admission.start, at(e.start_ms));
        }
        break;
      }
      case Do::Waited:
        share.waited(e.host);
        break;
    }
  }
}

TEST(ClientShare, AbandonedRequestsAreBoundPerConnectionAndPerHostAcrossReconnects) {
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"a connection's burst, then its rate",
       {{0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0},
        {0, Do::Abandon, "a", 0, false},
        // 100 ms at 10 a second gives one back.
        {100, Do::Abandon, "a", 0}, {100, Do::Abandon, "a", 0, false}}},
      {"reconnecting does not renew the host's share",
       {{0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0},
        {0, Do::Abandon, "a", 1}, {0, Do::Abandon, "a", 1},
        {0, Do::Abandon, "a", 1, false},  // host's five are gone
        {0, Do::Abandon, "a", 2, false}}},
      {"hosts have shares of their own",
       {{0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0},
        {0, Do::Abandon, "a", 1}, {0, Do::Abandon, "a", 1}, {0, Do::Abandon, "a", 1, false},
        {0, Do::Abandon, "b", 2}, {0, Do::Admit, "b", 0}}},
      {"the share refills in time",
       {{0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0},
        {0, Do::Abandon, "a", 1}, {0, Do::Abandon, "a", 1},
        {500, Do::Abandon, "a", 2}, {500, Do::Abandon, "a", 2}, {500, Do::Abandon, "a", 2},
        {500, Do::Abandon, "a", 3}, {500, Do::Abandon, "a", 3}}},
  };
  for (const Case& c : cases) play(c.events, c.name);
}

TEST(ClientShare, AHostPastItsShareHasItsNewConnectionsWaitThenRefused) {
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"not held: served at once",
       {{0, Do::Admit, "a", 0}, {0, Do::Abandon, "a", 0}, {1, Do::Admit, "a", 0}}},
      {"held for a while from the abandon past its share",
       {{0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0},
        {10, Do::Abandon, "a", 0, false},
        {20, Do::Admit, "a", 0, true, Kind::Wait, 1010},
        {30, Do::Admit, "b", 0},  // another host is not held
        {1010, Do::Admit, "a", 0}}},
      {"each abandon past the share holds it anew",
       {{0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0},
        {0, Do::Abandon, "a", 0, false}, {50, Do::Abandon, "a", 0, false},
        {60, Do::Admit, "a", 0, true, Kind::Wait, 1050}}},
      {"too many waiting: refused, until one is served",
       {{0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0}, {0, Do::Abandon, "a", 0},
        {0, Do::Abandon, "a", 0, false},
        {1, Do::Admit, "a", 0, true, Kind::Wait, 1000},
        {2, Do::Admit, "a", 0, true, Kind::Wait, 1000},
        {3, Do::Admit, "a", 0, true, Kind::Refuse},
        {4, Do::Waited, "a", 0},
        {5, Do::Admit, "a", 0, true, Kind::Wait, 1000}}},
  };
  for (const Case& c : cases) play(c.events, c.name);
}

TEST(ClientShare, TheRecordOfHostsStaysBounded) {
  ClientShare share(kLimits);
  ClientShare::Tally tally;
  // Hosts with nothing to remember are forgotten to make room.
  for (int i = 0; i < 10; ++i) share.abandoned("h" + std::to_string(i), tally, at(i * 1000));
  EXPECT_LE(share.hosts(), kLimits.hosts);
  // A held host is kept while idle ones go.
  ClientShare::Tally held;
  for (int i = 0; i < 4; ++i) share.abandoned("held", held, at(20000));
  EXPECT_EQ(share.held_until("held"), at(21000));
  share.abandoned("x", tally, at(20500));
  share.abandoned("y", tally, at(20500));
  EXPECT_EQ(share.held_until("held"), at(21000));
  EXPECT_LE(share.hosts(), kLimits.hosts);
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

}  // namespace
}  // namespace vek::http
