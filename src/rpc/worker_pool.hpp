#pragma once
// Threads on which the operations of gRPC calls run, so that no gRPC thread ever blocks.
//
// A task never waits for a free thread: when none is idle a new one is started, since an
// operation may block for long (a permission request waits up to 20 s). Threads that find
// enough idle company after their task end themselves, so the pool shrinks back.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vek::rpc {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_idle = 4) : max_idle_(max_idle) {}
  // Runs the queued tasks to their end and joins every thread.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when no thread could be started for the task (it is then dropped).
  bool submit(std::function<void()> task);

  std::size_t thread_count() const;

 private:
  void work(std::list<std::thread>::iterator self);
  void reap();

  const std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::list<std::thread> retired_;  // ended by themselves, still to be joined
};

}  // namespace vek::rpc
