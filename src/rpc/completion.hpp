#pragma once
// How an operation hands back its answer: a completion handle, usable from any thread, that
// answers its call exactly once. An operation that waits for something (the observer's
// registry, the MSP daemon's reply) keeps the handle and completes it when the answer is in;
// it holds no thread meanwhile.
//
//   void wait(const ServiceRequest& request, rpc::Completion<ReadyResponse> done) {
//     done.on_cancel([this, key] { forget(key); });  // the caller has gone
//     ... later, on whichever thread has the answer:
//     done.complete(reply);                           // or done.complete(rpc::internal("..."))
//   }
//
// Rules every holder can rely on:
// - The first complete() answers the call; every later one, and every one made after the call
//   was cancelled, does nothing and returns false.
// - Copies share one call. When the last copy goes without an answer, the call is answered
//   Internal "operation ended without an answer" and the fault is logged, so no call hangs.
// - on_cancel hooks run once, when the call is cancelled (its client went away, or the server
//   shuts down) before it was answered; a hook added after the cancellation runs at once. They
//   run on the cancelling thread, possibly a gRPC one: they must be short and must not block.
//   Hooks are dropped, unrun, once the call is answered otherwise.
//
// Nothing here includes gRPC.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "rpc/status.hpp"

namespace google::protobuf {
class Message;
}

namespace vek::rpc {

// The metadata entry by which a call names whom it is made for, when one connection carries
// the calls of many clients (the gateway's HTTP clients on its channel). A service that serves
// clients in turn takes it as a client within that connection only, so naming clients never
// gains a connection more than its own share.
inline constexpr std::string_view kOnBehalfOf = "vek-on-behalf-of";
// The client that entry names, within its connection: the gateway's number for its HTTP
// client, or any other name hashed (a client of its own as well); 0 for none.
std::uint64_t behalf_of(std::string_view name);

// An operation's answer once its reply type is erased: the encoded reply, or the status.
using EncodedAnswer = Answer<std::string>;

// The wire encoding of a reply (the system's own encoder).
std::string encode_reply(const google::protobuf::Message& reply);

namespace detail {

// One call waiting for its answer: the server core's calls and local calls derive from it.
// Reference counted: the owner holds one reference, every completion handle another.
class PendingCall {
 public:
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Completion handles.
  void hold() noexcept;
  void release() noexcept;

  // The first answer wins; false when the call was already answered.
  bool answer(EncodedAnswer answer);
  void on_cancel(std::function<void()> hook);
  // Also true once the transport knows the caller has gone, before the cancellation itself
  // has been run.
  bool cancelled() const noexcept;
  bool answered() const noexcept { return answered_.load(std::memory_order_acquire); }
  // Who made the call, for operations that serve callers in turn: its connection's peer, and
  // the value of one of its metadata entries; "" when unknown or once the call has ended.
  virtual std::string peer() const { return {}; }
  // A number for the call's connection, the same for every call on it; 0 when unknown.
  virtual std::uint64_t connection() const { return 0; }
  virtual std::string metadata(std::string_view) const { return {}; }
  // When the caller stops waiting (its deadline); nothing when it set none.
  virtual std::optional<std::chrono::steady_clock::time_point> deadline() const { return {}; }

  // For the owner. begin() marks the operation as started; false when the call was cancelled
  // before. cancel() before begin() only marks the call; after it, it runs the hooks and
  // answers Cancelled ("cancelled", or `why`).
  bool begin();
  void cancel();
  void cancel(CallStatus why);
  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void drop_ref() noexcept;

 protected:
  PendingCall() = default;
  virtual ~PendingCall() = default;
  // Sends the answer; called exactly once, with no lock of ours held.
  virtual void deliver(EncodedAnswer&& answer) noexcept = 0;
  // Whether the caller is known to have gone (its deadline passed, its stream reset) though
  // cancel() has not run yet; asked only while the call is unanswered.
  virtual bool caller_gone() const noexcept { return false; }

 private:
  std::atomic<int> refs_{1};
  std::atomic<int> completions_{0};
  mutable std::mutex mutex_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> cancelled_{false};
  bool started_ = false;
  std::function<void()> hook_;
};

}  // namespace detail

// An untyped completion handle: the reply is given already encoded.
class Responder {
 public:
  Responder() = default;
  explicit Responder(detail::PendingCall* call) noexcept : call_(call) {
    if (call_) call_->hold();
  }
  Responder(const Responder& other) noexcept : Responder(other.call_) {}
  Responder(Responder&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
  Responder& operator=(Responder other) noexcept {
    std::swap(call_, other.call_);
    return *this;
  }
  ~Responder() {
    if (call_) call_->release();
  }

  bool complete(EncodedAnswer answer) const { return call_ && call_->answer(std::move(answer)); }
  void on_cancel(std::function<void()> hook) const {
    if (call_) call_->on_cancel(std::move(hook));
  }
  bool cancelled() const { return call_ && call_->cancelled(); }
  explicit operator bool() const { return call_ != nullptr; }
  // The call's connection ("ipv6:[::1]:40100") and a metadata entry's value (see PendingCall).
  std::string peer() const { return call_ ? call_->peer() : std::string(); }
  std::optional<std::chrono::steady_clock::time_point> deadline() const {
    return call_ ? call_->deadline() : std::nullopt;
  }
  std::string metadata(std::string_view key) const {
    return call_ ? call_->metadata(key) : std::string();
  }
  std::uint64_t connection() const { return call_ ? call_->connection() : 0; }

 private:
  detail::PendingCall* call_ = nullptr;
};

// The typed completion handle of an operation whose reply is a `Reply`.
template <class Reply>
class Completion {
 public:
  Completion() = default;
  explicit Completion(Responder responder) : responder_(std::move(responder)) {}

  bool complete(const Answer<Reply>& answer) const {
    if (!answer.ok()) return responder_.complete(answer.error());
    return responder_.complete(encode_reply(*answer));
  }
  bool complete(const Reply& reply) const { return responder_.complete(encode_reply(reply)); }
  bool complete(CallStatus status) const { return responder_.complete(std::move(status)); }
  void on_cancel(std::function<void()> hook) const { responder_.on_cancel(std::move(hook)); }
  bool cancelled() const { return responder_.cancelled(); }
  const Responder& responder() const { return responder_; }

 private:
  Responder responder_;
};

// A call served without gRPC, for driving an operation directly (tests, in-process callers):
// it hands out completions, can be cancelled as a departing client would, and keeps the answer.
class LocalCall {
 public:
  LocalCall();
  ~LocalCall();
  LocalCall(const LocalCall&) = delete;
  LocalCall& operator=(const LocalCall&) = delete;

  Responder responder() const;
  template <class Reply>
  Completion<Reply> completion() const {
    return Completion<Reply>(responder());
  }

  // As a client that goes away: the hooks run and the call is answered Cancelled.
  void cancel();

  // The answer, once in.
  std::optional<EncodedAnswer> answer() const;
  // Waits for the answer.
  EncodedAnswer wait() const;

 private:
  class State;
  State* state_;
};

}  // namespace vek::rpc
