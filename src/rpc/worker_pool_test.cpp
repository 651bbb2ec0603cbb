#include "rpc/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace vek::rpc {
namespace {

TEST(WorkerPool, BlockingTasksEachGetAThreadAndThePoolShrinksBack) {
  constexpr int kTasks = 12;
  WorkerPool pool(2);
  std::latch all_running(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      // Every task waits for all the others: only one thread per task lets this end.
      all_running.arrive_and_wait();
      ++done;
    }));
  }
  while (done.load() < kTasks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (pool.thread_count() > 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Idle threads are reused rather than multiplied.
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&] { ran = true; }));
    while (!ran) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_LE(pool.thread_count(), 3U);
}

TEST(WorkerPool, DestructionRunsQueuedTasksAndJoins) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++done;
      }));
    }
  }
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace vek::rpc
