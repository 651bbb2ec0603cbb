#pragma once
// Channels between threads: a bounded multi-producer queue and a one-shot reply slot.
//
// Every blocking call has a variant that gives up when a std::stop_token is triggered, and a
// timed variant, so no wait in the system is beyond the reach of a shut-down.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vek::util {

enum class SendStatus {
  Sent,
  Disconnected,  // the receiving end is gone or closed
  Full,          // try_send only
  Stopped,       // the stop token was triggered while waiting
  TimedOut,      // the deadline passed while waiting
};

enum class RecvStatus {
  Ok,
  Empty,     // try_recv only: nothing waiting, senders still present
  Closed,    // nothing waiting and nothing will ever come
  Stopped,   // the stop token was triggered while waiting
  TimedOut,  // the deadline passed while waiting
};

// The outcome of a receive: a value exactly when status is Ok.
template <class T>
struct Received {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;

  bool ok() const { return status == RecvStatus::Ok; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value; }
  T* operator->() { return &*value; }
};

// The outcome of a send: a value that was not sent comes back to the sender, which decides
// what becomes of it (tries again later, answers its owner, or lets it go).
template <class T>
struct SendResult {
  SendStatus status = SendStatus::Sent;
  std::optional<T> refused;  // the value, exactly when status is not Sent

  bool ok() const { return status == SendStatus::Sent; }
  explicit operator bool() const { return ok(); }
};

namespace detail {

using Deadline = std::chrono::steady_clock::time_point;

enum class WaitOutcome { Ready, Stopped, TimedOut };

// The one wait of this file: until `ready` holds, `stop` is triggered or the deadline (when
// there is one) passes. `ready` is checked first, so a value already there is never missed.
template <class Ready>
WaitOutcome wait_on(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    std::stop_token stop, const Deadline* deadline, Ready ready) {
  bool woke = deadline ? cv.wait_until(lock, stop, *deadline, ready) : cv.wait(lock, stop, ready);
  if (woke) return WaitOutcome::Ready;
  return stop.stop_requested() ? WaitOutcome::Stopped : WaitOutcome::TimedOut;
}

// The receive variants of both ends that wait: untimed, stoppable and timed. `Derived` holds
// `state_` (with `mutex` and `ready`), says when waiting is over with `settled()` and, once
// it is, gives the value or Closed with `take_settled(lock)`; both are called under the lock.
template <class Derived, class T>
class WaitingReceive {
 public:
  Received<T> recv() { return wait_and_take(std::stop_token{}, nullptr); }
  Received<T> recv(std::stop_token stop) { return wait_and_take(std::move(stop), nullptr); }
  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    Deadline deadline = std::chrono::steady_clock::now() + timeout;
    return wait_and_take(std::move(stop), &deadline);
  }

