#pragma once
// I/O errors of the flight-controller link: a kind that callers can branch on and the display
// text that log lines and failure answers carry.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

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

  util::Error to_error() const { return util::Error{text_}; }

 private:
  IoErrorKind kind_;
  std::string text_;
  std::optional<int> os_code_;
};

// The kind the operating system's error number stands for.
IoErrorKind kind_of_errno(int error_number);

template <class T>
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  IoResult(IoError error) : v_(std::in_place_index<1>, std::move(error)) {}
  // From anything that converts to T (a derived pointer, a span's bytes).
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, IoError> && !std::is_same_v<std::decay_t<U>, IoResult>)
  IoResult(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const IoError& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

template <>
class [[nodiscard]] IoResult<void> {
 public:
  IoResult() = default;
  IoResult(IoError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const IoError& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<IoError> error_;
};

using IoStatus = IoResult<void>;

}  // namespace vek::msp
