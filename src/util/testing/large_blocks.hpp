#pragma once
// Whether the process's allocator maps large blocks apart (util::keep_large_blocks_apart): a
// 1 MiB block still gets a mapping of its own right after an 8 MiB one has been freed, where
// glibc's own rule would have raised its bound past 1 MiB.

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace vek::testing {

// False where a sanitizer's allocator stands in for glibc's, which then has no such bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kGlibcAllocator = false;
#else
inline constexpr bool kGlibcAllocator = true;
#endif

inline bool large_blocks_mapped_apart() {
  void* volatile big = std::malloc(std::size_t{8} << 20);
  std::memset(big, 1, 4096);
  std::free(big);
  std::size_t before = ::mallinfo2().hblks;
  void* volatile block = std::malloc(std::size_t{1} << 20);
  std::memset(block, 1, 4096);
  std::size_t during = ::mallinfo2().hblks;
  std::free(block);
  return during > before;
}

}  // namespace vek::testing