 private:
  Received<T> wait_and_take(std::stop_token stop, const Deadline* deadline) {
    auto& self = static_cast<Derived&>(*this);
    std::unique_lock lock(self.state_->mutex);
    switch (wait_on(self.state_->ready, lock, std::move(stop), deadline,
                    [&] { return self.settled(); })) {
      case WaitOutcome::Ready: break;
      case WaitOutcome::Stopped: return {RecvStatus::Stopped, std::nullopt};
      case WaitOutcome::TimedOut: return {RecvStatus::TimedOut, std::nullopt};
    }
    return self.take_settled(lock);
  }
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable_any ready;     // a value arrived or the last sender left
  std::condition_variable_any writable;  // room appeared or the receiver left
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_closed = false;  // the receiver is gone or refuses further values
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end of a bounded channel. Copies are further senders of the same channel; the
// receiver sees the channel closed once every sender is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full. A value not sent is handed back in the result.
  SendResult<T> send(T value) { return send_impl(std::move(value), std::stop_token{}, nullptr); }
  SendResult<T> send(T value, std::stop_token stop) {
    return send_impl(std::move(value), std::move(stop), nullptr);
  }
  template <class Clock, class Duration>
  SendResult<T> send_until(T value, std::chrono::time_point<Clock, Duration> deadline,
                           std::stop_token stop = {}) {
    detail::Deadline steady = std::chrono::steady_clock::now() + (deadline - Clock::now());
    return send_impl(std::move(value), std::move(stop), &steady);
  }
  // Never waits: Full when there is no room. A value not sent is handed back in the result.
  SendResult<T> try_send(T value) {
    if (!state_) return refuse(SendStatus::Disconnected, std::move(value));
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_closed) return refuse(SendStatus::Disconnected, std::move(value));
    if (state_->queue.size() >= state_->capacity) return refuse(SendStatus::Full, std::move(value));
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->ready.notify_one();
    return {};
  }

  // Whether the receiving end is gone or refuses values.
  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

  // Drops this sender early, as its destruction would.
  void reset() { release(); }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static SendResult<T> refuse(SendStatus status, T&& value) {
    return {status, std::optional<T>(std::move(value))};
  }

  SendResult<T> send_impl(T value, std::stop_token stop, const detail::Deadline* deadline) {
    if (!state_) return refuse(SendStatus::Disconnected, std::move(value));
    std::unique_lock lock(state_->mutex);
    auto outcome = detail::wait_on(state_->writable, lock, std::move(stop), deadline, [&] {
      return state_->receiver_closed || state_->queue.size() < state_->capacity;
    });
    switch (outcome) {
      case detail::WaitOutcome::Stopped: return refuse(SendStatus::Stopped, std::move(value));
      case detail::WaitOutcome::TimedOut: return refuse(SendStatus::TimedOut, std::move(value));
      case detail::WaitOutcome::Ready: break;
    }
    if (state_->receiver_closed) return refuse(SendStatus::Disconnected, std::move(value));
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->ready.notify_one();
    return {};
  }

  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end of a bounded channel; one owner. Destroying it refuses further sends and
// drops every queued value.
template <class T>
class Receiver : public detail::WaitingReceive<Receiver<T>, T> {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // recv(), recv(stop) and recv_for(timeout, stop) wait for a value; Closed once the queue
  // is empty and every sender is gone.
  Received<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
      return {state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
    }
    return take(lock);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
    }
    state_->writable.notify_all();
  }

  // A further sender of this channel, unless it is closed.
  std::optional<Sender<T>> make_sender() {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_closed) return std::nullopt;
    ++state_->senders;
    return Sender<T>(state_);
  }

 private:
  friend class detail::WaitingReceive<Receiver<T>, T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  Received<T> take(std::unique_lock<std::mutex>& lock) {
    Received<T> out{RecvStatus::Ok, std::move(state_->queue.front())};
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return out;
  }

  bool settled() const { return !state_->queue.empty() || state_->senders == 0; }
  Received<T> take_settled(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return {RecvStatus::Closed, std::nullopt};
    return take(lock);
  }

  void drop() {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      left.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
    // Values are destroyed last, outside the lock: their destructors may wake other threads.
    left.clear();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<T> value;
  bool sender_done = false;  // a value was delivered or the sender is gone
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class OneShotReceiver;

// Sending side of a one-shot slot. Destroying it unsent closes the slot: the receiver then
// sees Closed.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value; false (value dropped) when the receiver has stopped waiting or a
  // value was already sent.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->sender_done) return false;
      state_->value.emplace(std::move(value));
      state_->sender_done = true;
    }
    state_->ready.notify_all();
    state_.reset();
    return true;
  }

  bool is_receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Closes the slot without an answer.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_done = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver : public detail::WaitingReceive<OneShotReceiver<T>, T> {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // recv(), recv(stop) and recv_for(timeout, stop) wait for the value; Closed when the
  // sender went away without one.
  Received<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return take();
    return {state_->sender_done ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

 private:
  friend class detail::WaitingReceive<OneShotReceiver<T>, T>;
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  // Caller holds the lock.
  Received<T> take() {
    Received<T> out{RecvStatus::Ok, std::move(state_->value)};
    state_->value.reset();
    return out;
  }

  bool settled() const { return state_->sender_done; }
  Received<T> take_settled(std::unique_lock<std::mutex>&) {
    if (!state_->value) return {RecvStatus::Closed, std::nullopt};
    return take();
  }

  void release() {
    if (!state_) return;
    std::optional<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      left.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vek::util
