#pragma once
// What every fuzz target defines: one input in, nothing out. A fault is a crash or a
// sanitizer report; a broken invariant is made one with `fuzz_check`.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Aborts with the broken invariant's text, so that the fuzzer keeps the input.
#define fuzz_check(condition)                                                           \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (false)
