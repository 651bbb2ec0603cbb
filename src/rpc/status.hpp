#pragma once
// The outcome of a gRPC call as the system's own code sees it, free of gRPC headers, and the
// one display text that log records and start-up errors use for it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vek::rpc {

// The standard gRPC status codes, with their wire numbers.
enum class Code : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct CallStatus {
  Code code = Code::Ok;
  std::string message;
  // The transport failure behind a status made on the client side, already rendered.
  std::optional<std::string> source{};

  bool ok() const { return code == Code::Ok; }
};

// The statuses the system's own code makes: a code and the message callers see.
inline CallStatus make_status(Code code, std::string message) {
  return CallStatus{code, std::move(message), std::nullopt};
}
inline CallStatus cancelled(std::string message = {}) {
  return make_status(Code::Cancelled, std::move(message));
}
// The server's answer to a call whose caller has gone, or that shut-down ended.
inline CallStatus call_cancelled() { return cancelled("cancelled"); }
inline CallStatus invalid_argument(std::string message) {
  return make_status(Code::InvalidArgument, std::move(message));
}
inline CallStatus internal(std::string message) {
  return make_status(Code::Internal, std::move(message));
}

// An operation's answer: the reply message, or the status that ends the call instead. It
// reads like util::Result (ok(), value(), error()); the variant underneath stays reachable.
template <class Reply>
class Answer : public std::variant<Reply, CallStatus> {
  using Variant = std::variant<Reply, CallStatus>;

 public:
  using Variant::Variant;

  bool ok() const { return this->index() == 0; }
  explicit operator bool() const { return ok(); }

  Reply& value() & { return std::get<0>(*this); }
  const Reply& value() const& { return std::get<0>(*this); }
  Reply&& value() && { return std::get<0>(std::move(*this)); }
  Reply& operator*() & { return value(); }
  const Reply& operator*() const& { return value(); }
  Reply&& operator*() && { return std::move(*this).value(); }
  Reply* operator->() { return &value(); }
  const Reply* operator->() const { return &value(); }

  CallStatus& error() & { return std::get<1>(*this); }
  const CallStatus& error() const& { return std::get<1>(*this); }
  CallStatus&& error() && { return std::get<1>(std::move(*this)); }
};

// Codes outside 0..16 (which no peer should send) become Unknown.
Code code_from_int(int value);

// "The operation completed successfully", "Unknown error", ...
std::string_view description(Code code);

// "code: 'Unknown error', message: \"Service was not ready: transport error\"": the
// description, the message quoted and escaped when there is one, then the source if any.
std::string display(const CallStatus& status);

// The quoted, escaped form of a text used in the display ("\"a\\tb\"").
std::string debug_quote(std::string_view text);

// The text of a request or reply message longer than the receive limit.
std::string too_large_text(std::size_t found, std::size_t limit);

// The largest request or reply message the system accepts.
inline constexpr std::size_t kMessageLimit = 4 * 1024 * 1024;

}  // namespace vek::rpc
