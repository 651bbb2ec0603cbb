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
  return l;
}

// Calls beyond the bound wait in line; a full line makes room by refusing the newest call of
// the connection with the most refused, then the most waiting, when it ranks above the
// newcomer's own.
TEST(CallBudget, LetsInUpToItsBoundAndLinesUpTheRest) {
  BudgetLimits l = limits(10, 10, 10);
  l.calls = 2;
  l.waiting = 2;
  CallBudget budget(l);
  Fake a("a"), b("b"), c("c"), d("d"), e("e"), f("f");
  EXPECT_TRUE(budget.join(&a, "A"));
  EXPECT_TRUE(budget.join(&b, "B"));
  EXPECT_TRUE(budget.join(&c, "C"));
  EXPECT_TRUE(budget.join(&d, "C"));
  EXPECT_TRUE(a.reading() && b.reading());
  EXPECT_FALSE(c.reading() || d.reading());
  budget.read_done(&a);  // its request is whole, but it still runs: no one else is let in
  EXPECT_FALSE(c.reading());

  EXPECT_TRUE(budget.join(&e, "D"));  // takes the place of C's newest
  ASSERT_TRUE(d.given_up().has_value());
  EXPECT_EQ(d.given_up()->code, Code::ResourceExhausted);
  EXPECT_EQ(d.given_up()->message, "too many calls in progress");
  EXPECT_EQ(d.refs(), 0);
  EXPECT_FALSE(budget.join(&f, "C"));  // C ranks first: its own call goes
  EXPECT_EQ(budget.figures().waiting, 2U);

  budget.leave(&a);
  EXPECT_TRUE(c.reading());
  budget.leave(&b);
  EXPECT_TRUE(e.reading());
  EXPECT_FALSE(c.given_up().has_value() || e.given_up().has_value());
  for (Fake* m : {&c, &d, &e}) budget.leave(m);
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

// A connection whose calls were refused for want of room is the first to lose its places in
// a full line, however short its line is.
TEST(CallBudget, AFloodingConnectionLosesItsPlacesFirst) {
  BudgetLimits l = limits(10, 10, 10);
  l.calls = 1;
  l.waiting = 2;
  CallBudget budget(l);
  Fake x("x"), a1("a1"), a2("a2"), a3("a3"), a4("a4"), b1("b1"), b2("b2");
  ASSERT_TRUE(budget.join(&x, "X"));
  ASSERT_TRUE(budget.join(&a1, "A"));
  ASSERT_TRUE(budget.join(&a2, "A"));
  EXPECT_FALSE(budget.join(&a3, "A"));
  EXPECT_TRUE(budget.join(&b1, "B"));
  EXPECT_TRUE(a2.given_up().has_value());
  EXPECT_TRUE(budget.join(&b2, "B"));  // B's line is longer now, but A has had more refused
  EXPECT_TRUE(a1.given_up().has_value());
  EXPECT_FALSE(budget.join(&a4, "A"));
  EXPECT_FALSE(b1.given_up().has_value() || b2.given_up().has_value());
  budget.leave(&x);
  EXPECT_TRUE(b1.reading());
  for (Fake* m : {&a1, &a2, &b1, &b2}) budget.leave(m);
  EXPECT_EQ(budget.figures().open, 0U);
}

// Reader places go to waiting calls one connection after another, never more than a
// connection's share to one connection, and each place freed goes on at once.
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
  Fake* a2 = add("a2", "A");  // A has its one place: waits
  Fake* a3 = add("a3", "A");
  Fake* b1 = add("b1", "B");
  Fake* c1 = add("c1", "C");  // both places are taken: waits
  EXPECT_TRUE(a1->reading());
  EXPECT_FALSE(a2->reading());
  EXPECT_TRUE(b1->reading());
  EXPECT_FALSE(c1->reading());
  EXPECT_EQ(budget.figures().reading, 2U);
  EXPECT_EQ(budget.figures().waiting, 3U);

  budget.read_done(a1);  // A's place goes to C, whose turn it is, not to A's next
  EXPECT_TRUE(c1->reading());
  EXPECT_FALSE(a2->reading());
  budget.read_done(b1);
  EXPECT_TRUE(a2->reading());
  budget.read_done(c1);  // A is at its share: the place stays free
  EXPECT_FALSE(a3->reading());
  EXPECT_EQ(budget.figures().reading, 1U);
  budget.leave(a2);  // leaving frees the place as its end of reading would
  EXPECT_TRUE(a3->reading());
  budget.read_done(a3);
  budget.read_done(a3);  // a second end changes nothing
  EXPECT_EQ(budget.figures().reading, 0U);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3"}));
  for (auto& call : calls) {
    EXPECT_EQ(call->reads(), 1);
    budget.leave(call.get());
  }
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

}  // namespace
}  // namespace vek::rpc
