#pragma once
// A fixed set of threads taking tasks from one queue in arrival order: where the operations
// that need a thread for a while run, so that no gRPC thread ever blocks. Its threads are all
// started with the pool; none is ever started or joined afterwards.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::rpc {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one); throws std::system_error when one cannot start.
  explicit WorkerPool(std::size_t threads);
  // Runs the queued tasks to their end and joins every thread.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; never blocks and never starts a thread.
  void submit(std::function<void()> task);

  std::size_t thread_count() const { return threads_.size(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vek::rpc
