// The entry point of every unit-test binary. It ends the process with _Exit once the tests
// have run: libraries with threads of their own (gRPC's completion-queue threads) may still be
// tearing down when static destructors and exit handlers run, and a race there must not turn
// a passed run into a crash or a hang. Under LeakSanitizer the leak check runs first, while
// everything is still in place.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#define VEK_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEK_LEAK_CHECK 1
#endif
#endif

#ifdef VEK_LEAK_CHECK
extern "C" int __lsan_do_recoverable_leak_check();
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
#ifdef VEK_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0 && result == 0) result = 1;
#endif
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(result);
}
