/*
 * Settles each request once: under its mutex an Exchange leaves Open for Answered or Cancelled,
 * and whichever of answer() and cancel() comes second returns without effect. Responder copies
 * share one Ticket, whose destructor supplies the fallback answer. Callbacks are invoked after the
 * lock is released.
 */
#include "http/responder.hpp"

#include <utility>

#include "http/exchange.hpp"

namespace vek::http {

bool Exchange::answer(Response response) {
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return false;
    state_ = State::Answered;
    deliver = std::move(deliver_);
    hook_ = nullptr;
  }
  // Outside the lock: the hook or a destructor may run on another thread meanwhile.
  if (deliver) deliver(std::move(response));
  return true;
}

void Exchange::on_cancel(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Open) {
      // A second hook set while open replaces the first.
      hook_ = std::move(hook);
      return;
    }
    // Once answered, the hook is dropped uncalled; only Cancelled falls through to run it.
    if (state_ == State::Answered) return;
  }
  if (hook) hook();
}

void Exchange::cancel() {
  std::function<void()> hook;
  // Never called here: moved out so that whatever it captured is destroyed after unlocking.
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return;
    state_ = State::Cancelled;
    hook = std::move(hook_);
    deliver = std::move(deliver_);
  }
  // The hook may wait for a callback that answers this exchange: it must run unlocked.
  if (hook) hook();
}

bool Exchange::gone() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Cancelled;
}

bool Exchange::open() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Open;
}

class Responder::Ticket {
 public:
  explicit Ticket(std::shared_ptr<Exchange> exchange) : exchange(std::move(exchange)) {}
  // After an earlier answer or a cancel the state is not Open, so this 500 is discarded.
  ~Ticket() { exchange->answer(Response{500, {}, {}}); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  std::shared_ptr<Exchange> exchange;
};

// A null exchange leaves no ticket: gone() is true, answers are dropped and hooks run at once.
Responder::Responder(std::shared_ptr<Exchange> exchange)
    : ticket_(exchange ? std::make_shared<Ticket>(std::move(exchange)) : nullptr) {}

void Responder::answer(Response response) const {
  if (ticket_) ticket_->exchange->answer(std::move(response));
}

void Responder::on_cancel(std::function<void()> hook) const {
  if (ticket_) {
    ticket_->exchange->on_cancel(std::move(hook));
  } else if (hook) {
    hook();
  }
}

bool Responder::gone() const { return !ticket_ || ticket_->exchange->gone(); }

}  // namespace vek::http
