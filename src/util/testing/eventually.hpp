#pragma once
// Bounded waits for tests: a condition a test waits for that never comes fails the test after a
// generous bound instead of hanging it.
//
//   ASSERT_TRUE(testing::eventually([&] { return backend.waiting() >= 1; }));
//   auto answer = client.call<Reply>(path, request, testing::StopAfter().token());

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vek::testing {

// Generous: a loaded machine running the whole suite at once still meets it.
inline constexpr std::chrono::seconds kPatience{20};

// Polls `condition` until it holds (true) or `bound` has passed (false).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A stop token that is triggered once `bound` has passed, for waits that take one; the waiting
// thread is joined when the object goes.
class StopAfter {
 public:
  explicit StopAfter(std::chrono::milliseconds bound = kPatience)
      : timer_([this, bound](std::stop_token cancelled) {
          std::mutex mutex;
          std::unique_lock lock(mutex);
          std::condition_variable_any().wait_for(lock, cancelled, bound, [] { return false; });
          if (!cancelled.stop_requested()) source_.request_stop();
        }) {}

  std::stop_token token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }  // before the bound
  bool fired() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  std::jthread timer_;  // last: it uses source_
};

}  // namespace vek::testing
