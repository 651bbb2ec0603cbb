#pragma once
// Waiting that a stop ends early: pauses between attempts, and a service's run until Ctrl+C.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vek::util {

// Sleeps `duration` unless stop is requested first; false when the stop came.
template <class Rep, class Period>
bool sleep_unless_stopped(std::chrono::duration<Rep, Period> duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  return !never.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

// Waits until stop is requested.
inline void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait(lock, stop, [] { return false; });
}

}  // namespace vek::util
