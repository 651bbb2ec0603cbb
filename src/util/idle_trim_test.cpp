#include "util/idle_trim.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "util/testing/large_blocks.hpp"

namespace vek::util {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;

// Counts trims and lets a test wait for the next one.
struct Trims {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;

  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mutex);
      ++count;
      cv.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kBound, [&] { return count >= n; });
  }
};

int thread_count() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// Each burst wakes the sleeping thread again (a lost wake-up would leave a burst untrimmed).
TEST(IdleTrim, TrimsAfterEachBurstFromManyThreads) {
  Trims trims;
  IdleTrim trim(20ms, trims.hook());
  for (int burst = 1; burst <= 3; ++burst) {
    int before = 0;
    {
      std::lock_guard lock(trims.mutex);
      before = trims.count;
    }
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&trim] {
        for (int i = 0; i < 1000; ++i) trim.touch();
      });
    }
    callers.clear();
    ASSERT_TRUE(trims.wait_for(before + 1)) << "burst " << burst;
  }
}

// While calls go on, the heap is trimmed each time enough of it lies free, and only then.
TEST(IdleTrim, TrimsWhileCallsGoOnOnlyWhenEnoughIsFree) {
  for (bool plenty : {true, false}) {
    Trims trims;
    std::atomic<int> looks{0};
    IdleTrim trim(
        50ms, trims.hook(),
        [&] {
          ++looks;
          return plenty ? std::size_t{8} << 20 : std::size_t{1} << 20;
        },
        std::size_t{4} << 20);
    std::atomic<bool> calling{true};
    std::jthread caller([&] {
      while (calling) {
        trim.touch();
        std::this_thread::sleep_for(1ms);
      }
    });
    if (plenty) {
      ASSERT_TRUE(trims.wait_for(3));
      EXPECT_GE(looks.load(), 3);
    } else {
      auto deadline = std::chrono::steady_clock::now() + kBound;
      while (looks.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_GE(looks.load(), 3);
      std::lock_guard lock(trims.mutex);
      // A stall of the caller longer than the quiet period would be a burst's end, trimmed as such.
      EXPECT_LE(trims.count, 1);
    }
    calling = false;
  }
}

// Calls without end (connections opened and dropped, say) with memory always free: the trims
// come further and further apart, up to kMaxPeriods periods, rather than one every period. A
// slow machine only makes the periods fewer.
TEST(IdleTrim, TrimsWhileCallsGoOnComeFurtherApart) {
  constexpr auto kQuiet = 10ms;
  constexpr int kPeriods = 60;
  Trims trims;
  IdleTrim trim(kQuiet, trims.hook(), [] { return std::size_t{8} << 20; }, std::size_t{4} << 20);
  std::atomic<bool> calling{true};
  std::jthread caller([&] {
    while (calling) {
      trim.touch();
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(trims.wait_for(1));
  std::this_thread::sleep_for(kPeriods * kQuiet);
  calling = false;
  caller.join();
  std::lock_guard lock(trims.mutex);
  // 1, 2, 4 and then 8 periods apart: 10 in the periods; one each period would be 60.
  EXPECT_LE(trims.count, 1 + 2 + kPeriods / IdleTrim::kMaxPeriods + 4);
}

TEST(IdleTrim, EndsAtOnceWhateverItWaitsForAndLeavesNoThread) {
  const int before = thread_count();
  struct Case {
    const char* name;
    bool touched;  // false: waiting for a first call; true: waiting out an hour's quiet
  };
  for (const Case& c : {Case{"asleep", false}, Case{"in a quiet period", true}}) {
    Trims trims;
    {
      IdleTrim trim(1h, trims.hook());
      EXPECT_EQ(thread_count(), before + 1) << c.name;
      if (c.touched) trim.touch();
    }
    EXPECT_EQ(thread_count(), before) << c.name;
    std::lock_guard lock(trims.mutex);
    EXPECT_EQ(trims.count, 0) << c.name;
  }
}

// The allocator's settings are the process's: the service runtime sets them, not a trimmer.
TEST(IdleTrim, LeavesTheAllocatorsSettingsAlone) {
  if (!vek::testing::kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's";
  IdleTrim trim;
  EXPECT_FALSE(vek::testing::large_blocks_mapped_apart());
}

TEST(IdleTrim, TrimsTheRealHeap) {
  Trims trims;
  auto counted = trims.hook();
  IdleTrim trim(1ms, [&counted] {
    trim_heap();
    counted();
  });
  trim.touch();
  ASSERT_TRUE(trims.wait_for(1));
}

}  // namespace
}  // namespace vek::util
