#pragma once
// The state shared by a request's responder and its connection: answered, cancelled or open.

#include <functional>
#include <mutex>

#include "http/message.hpp"

namespace vek::http {

class Exchange {
 public:
  // Hands a response to the connection's strand; must not block.
  using Deliver = std::function<void(Response)>;
  explicit Exchange(Deliver deliver) : deliver_(std::move(deliver)) {}

  // False when the request was answered or cancelled before.
  bool answer(Response response);
  void on_cancel(std::function<void()> hook);
  // Called by the connection when the request's stream or connection goes away.
  void cancel();
  bool gone() const;
  bool open() const;

 private:
  enum class State { Open, Answered, Cancelled };
  mutable std::mutex mutex_;
  State state_ = State::Open;
  Deliver deliver_;
  std::function<void()> hook_;
};

}  // namespace vek::http
