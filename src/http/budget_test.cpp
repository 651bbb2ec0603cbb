// The body budget: claims that fit are granted at once, the others wait their turn and are
// granted as bytes come back.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http/budget.hpp"

namespace vek::http {
namespace {

// What a claim's owner has been told.
struct Told {
  int granted = 0;
  std::function<void()> callback() {
    return [this] { ++granted; };
  }
};

// Whether `bytes` are free now: a claim of them, granted at once or not, and dropped.
bool room_for(BodyBudget& budget, std::size_t bytes) {
  return budget.claim(bytes, nullptr).granted();
}

TEST(BodyBudget, AClaimBeyondTheRoomWaitsUntilBytesComeBack) {
  BodyBudget budget(100);
  Told first, second, third;
  BodyBudget::Claim a = budget.claim(60, first.callback());
  EXPECT_TRUE(a.granted());
  BodyBudget::Claim b = budget.claim(60, second.callback());
  EXPECT_FALSE(b.granted());
  // First come, first served: a small claim does not pass the one that waits.
  BodyBudget::Claim c = budget.claim(10, third.callback());
  EXPECT_FALSE(c.granted());

  a = {};
  EXPECT_TRUE(b.granted());
  EXPECT_TRUE(c.granted());
  EXPECT_EQ(second.granted, 1);
  EXPECT_EQ(third.granted, 1);
  EXPECT_EQ(first.granted, 0);  // granted at once: nobody is told
  EXPECT_TRUE(room_for(budget, 30));
  EXPECT_FALSE(room_for(budget, 31));
  b = {};
  c = {};
  EXPECT_TRUE(room_for(budget, 100));
}

TEST(BodyBudget, AWaitingClaimThatIsDroppedLetsTheNextIn) {
  BodyBudget budget(100);
  Told big, small;
  BodyBudget::Claim held = budget.claim(50, nullptr);
  {
    BodyBudget::Claim waiting = budget.claim(80, big.callback());
    BodyBudget::Claim behind = budget.claim(40, small.callback());
    EXPECT_FALSE(behind.granted());
    waiting = {};  // its body went away (time-out, reset) before its turn
    EXPECT_TRUE(behind.granted());
    EXPECT_EQ(small.granted, 1);
  }
  EXPECT_EQ(big.granted, 0);
  EXPECT_TRUE(room_for(budget, 50));
  EXPECT_FALSE(room_for(budget, 51));
}

TEST(BodyBudget, AClaimOverTheWholeRoomIsGrantedAlone) {
  BodyBudget budget(100);
  Told told;
  BodyBudget::Claim a = budget.claim(10, nullptr);
  BodyBudget::Claim b = budget.claim(1000, told.callback());
  EXPECT_FALSE(b.granted());
  a = {};
  EXPECT_TRUE(b.granted());
  EXPECT_FALSE(room_for(budget, 1));
}

// Claims from many threads, each released at once: every one is granted, and all the bytes
// come back.
TEST(BodyBudget, ClaimsFromManyThreadsAllGetTheirTurn) {
  BodyBudget budget(1000);
  std::atomic<int> granted{0};
  // A callback may still run while its claim is being dropped: it touches nothing of the claim's.
  std::atomic<int> told{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          BodyBudget::Claim claim = budget.claim(300, [&] { ++told; });
          while (!claim.granted()) std::this_thread::yield();
          ++granted;
        }
      });
    }
  }
  EXPECT_EQ(granted, 8 * 2000);
  EXPECT_TRUE(room_for(budget, 1000));
}

}  // namespace
}  // namespace vek::http
