#pragma once
// I/O errors of the flight-controller link: a kind that callers can branch on and the display
// text that log lines and failure answers carry.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace vek::msp {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view kind_name(IoErrorKind kind);

class IoError {
 public:
  IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // An error of the operating system: its kind follows the error number and it displays as
  // "<description> (os error N)".
  static IoError os(int error_number);
  // The same operating-system error under another kind (the serial port reports all its
  // failures as Other).
  static IoError os_as(IoErrorKind kind, int error_number);

  IoErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::optional<int> os_code() const { return os_code_; }

 private:
  IoErrorKind kind_;
  std::string text_;
  std::optional<int> os_code_;
};

// The kind the operating system's error number stands for.
IoErrorKind kind_of_errno(int error_number);

template <class T>
using IoResult = util::Result<T, IoError>;
using IoStatus = IoResult<void>;

}  // namespace vek::msp
