#include "rpc/call_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/testing/eventually.hpp"

namespace vek::rpc {
namespace {

using namespace std::chrono_literals;

// A call as the budget sees it, recording what it was told.
class Fake final : public CallBudget::Member {
 public:
  explicit Fake(std::string name, std::vector<std::string>* order = nullptr, std::mutex* m = nullptr)
      : name_(std::move(name)), order_(order), order_mutex_(m) {}

  void may_read() noexcept override {
    reads_.fetch_add(1);
    if (order_) {
      std::lock_guard lock(*order_mutex_);
      order_->push_back(name_);
    }
  }
  void give_up(CallStatus why) noexcept override {
    std::lock_guard lock(mutex_);
    given_up_ = std::move(why);
  }
  void keep() noexcept override { refs_.fetch_add(1); }
  void let_go() noexcept override { refs_.fetch_sub(1); }

  bool reading() const { return reads_.load() > 0; }
  int reads() const { return reads_.load(); }
  std::optional<CallStatus> given_up() const {
    std::lock_guard lock(mutex_);
    return given_up_;
  }
  int refs() const { return refs_.load(); }

 private:
  std::string name_;
  std::vector<std::string>* order_;
  std::mutex* order_mutex_;
  std::atomic<int> reads_{0};
  std::atomic<int> refs_{0};
  mutable std::mutex mutex_;
  std::optional<CallStatus> given_up_;
};

BudgetLimits limits(std::size_t calls, std::size_t readers, std::size_t per_connection) {
  BudgetLimits l;
  l.calls = calls;
  l.readers = readers;
  l.readers_per_connection = per_connection;
  l.request_time = 1h;
  l.reader_time = 1h;
  l.idle_time = 1h;
  return l;
}

// Calls beyond the bound wait in line; each connection may always have one call waiting, and
// behind those a full line makes room by refusing the newest call of the longest line when
// that is another connection's and longer than the newcomer's would be.
TEST(CallBudget, LetsInUpToItsBoundAndLinesUpTheRest) {
  BudgetLimits l = limits(10, 10, 10);
  l.calls = 2;
  l.waiting = 2;
  CallBudget budget(l);
  Fake a("a"), b("b"), c1("c1"), c2("c2"), c3("c3"), c4("c4"), d1("d1"), d2("d2"), e("e");
  EXPECT_TRUE(budget.join(&a, "A"));
  EXPECT_TRUE(budget.join(&b, "B"));
  for (Fake* f : {&c1, &c2, &c3}) EXPECT_TRUE(budget.join(f, "C"));  // two behind C's first
  EXPECT_TRUE(a.reading() && b.reading());
  EXPECT_FALSE(c1.reading() || c2.reading());
  budget.read_done(&a);  // its request is whole, but it still runs: no one else is let in
  EXPECT_FALSE(c1.reading());

  EXPECT_TRUE(budget.join(&d1, "D"));  // a connection's first call always waits
  EXPECT_FALSE(d1.given_up().has_value() || c3.given_up().has_value());
  EXPECT_TRUE(budget.join(&d2, "D"));  // takes the place of C's newest
  ASSERT_TRUE(c3.given_up().has_value());
  EXPECT_EQ(c3.given_up()->code, Code::ResourceExhausted);
  EXPECT_EQ(c3.given_up()->message, "too many calls in progress");
  EXPECT_EQ(c3.refs(), 0);
  EXPECT_FALSE(budget.join(&c4, "C"));  // C's line would be the longest: its newcomer goes
  EXPECT_TRUE(budget.join(&e, "E"));
  EXPECT_EQ(budget.figures().waiting, 5U);

  budget.leave(&a);
  EXPECT_TRUE(c1.reading());
  budget.leave(&b);
  EXPECT_TRUE(d1.reading());
  EXPECT_FALSE(c1.given_up().has_value() || d2.given_up().has_value() || e.given_up().has_value());
  for (Fake* m : {&c1, &c2, &c3, &d1, &d2, &e}) budget.leave(m);
  EXPECT_EQ(budget.figures().open, 0U);
}

// A call that has been answered makes room at once, though its answer may take long to go
// out to a client that does not read it.
TEST(CallBudget, AnAnsweredCallMakesRoomBeforeItEnds) {
  BudgetLimits l = limits(10, 10, 10);
  l.calls = 1;
  CallBudget budget(l);
  Fake a("a"), b("b"), c("c");
  ASSERT_TRUE(budget.join(&a, "A"));
  ASSERT_TRUE(budget.join(&b, "B"));
  budget.read_done(&a);
  EXPECT_FALSE(b.reading());
  budget.answered(&a);
  EXPECT_TRUE(b.reading());
  budget.answered(&b);  // answered while still reading (a refusal, say)
  EXPECT_EQ(budget.figures().reading, 0U);
  ASSERT_TRUE(budget.join(&c, "C"));
  EXPECT_TRUE(c.reading());
  for (Fake* m : {&a, &b, &c}) budget.leave(m);
  EXPECT_EQ(budget.figures().open, 0U);
}

// However full the line, a connection's last waiting call is never the one refused, and how
// often a connection was refused before counts for nothing: only the lines as they are.
TEST(CallBudget, ALastWaitingCallIsNeverRefused) {
  BudgetLimits l = limits(10, 10, 10);
  l.calls = 1;
  l.waiting = 1;
  CallBudget budget(l);
  std::vector<std::unique_ptr<Fake>> firsts;
  Fake x("x"), a2("a2"), a3("a3"), b2("b2"), b3("b3");
  ASSERT_TRUE(budget.join(&x, "X"));
  for (int i = 0; i < 20; ++i) {
    firsts.push_back(std::make_unique<Fake>("first"));
    EXPECT_TRUE(budget.join(firsts.back().get(), i == 0 ? "A" : i == 1 ? "B" : std::to_string(i)));
  }
  EXPECT_TRUE(budget.join(&a2, "A"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(budget.join(&a3, "A"));  // A's own line is the longest
  EXPECT_FALSE(budget.join(&b2, "B"));  // B's would be as long as A's
  for (auto& f : firsts) EXPECT_FALSE(f->given_up().has_value());
  EXPECT_FALSE(a2.given_up().has_value());
  budget.leave(&x);  // A's first reads: the line has room again
  EXPECT_TRUE(firsts[0]->reading());
  EXPECT_TRUE(budget.join(&b3, "B"));
  for (auto& f : firsts) budget.leave(f.get());
  budget.leave(&a2);
  budget.leave(&b3);
  EXPECT_EQ(budget.figures().open, 0U);
  EXPECT_EQ(budget.figures().waiting, 0U);
}

// Reader places go to waiting calls one connection after another, never more than a
// connection's share to one connection while another's calls wait, and each place freed goes
// on at once.
TEST(CallBudget, ReadersTakeTurnsByConnection) {
  std::vector<std::string> order;
  std::mutex order_mutex;
  CallBudget budget(limits(100, 2, 1));
  std::vector<std::unique_ptr<Fake>> calls;
  auto add = [&](const std::string& name, const std::string& connection) {
    calls.push_back(std::make_unique<Fake>(name, &order, &order_mutex));
    EXPECT_TRUE(budget.join(calls.back().get(), connection));
    return calls.back().get();
  };
  Fake* a1 = add("a1", "A");
  Fake* a2 = add("a2", "A");  // A is alone: it takes both places
  Fake* a3 = add("a3", "A");
  Fake* b1 = add("b1", "B");
  Fake* c1 = add("c1", "C");
  EXPECT_TRUE(a1->reading() && a2->reading());
  EXPECT_FALSE(a3->reading() || b1->reading() || c1->reading());
  EXPECT_EQ(budget.figures().reading, 2U);
  EXPECT_EQ(budget.figures().waiting, 3U);

  budget.read_done(a1);  // A is at its share now that others wait: B's turn
  EXPECT_TRUE(b1->reading());
  EXPECT_FALSE(a3->reading());
  budget.read_done(b1);
  EXPECT_TRUE(c1->reading());
  EXPECT_FALSE(a3->reading());
  budget.leave(a2);  // leaving frees the place as its end of reading would
  EXPECT_TRUE(a3->reading());
  budget.read_done(a3);
  budget.read_done(a3);  // a second end changes nothing
  EXPECT_EQ(budget.figures().reading, 1U);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3"}));
  for (auto& call : calls) {
    EXPECT_EQ(call->reads(), 1);
    budget.leave(call.get());
  }
  EXPECT_EQ(budget.figures().open, 0U);
}

// A connection alone with calls waiting takes every reader place; once another connection's
// calls wait, places go to them as they free, and the first connection is back to its share.
TEST(CallBudget, AConnectionAloneTakesEveryReaderPlace) {
  CallBudget budget(limits(100, 4, 1));
  std::vector<std::unique_ptr<Fake>> a;
  for (int i = 0; i < 8; ++i) {
    a.push_back(std::make_unique<Fake>("a"));
    ASSERT_TRUE(budget.join(a.back().get(), "A"));
  }
  auto reading = [&] {
    int n = 0;
    for (auto& f : a) n += f->reading() ? 1 : 0;
    return n;
  };
  EXPECT_EQ(reading(), 4);
  Fake b1("b1"), b2("b2");
  ASSERT_TRUE(budget.join(&b1, "B"));
  ASSERT_TRUE(budget.join(&b2, "B"));
  EXPECT_FALSE(b1.reading());
  budget.read_done(a[0].get());  // goes to B, whose calls wait
  EXPECT_TRUE(b1.reading());
  budget.read_done(a[1].get());  // both are at their share while the other waits: it stays free
  EXPECT_EQ(budget.figures().reading, 3U);
  budget.read_done(a[2].get());
  budget.read_done(a[3].get());  // A is below its share again
  EXPECT_TRUE(a[4]->reading());
  EXPECT_EQ(budget.figures().reading, 2U);
  budget.read_done(&b1);  // B's next, then A alone again: it grows
  EXPECT_TRUE(b2.reading());
  EXPECT_EQ(budget.figures().reading, 4U);
  for (auto& f : a) budget.leave(f.get());
  budget.leave(&b1);
  budget.leave(&b2);
  EXPECT_EQ(budget.figures().open, 0U);
}

TEST(CallBudget, AWithdrawnCallIsNeverToldToRead) {
  CallBudget budget(limits(100, 1, 1));
  Fake a("a"), b("b"), c("c");
  ASSERT_TRUE(budget.join(&a, "A"));
  ASSERT_TRUE(budget.join(&b, "B"));
  ASSERT_TRUE(budget.join(&c, "C"));
  EXPECT_FALSE(budget.withdraw(&a));  // reading, not waiting
  EXPECT_TRUE(budget.withdraw(&b));
  EXPECT_FALSE(budget.withdraw(&b));
  budget.read_done(&a);
  EXPECT_EQ(b.reads(), 0);
  EXPECT_TRUE(c.reading());
  for (Fake* f : {&a, &b, &c}) budget.leave(f);
  EXPECT_EQ(budget.figures().open, 0U);
}

// A request not whole within its time is given up, reading or still waiting, and its place
// goes on; one that became whole in time is not.
TEST(CallBudget, GivesUpRequestsPastTheirTime) {
  BudgetLimits l = limits(100, 1, 1);
  l.request_time = 200ms;
  CallBudget budget(l);
  Fake whole("whole"), reading("reading"), waiting("waiting");
  ASSERT_TRUE(budget.join(&whole, "W"));
  budget.read_done(&whole);
  ASSERT_TRUE(budget.join(&reading, "R"));
  ASSERT_TRUE(budget.join(&waiting, "X"));
  ASSERT_TRUE(reading.reading());
  ASSERT_FALSE(waiting.reading());

  ASSERT_TRUE(vek::testing::eventually([&] { return waiting.given_up().has_value(); }));
  ASSERT_TRUE(vek::testing::eventually([&] { return reading.given_up().has_value(); }));
  for (Fake* f : {&reading, &waiting}) {
    EXPECT_EQ(f->given_up()->code, Code::DeadlineExceeded);
    EXPECT_EQ(f->given_up()->message, "request not complete within 200 ms");
  }
  EXPECT_FALSE(whole.given_up().has_value());
  EXPECT_EQ(budget.figures().reading + budget.figures().waiting, 0U);
  for (Fake* f : {&whole, &reading, &waiting}) budget.leave(f);
  EXPECT_TRUE(vek::testing::eventually([&] { return reading.refs() == 0 && waiting.refs() == 0; }));
}

// The budget keeps its record of a call in the call: a call withdrawn from the middle of the
// line, or one that left, is out of the timer's sight, and one that left can join again.
TEST(CallBudget, OnlyCallsStillWaitingOrReadingAreGivenUp) {
  BudgetLimits l = limits(100, 1, 1);
  l.request_time = 200ms;
  CallBudget budget(l);
  Fake a("a"), b("b"), c("c"), d("d");
  ASSERT_TRUE(budget.join(&a, "A"));
  for (auto [f, key] : {std::pair{&b, "B"}, std::pair{&c, "C"}, std::pair{&d, "D"}}) {
    ASSERT_TRUE(budget.join(f, key));
  }
  ASSERT_TRUE(budget.withdraw(&c));
  budget.leave(&c);
  budget.read_done(&a);
  budget.leave(&a);
  ASSERT_TRUE(budget.join(&a, "A"));

  for (Fake* f : {&a, &b, &d}) {
    ASSERT_TRUE(vek::testing::eventually([f] { return f->given_up().has_value(); })) << f;
    EXPECT_EQ(f->given_up()->code, Code::DeadlineExceeded);
  }
  EXPECT_FALSE(c.given_up().has_value());
  EXPECT_EQ(budget.figures().reading + budget.figures().waiting, 0U);
  for (Fake* f : {&a, &b, &d}) budget.leave(f);
  EXPECT_EQ(budget.figures().open, 0U);
}

// A reader that holds its place past its time while another call waits gives way.
TEST(CallBudget, ASlowReaderGivesWayToAWaitingCall) {
  BudgetLimits l = limits(100, 1, 1);
  l.reader_time = 100ms;
  CallBudget budget(l);
  Fake slow("slow"), next("next"), third("third");
  ASSERT_TRUE(budget.join(&slow, "S"));
  ASSERT_TRUE(budget.join(&next, "N"));
  ASSERT_TRUE(vek::testing::eventually([&] { return next.reading(); }));
  ASSERT_TRUE(slow.given_up().has_value());
  EXPECT_EQ(slow.given_up()->code, Code::ResourceExhausted);
  EXPECT_EQ(slow.given_up()->message, "request too slow while other calls wait");

  // The next one in turn is no more patient with the one after it.
  ASSERT_TRUE(budget.join(&third, "T"));
  ASSERT_TRUE(vek::testing::eventually([&] { return third.reading(); }));
  EXPECT_EQ(next.given_up()->code, Code::ResourceExhausted);
  for (Fake* f : {&slow, &next, &third}) budget.leave(f);
}

// Calls waiting behind their own connection's readers take no reader's place: a client sending
// many large requests at once is not made to lose them one after another.
TEST(CallBudget, ASlowReaderKeepsItsPlaceFromItsOwnConnectionsCalls) {
  BudgetLimits l = limits(100, 1, 1);
  l.reader_time = 50ms;
  l.request_time = 10s;
  CallBudget budget(l);
  Fake slow("slow"), same("same"), other("other");
  ASSERT_TRUE(budget.join(&slow, "S"));
  ASSERT_TRUE(budget.join(&same, "S"));
  // Past the reader's time, many times over: the timer looks every 12 ms.
  ASSERT_FALSE(vek::testing::eventually([&] { return slow.given_up().has_value(); }, 400ms));
  EXPECT_FALSE(same.reading());

  // Another connection's call is what it gives way to; then that one reads.
  ASSERT_TRUE(budget.join(&other, "O"));
  ASSERT_TRUE(vek::testing::eventually([&] { return other.reading(); }));
  EXPECT_EQ(slow.given_up()->code, Code::ResourceExhausted);
  for (Fake* f : {&slow, &same, &other}) budget.leave(f);
}

// A connection's share of the reader places, and when a reader gives way to a waiting call of
// another connection.
TEST(BudgetRules, ShareAndGivingWay) {
  BudgetLimits l = limits(100, 12, 4);
  l.reader_time = 1000ms;
  l.idle_time = 200ms;
  EXPECT_EQ(BudgetRules::share(l, true), 4U);
  EXPECT_EQ(BudgetRules::share(l, false), 12U);

  using S = Standing;
  struct Case {
    S reader;
    bool began;
    int read_for_ms;
    S waiter;
    bool gives_way;
  };
  const Case cases[] = {
      // Past reader_time, any reader gives way to anyone.
      {S::Proven, true, 1000, S::Idle, true},
      {S::Proven, false, 1000, S::Proven, true},
      {S::New, true, 1000, S::Idle, true},
      // Before it, only one with no message yet, of a connection not proven, after idle_time,
      // to a waiter standing no worse.
      {S::New, false, 200, S::New, true},
      {S::New, false, 200, S::Proven, true},
      {S::Idle, false, 200, S::Idle, true},
      {S::Idle, false, 200, S::New, true},
      {S::New, false, 199, S::Proven, false},
      {S::New, false, 200, S::Idle, false},
      {S::New, true, 999, S::Proven, false},
      {S::Proven, false, 999, S::Proven, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BudgetRules::gives_way(l, c.reader, c.began, std::chrono::milliseconds(c.read_for_ms),
                                     c.waiter),
              c.gives_way)
        << static_cast<int>(c.reader) << " " << c.began << " " << c.read_for_ms << " "
        << static_cast<int>(c.waiter);
  }
}

// A reader whose request does not come gives way soon to a connection that has sent one, and
// its connection then stands behind every other: new connections' calls go first.
TEST(CallBudget, AnIdleReaderGivesWayAndItsConnectionFallsBehind) {
  BudgetLimits l = limits(100, 1, 1);
  l.idle_time = 50ms;
  CallBudget budget(l);
  Fake p1("p1"), p2("p2"), p3("p3"), i1("i1"), i2("i2"), n1("n1"), n2("n2");
  ASSERT_TRUE(budget.join(&p1, "P"));
  budget.began(&p1);
  budget.read_done(&p1);  // P is proven
  ASSERT_TRUE(budget.join(&i1, "I"));
  ASSERT_TRUE(i1.reading());
  ASSERT_TRUE(budget.join(&p2, "P"));
  ASSERT_TRUE(vek::testing::eventually([&] { return p2.reading(); }));
  ASSERT_TRUE(i1.given_up().has_value());
  EXPECT_EQ(i1.given_up()->message, "request too slow while other calls wait");

  ASSERT_TRUE(budget.join(&i2, "I"));  // in line before n1, but I stands behind
  ASSERT_TRUE(budget.join(&n1, "N"));
  ASSERT_TRUE(budget.join(&p3, "P"));
  budget.read_done(&p2);
  EXPECT_TRUE(p3.reading());  // proven first
  budget.read_done(&p3);
  EXPECT_TRUE(n1.reading());  // then new
  EXPECT_FALSE(i2.reading());
  budget.began(&n1);
  budget.read_done(&n1);
  EXPECT_TRUE(i2.reading());
  budget.began(&i2);  // a request came: I is proven again, its reader no longer idle
  ASSERT_TRUE(budget.join(&n2, "N"));
  EXPECT_FALSE(vek::testing::eventually([&] { return i2.given_up().has_value(); }, 300ms));
  for (Fake* f : {&p1, &p2, &p3, &i1, &i2, &n1, &n2}) budget.leave(f);
  EXPECT_EQ(budget.figures().open, 0U);
}

// A client that calls one call after another has none open between them: its connection's
// standing is remembered, up to a bound, the longest unseen forgotten first.
TEST(CallBudget, AStandingOutlivesTheConnectionsCalls) {
  BudgetLimits l = limits(100, 1, 1);
  l.remembered = 1;
  CallBudget budget(l);
  auto proven = [&](const std::string& key) {
    Fake f("f");
    ASSERT_TRUE(budget.join(&f, key));
    budget.began(&f);
    budget.read_done(&f);
    budget.leave(&f);
  };
  proven("P");
  Fake n1("n1"), x1("x1"), p1("p1"), q1("q1"), x2("x2");
  ASSERT_TRUE(budget.join(&n1, "N"));
  ASSERT_TRUE(budget.join(&x1, "X"));  // new, in line first
  ASSERT_TRUE(budget.join(&p1, "P"));  // proven, though it had no call open
  budget.read_done(&n1);
  EXPECT_TRUE(p1.reading());
  EXPECT_FALSE(x1.reading());
  budget.read_done(&p1);
  EXPECT_TRUE(x1.reading());
  budget.leave(&p1);

  proven("Q");  // beyond the bound: P, seen longest ago, is forgotten
  ASSERT_TRUE(budget.join(&x2, "X"));
  ASSERT_TRUE(budget.join(&p1, "P"));
  ASSERT_TRUE(budget.join(&q1, "Q"));
  budget.read_done(&x1);
  EXPECT_TRUE(q1.reading());
  budget.read_done(&q1);
  EXPECT_TRUE(x2.reading());  // X, then P: both new, in turn
  for (Fake* f : {&n1, &x1, &p1, &q1, &x2}) budget.leave(f);
  EXPECT_EQ(budget.figures().open, 0U);
}

}  // namespace
}  // namespace vek::rpc
