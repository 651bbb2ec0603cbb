/*
 * Points standard error at an in-memory file while the object lives, so text() can reread from the
 * start all that was written there.
 */
#include "msp/testing/log_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include "util/log.hpp"

namespace vek::msp::testing {

LogCapture::LogCapture() {
  vek::log::install("trace");
  capture_fd_ = ::memfd_create("log-capture", MFD_CLOEXEC);
  saved_fd_ = ::dup(STDERR_FILENO);
  ::dup2(capture_fd_, STDERR_FILENO);
}

LogCapture::~LogCapture() {
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  // Pass the captured lines on, so that a failing test still shows them.
  std::string all = text();
  if (!all.empty()) {
    ssize_t ignored = ::write(STDERR_FILENO, all.data(), all.size());
    (void)ignored;
  }
  ::close(capture_fd_);
}

std::string LogCapture::text() const {
  std::string out;
  char chunk[4096];
  off_t offset = 0;
  while (true) {
    // pread leaves the file offset alone; standard error shares it, so moving it would misplace
    // the next log line.
    ssize_t n = ::pread(capture_fd_, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return vek::log::strip_ansi(out);
}

std::size_t LogCapture::count(const std::string& needle) const {
  std::string all = text();
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace vek::msp::testing
