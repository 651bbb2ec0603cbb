#pragma once
// Captures the process's log lines (standard error) for the life of the object.

#include <string>

namespace vek::msp::testing {

class LogCapture {
 public:
  // Installs a trace-level logger if none is installed yet, then redirects standard error.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began, escape sequences removed.
  std::string text() const;
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  std::size_t count(const std::string& needle) const;

 private:
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};

}  // namespace vek::msp::testing
