#include "util/idle_trim.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace vek::util {

void trim_heap() { ::malloc_trim(0); }

std::size_t heap_free_bytes() { return ::mallinfo2().fordblks; }

void keep_large_blocks_apart() {
  static const bool done = [] { return ::mallopt(M_MMAP_THRESHOLD, kLargeBlock) == 1; }();
  (void)done;
}

IdleTrim::IdleTrim(std::chrono::milliseconds quiet, std::function<void()> trim,
                   std::function<std::size_t()> free_bytes, std::size_t slack)
    : quiet_(quiet),
      trim_(trim ? std::move(trim) : std::function<void()>(trim_heap)),
      free_bytes_(free_bytes ? std::move(free_bytes)
                             : std::function<std::size_t()>(heap_free_bytes)),
      slack_(slack),
      thread_([this](std::stop_token stop) { run(stop); }) {}

IdleTrim::~IdleTrim() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void IdleTrim::touch() noexcept {
  activity_.fetch_add(1);
  // Both sides use sequentially consistent order: either this sees the thread asleep and wakes
  // it, or the thread sees this call before it sleeps.
  if (asleep_.load() && asleep_.exchange(false)) {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }
}

void IdleTrim::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = 0;  // calls made before this thread ran count too
  while (true) {
    asleep_.store(true);
    if (!wake_.wait(lock, stop, [&] { return activity_.load() != seen; })) return;
    asleep_.store(false);
    // Calls are coming: look once a period, until a whole period passes without a call. A
    // trim holds each arena while it returns its pages, and what it returns to a process that
    // goes on allocating is soon taken back: trims that follow one another wait longer each
    // time (up to kMaxPeriods periods), so that a long burst (connections opened and dropped
    // without end) is not slowed by them.
    int periods = 1;  // to wait before the next trim while calls go on
    int waited = 0;
    while (true) {
      seen = activity_.load();
      wake_.wait_for(lock, stop, quiet_, [] { return false; });
      if (stop.stop_requested()) return;
      if (activity_.load() == seen) break;
      if (++waited < periods) continue;
      waited = 0;
      lock.unlock();
      const bool trimmed = free_bytes_() >= slack_;
      if (trimmed) trim_();
      lock.lock();
      periods = trimmed ? std::min(periods * 2, kMaxPeriods) : 1;
    }
    lock.unlock();
    trim_();
    lock.lock();
  }
}

}  // namespace vek::util
