#include "runtime/runtime.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/testing/eventually.hpp"
#include "util/testing/large_blocks.hpp"

namespace {

using namespace std::chrono_literals;
using vek::rpc::ADDRS;
using vek::rpc::Addrs;
using vek::runtime::vek_runtime;

TEST(Addrs, TextAndEndpoint) {
  EXPECT_EQ(ADDRS[0].text(), "[::1]:50060");
  EXPECT_EQ(ADDRS[2].text(), "[::1]:50051");
  EXPECT_EQ(ADDRS[2].endpoint(), "http://[::1]:50051");
  EXPECT_EQ(ADDRS[3].port, 50061);
  EXPECT_EQ(ADDRS[5].port, 50053);
}

TEST(Runtime, SuccessAndErrorOutcomes) {
  auto ok = vek_runtime("MSP", [](Addrs, std::stop_token) { return vek::util::Status{}; }, ADDRS);
  EXPECT_TRUE(ok.status.ok());
  EXPECT_FALSE(ok.fault);

  auto failed = vek_runtime(
      "Observer",
      [](Addrs, std::stop_token) -> vek::util::Status {
        return vek::util::make_error("transport error");
      },
      ADDRS);
  ASSERT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.status.error().text, "Observer ошибка transport error");

  auto fault = vek_runtime(
      "GATEWAY", [](Addrs, std::stop_token) -> vek::util::Status { throw std::runtime_error("x"); },
      ADDRS);
  ASSERT_TRUE(fault.fault);
  EXPECT_EQ(*fault.fault, "x");
}

TEST(Runtime, MapsLargeBlocksApartForTheProcessItRunsIn) {
  if (!vek::testing::kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's";
  vek_runtime("MSP", [](Addrs, std::stop_token) { return vek::util::Status{}; }, ADDRS);
  EXPECT_TRUE(vek::testing::large_blocks_mapped_apart());
}

TEST(Runtime, InterruptStopsServiceAndReturnsSuccess) {
  // A previous handler that records it ran: the chain must still call it.
  static std::atomic<int> previous_calls{0};
  struct sigaction previous {};
  previous.sa_handler = [](int) { previous_calls++; };
  sigemptyset(&previous.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &previous, nullptr), 0);
  vek::runtime::ensure_interrupt_listener();

  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> started{false};
    std::atomic<bool> seen_started{false};
    std::jthread interrupter([&] {
      // Interrupts even when the start was not seen, so that the run ends either way.
      seen_started = vek::testing::eventually([&] { return started.load(); });
      kill(getpid(), SIGINT);
    });
    auto outcome = vek_runtime(
        "Observer",
        [&](Addrs, std::stop_token stop) -> vek::util::Status {
          started = true;
          if (!vek::testing::eventually([&] { return stop.stop_requested(); })) {
            return vek::util::make_error("no stop came");
          }
          saw_stop = true;
          return vek::util::make_error("must not be reported");
        },
        ADDRS);
    interrupter.join();
    EXPECT_TRUE(seen_started);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error().text;
    EXPECT_TRUE(saw_stop);  // the service was joined before the call returned
  }
  EXPECT_EQ(previous_calls.load(), 2);
}

// Ctrl+C while a service is still starting (before its run begins) is kept by the watch made
// first, and the run then ends at once without starting the service.
TEST(Runtime, InterruptBeforeTheRunIsNotLost) {
  vek::runtime::ensure_interrupt_listener();
  struct Case {
    bool by_signal;  // else counted from elsewhere, as the interpreter's pending interrupt
  };
  for (Case c : {Case{true}, Case{false}}) {
    vek::runtime::InterruptWatch watch;
    EXPECT_FALSE(watch.interrupted());
    if (c.by_signal) {
      kill(getpid(), SIGINT);
      ASSERT_TRUE(vek::testing::eventually([&] { return watch.interrupted(); }));
    } else {
      watch.interrupt();
    }
    std::atomic<bool> started{false};
    auto outcome = vek_runtime(
        "MSP",
        [&](Addrs, std::stop_token) -> vek::util::Status {
          started = true;
          return vek::util::make_error("must not run");
        },
        ADDRS, watch);
    EXPECT_TRUE(outcome.status.ok());
    EXPECT_FALSE(outcome.fault);
    EXPECT_FALSE(started);
  }
  // A watch made after the interrupt does not see it.
  vek::runtime::InterruptWatch later;
  EXPECT_FALSE(later.interrupted());
}

}  // namespace
