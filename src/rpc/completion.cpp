#include "rpc/completion.hpp"

#include <charconv>
#include <functional>
#include <system_error>

#include "proto/wire.hpp"
#include "util/log.hpp"

namespace vek::rpc {
namespace {

constexpr std::string_view kTarget = "vek_api_core::rpc";


}  // namespace

std::string encode_reply(const google::protobuf::Message& reply) { return proto::encode(reply); }

std::uint64_t behalf_of(std::string_view name) {
  if (name.empty()) return 0;
  std::uint64_t number = 0;
  const char* end = name.data() + name.size();
  auto [at, error] = std::from_chars(name.data(), end, number);
  if (error == std::errc() && at == end) return number;
  return std::hash<std::string_view>{}(name);
}

namespace detail {

void PendingCall::hold() noexcept {
  refs_.fetch_add(1, std::memory_order_relaxed);
  completions_.fetch_add(1, std::memory_order_relaxed);
}

void PendingCall::release() noexcept {
  // A cancelled call is answered by its cancellation, whoever drops the last handle.
  if (completions_.fetch_sub(1, std::memory_order_acq_rel) == 1 && !answered() &&
      !cancelled_.load(std::memory_order_acquire)) {
    try {
      // No handle is left, so nobody else can answer any more: logged before the answer leaves.
      log::error(kTarget, "an operation dropped its call without answering it");
      answer(internal("operation ended without an answer"));
    } catch (...) {
      // Out of memory while answering: the call is cancelled by gRPC at shut-down at the latest.
    }
  }
  drop_ref();
}

void PendingCall::drop_ref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool PendingCall::cancelled() const noexcept {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  // Under the lock an unanswered call cannot be answered, so what caller_gone() looks at is
  // still there.
  std::lock_guard lock(mutex_);
  return !answered_.load(std::memory_order_relaxed) && caller_gone();
}

bool PendingCall::answer(EncodedAnswer answer) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    if (answered_.load(std::memory_order_relaxed)) return false;
    answered_.store(true, std::memory_order_release);
    dropped = std::move(hook_);
  }
  dropped = nullptr;  // its captures go before the answer leaves, outside our lock
  deliver(std::move(answer));
  return true;
}

void PendingCall::on_cancel(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    bool cancelled_now = cancelled_.load(std::memory_order_relaxed) && started_;
    if (answered_.load(std::memory_order_relaxed) && !cancelled_now) return;
    if (!cancelled_now) {
      if (hook_) {
        hook_ = [first = std::move(hook_), second = std::move(hook)] {
          first();
          second();
        };
      } else {
        hook_ = std::move(hook);
      }
      return;
    }
  }
  hook();  // cancelled already: at once, on this thread
}

bool PendingCall::begin() {
  std::lock_guard lock(mutex_);
  if (cancelled_.load(std::memory_order_relaxed)) return false;
  started_ = true;
  return true;
}

void PendingCall::cancel() { cancel(call_cancelled()); }

void PendingCall::cancel(CallStatus why) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (answered_.load(std::memory_order_relaxed) || cancelled_.load(std::memory_order_relaxed)) {
      return;
    }
    cancelled_.store(true, std::memory_order_release);
    if (!started_) return;  // the owner answers when it finds the mark
    hook = std::move(hook_);
  }
  if (hook) {
    try {
      hook();
    } catch (const std::exception& e) {
      log::error(kTarget, "a cancellation hook failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "a cancellation hook failed");
    }
  }
  answer(std::move(why));
}

}  // namespace detail

class LocalCall::State final : public detail::PendingCall {
 public:
  std::optional<EncodedAnswer> get() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  EncodedAnswer wait() const {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return answer_.has_value(); });
    return *answer_;
  }

 private:
  void deliver(EncodedAnswer&& answer) noexcept override {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    arrived_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::optional<EncodedAnswer> answer_;
};

LocalCall::LocalCall() : state_(new State) { (void)state_->begin(); }

LocalCall::~LocalCall() { state_->drop_ref(); }

Responder LocalCall::responder() const { return Responder(state_); }

void LocalCall::cancel() { state_->cancel(); }

std::optional<EncodedAnswer> LocalCall::answer() const { return state_->get(); }

EncodedAnswer LocalCall::wait() const { return state_->wait(); }

}  // namespace vek::rpc
