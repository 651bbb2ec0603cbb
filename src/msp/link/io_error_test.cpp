/*
 * Checks that system errors keep kind, text and number together, both with the derived kind and
 * with one given by the caller. The expected texts hold Linux numbers and descriptions, so they
 * depend on the platform.
 */
#include "msp/link/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vek::msp {
namespace {

TEST(IoError, OperatingSystemErrorsShowTheirNumber) {
  struct Case {
    int error_number;
    IoErrorKind kind;
    const char* text;
  } cases[] = {
      {ECONNREFUSED, IoErrorKind::ConnectionRefused, "Connection refused (os error 111)"},
      {ECONNRESET, IoErrorKind::ConnectionReset, "Connection reset by peer (os error 104)"},
      {EPIPE, IoErrorKind::BrokenPipe, "Broken pipe (os error 32)"},
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EIO, IoErrorKind::Other, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    auto e = IoError::os(c.error_number);
    // The kind has no readable form of its own, so the text names the failing row.
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.os_code(), c.error_number);
  }
  // ENOENT alone would give NotFound; the given kind replaces it and the text stays.
  auto as_other = IoError::os_as(IoErrorKind::Other, ENOENT);
  EXPECT_EQ(as_other.kind(), IoErrorKind::Other);
  EXPECT_EQ(as_other.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(kind_name(IoErrorKind::TimedOut), "TimedOut");
}

}  // namespace
}  // namespace vek::msp
