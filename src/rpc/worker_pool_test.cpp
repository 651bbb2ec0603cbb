/*
 * Checks, with latches instead of sleeps, that excess tasks queue without new threads and that
 * destruction drains the queue.
 */
#include "rpc/worker_pool.hpp"

#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace vek::rpc {
namespace {

TEST(WorkerPool, KeepsItsThreadsAndQueuesWhatTheyCannotTakeYet) {
  constexpr int kTasks = 40;
  WorkerPool pool(3);
  EXPECT_EQ(pool.thread_count(), 3U);
  // Three tasks hold every thread; the rest wait in the queue, in order, without new threads.
  std::latch release(1);
  std::latch holding(3);
  for (int i = 0; i < 3; ++i) {
    pool.submit([&] {
      holding.count_down();
      release.wait();
    });
  }
  // Returns once each thread is inside a holding task, so none can take the 40 queued next.
  holding.wait();
  std::mutex mutex;
  std::vector<int> order;
  std::latch finished(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&, i] {
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      finished.count_down();
    });
  }
  EXPECT_EQ(pool.thread_count(), 3U);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  release.count_down();
  // Each task appends before counting down, so order can be read below without the mutex.
  finished.wait();
  EXPECT_EQ(pool.thread_count(), 3U);
  EXPECT_EQ(order.size(), static_cast<std::size_t>(kTasks));
}

TEST(WorkerPool, DestructionRunsQueuedTasksAndJoins) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++done; });
  }
  // The destructor has joined its thread, so the count is final even if tasks were queued at scope
  // end.
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace vek::rpc
