#include "rpc/worker_pool.hpp"

#include <system_error>
#include <utility>

namespace vek::rpc {

WorkerPool::~WorkerPool() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Threads may retire while we join, so take the lists under the lock until both are empty.
  while (true) {
    {
      std::lock_guard lock(mutex_);
      all.splice(all.end(), threads_);
      all.splice(all.end(), retired_);
    }
    if (all.empty()) break;
    for (auto& t : all) t.join();
    all.clear();
  }
}

bool WorkerPool::submit(std::function<void()> task) {
  reap();
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (waiting_ >= queue_.size()) {
    wake_.notify_one();
    return true;
  }
  try {
    auto it = threads_.emplace(threads_.end());
    try {
      *it = std::thread([this, it] { work(it); });
    } catch (...) {
      threads_.erase(it);
      throw;
    }
  } catch (const std::system_error&) {
    queue_.pop_back();
    return false;
  }
  return true;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;  // the destructor joins us
      if (waiting_ >= max_idle_) {
        retired_.splice(retired_.end(), threads_, self);
        return;
      }
      ++waiting_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --waiting_;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void WorkerPool::reap() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.splice(done.end(), retired_);
  }
  for (auto& t : done) t.join();
}

}  // namespace vek::rpc
