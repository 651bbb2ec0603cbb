/*
 * Counts bytes against a fixed capacity and queues the claims that do not fit. The budget and its
 * claims share one State, so a claim can outlive the budget. Releasing a claim gives back its
 * bytes or its place in the queue, then admits from the front under the same lock; the callbacks
 * collected there run once the mutex is free.
 */
#include "http/budget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vek::http {

struct BodyBudget::Entry {
  std::size_t bytes = 0;
  bool granted = false;
  std::function<void()> on_granted;  // cleared once called or dropped
};

struct BodyBudget::State {
  explicit State(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::size_t held = 0;
  std::deque<std::shared_ptr<Entry>> waiting;

  // Grants the waiting claims at the front that now fit; their callbacks, to run unlocked.
  std::vector<std::function<void()>> grant_locked() {
    std::vector<std::function<void()>> calls;
    // Stops at the first claim that does not fit, even if a later one would: with capacity 100 and
    // 50 held, a waiting 80 also keeps back a 40 behind it.
    while (!waiting.empty() && held + waiting.front()->bytes <= capacity) {
      Entry& entry = *waiting.front();
      entry.granted = true;
      held += entry.bytes;
      calls.push_back(std::move(entry.on_granted));
      entry.on_granted = nullptr;
      waiting.pop_front();
    }
    return calls;
  }
};

// With the minimum of 1, a capacity of 0 admits non-empty claims one at a time, each counted as 1
// byte.
BodyBudget::BodyBudget(std::size_t capacity)
    : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}

BodyBudget::Claim BodyBudget::claim(std::size_t bytes, std::function<void()> on_granted) {
  auto entry = std::make_shared<Entry>();
  entry->bytes = std::min(bytes, state_->capacity);
  std::lock_guard lock(state_->mutex);
  if (state_->waiting.empty() && state_->held + entry->bytes <= state_->capacity) {
    entry->granted = true;
    state_->held += entry->bytes;
  } else {
    entry->on_granted = std::move(on_granted);
    state_->waiting.push_back(entry);
  }
  return Claim(state_, std::move(entry));
}

BodyBudget::Claim& BodyBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

BodyBudget::Claim::~Claim() { release(); }

bool BodyBudget::Claim::granted() const {
  if (!entry_) return false;
  std::lock_guard lock(state_->mutex);
  return entry_->granted;
}

void BodyBudget::Claim::release() {
  if (!entry_) return;
  std::vector<std::function<void()>> calls;
  std::function<void()> dropped;
  {
    std::lock_guard lock(state_->mutex);
    if (entry_->granted) {
      state_->held -= entry_->bytes;
    } else {
      auto& waiting = state_->waiting;
      // An entry not granted is still queued, since granting and leaving the queue happen under
      // one lock; so the find succeeds.
      waiting.erase(std::find(waiting.begin(), waiting.end(), entry_));
      dropped = std::move(entry_->on_granted);  // destroyed unlocked
    }
    // Either way the front may now fit: a release frees bytes, a drop may unblock the line.
    calls = state_->grant_locked();
  }
  // Emptied before the callbacks run, so a later release of this claim returns at once.
  entry_.reset();
  state_.reset();
  for (auto& call : calls) {
    if (call) call();
  }
}

}  // namespace vek::http
