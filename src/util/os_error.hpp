#pragma once
// The display text of an operating-system error, the same wherever one is shown.

#include <string.h>

#include <string>

#include <fmt/format.h>

namespace vek::util {

// "Address already in use (os error 98)".
inline std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, error_number);
}

}  // namespace vek::util
