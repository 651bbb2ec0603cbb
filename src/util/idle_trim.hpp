#pragma once
// Gives the memory that calls left free back to the system: after each burst of calls, and
// while calls go on whenever enough of it has piled up.
//
// glibc keeps what a thread freed in that thread's arena; after a burst served by many threads
// the process stays at its peak size. The owner calls touch() for every call it serves. Once
// no call has come for `quiet`, one thread returns the free memory of every arena
// (malloc_trim), then sleeps until the next call; while nothing comes it never wakes. While
// calls keep coming it looks once every `quiet` and returns the free memory when there is at
// least `slack` of it, so a process that served a flood shrinks back while it goes on serving;
// trims that follow one another so come further apart (up to kMaxPeriods periods), since each
// holds the allocator's arenas while it works and a process still busy soon takes back what it
// returned.
//
//   util::IdleTrim trim;          // one per process, made by its server
//   ... trim.touch(); ...         // at the end of every call, on any thread
//
// Destruction ends the thread at once, whatever it waits for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vek::util {

// Returns the free memory of every arena to the system; what IdleTrim runs by default.
void trim_heap();
// The bytes the heap holds free (in every arena); what IdleTrim looks at by default.
std::size_t heap_free_bytes();

// From the first call on, blocks of kLargeBlock bytes and more get mappings of their own, which
// go back to the system as soon as they are freed. glibc would otherwise raise that bound to
// the largest block freed so far (a decoded request of 16 MB, say), and let every thread's
// arena keep twice as much free at its end, where malloc_trim does not reach. It changes the
// allocator of the whole process: called only where a service's run starts
// (runtime::vek_runtime), never by a component on its own.
inline constexpr std::size_t kLargeBlock = std::size_t{256} << 10;
void keep_large_blocks_apart();

class IdleTrim {
 public:
  static constexpr std::chrono::milliseconds kQuiet{1000};
  static constexpr std::size_t kSlack = std::size_t{4} << 20;
  static constexpr int kMaxPeriods = 8;

  // `trim` replaces trim_heap and `free_bytes` heap_free_bytes (tests).
  explicit IdleTrim(std::chrono::milliseconds quiet = kQuiet, std::function<void()> trim = {},
                    std::function<std::size_t()> free_bytes = {}, std::size_t slack = kSlack);
  ~IdleTrim();
  IdleTrim(const IdleTrim&) = delete;
  IdleTrim& operator=(const IdleTrim&) = delete;

  // A call was served. Lock-free except for the first call after a trim, which wakes the thread.
  void touch() noexcept;

 private:
  void run(std::stop_token stop);

  const std::chrono::milliseconds quiet_;
  const std::function<void()> trim_;
  const std::function<std::size_t()> free_bytes_;
  const std::size_t slack_;
  std::atomic<std::uint64_t> activity_{0};
  std::atomic<bool> asleep_{false};  // the thread waits for a call, not for quiet
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace vek::util
