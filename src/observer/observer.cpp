/*
 * Holds permission requests as stored completions and answers them as service states change. After
 * construction, changes to the registry run through apply(): the publisher() sink records each new
 * state and moves the waiters it satisfies to woken_, and apply() grants them once the lock is
 * released. Waiters that nothing grants leave the map through the timer thread, a cancelled call
 * or the destructor. Whichever path removes a waiter under lock_ is the one that finishes it, so
 * two paths never answer the same entry.
 */
#include "observer/observer.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vek::observer {
namespace {

// A received name is echoed in an error text only up to this many characters: a long name
// must not push the answer past what a peer accepts as a status text.
constexpr std::size_t kEchoedChars = 64;

// Counts characters but cuts at byte offsets. For 65 letters "n" the loop reaches chars 64 with at
// 64, still below 65, and returns 64 letters and an ellipsis. For exactly 64 the loop condition
// fails first and the whole name is returned. For two-byte letters the cut falls at byte 128.
std::string echoed(std::string_view name) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < name.size(); ++chars) {
    if (chars == kEchoedChars) return std::string(name.substr(0, at)) + "…";
    at += util::decode_utf8(name.substr(at)).length;
  }
  return std::string(name);
}

rpc::CallStatus unknown_service(std::string_view name) {
  return rpc::invalid_argument(fmt::format("неизвестный сервис: {}", echoed(name)));
}

// Starting is left out, so a request made then waits for Ready. Failed is left out too: a failure
// does not end a wait early.
bool startable(ServiceState state) {
  return state == ServiceState::Allowed || state == ServiceState::Ready;
}

ReadyResponse granted() {
  ReadyResponse reply;
  reply.set_ready(true);
  return reply;
}

}  // namespace

Observer::Observer(std::chrono::milliseconds wait_timeout) : wait_timeout_(wait_timeout) {
  {
    std::lock_guard lock(lock_);
    // Config has no dependencies, so this first pass publishes it as Allowed. The others need no
    // publication, because a zeroed published_ entry already reads Waiting.
    registry_.recalculate_states(publisher());
  }
  timer_ = std::jthread([this](std::stop_token stop) { expire(stop); });
}

Observer::~Observer() {
  // The timer is joined before the map is emptied, so it cannot be expiring waiters while they are
  // cancelled below.
  timer_.request_stop();
  timer_.join();
  std::map<std::uint64_t, Waiter> left;
  {
    std::lock_guard lock(lock_);
    left.swap(waiters_);
  }
  // The waiters were swapped out so that they can be answered without the lock: lock_ is not
  // recursive, and a completion that led back into forget() would deadlock.
  for (auto& [key, waiter] : left) {
    waiter.done.complete(rpc::call_cancelled());
  }
}

ServiceStates::Publish Observer::publisher() {
  return [this](ServiceID id, ServiceState state) {
    published_[static_cast<std::size_t>(id)] = state;
    if (!startable(state)) return;
    // Satisfied waiters are only moved aside here, since the lock is held. Walking the map in key
    // order keeps them in arrival order, and erase() hands back the next valid iterator.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second.id == id) {
        woken_.push_back(std::move(it->second));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  };
}

template <class Change>
auto Observer::apply(Change change) {
  std::vector<Waiter> grant;
  std::vector<Waiter> gone;
  std::unique_lock lock(lock_);
  auto result = change();
  // Each woken request now takes its turn at the lock, as it would by itself: the first moves
  // its service from Allowed to Starting, the others find it Starting and change nothing.
  // A request whose caller has gone changes nothing either.
  while (!woken_.empty()) {
    // The batch is detached first because publisher() appends to woken_, and growing a vector
    // while looping over it would invalidate the loop. The outer while picks up whatever was
    // added.
    std::vector<Waiter> woken = std::exchange(woken_, {});
    for (Waiter& waiter : woken) {
      if (waiter.done.cancelled()) {
        gone.push_back(std::move(waiter));
        continue;
      }
      // The result is ignored on purpose of the rule that a woken waiter is granted: one woken by
      // Ready gets its answer although mark_starting returns false and leaves Ready in place.
      registry_.mark_starting(waiter.id, publisher());
      grant.push_back(std::move(waiter));
    }
  }
  lock.unlock();
  // Answers go out before the result is returned, so a notify_ready for config has completed the
  // msp waiters it released by the time it returns.
  for (Waiter& waiter : grant) waiter.done.complete(granted());
  for (Waiter& waiter : gone) {
    waiter.done.complete(rpc::call_cancelled());
  }
  return result;
}

ServiceState Observer::state(ServiceID id) const {
  std::lock_guard lock(lock_);
  return registry_.state(id);
}

bool Observer::drone_selected() const {
  std::lock_guard lock(lock_);
  return registry_.drone_selected();
}

ServiceState Observer::published(ServiceID id) const {
  std::lock_guard lock(lock_);
  return published_[static_cast<std::size_t>(id)];
}

std::size_t Observer::waiting(ServiceID id) const {
  std::lock_guard lock(lock_);
  std::size_t count = 0;
  for (const auto& [key, waiter] : waiters_) count += waiter.id == id ? 1 : 0;
  return count;
}

void Observer::wait_for_service(const ServiceRequest& request,
                                rpc::Completion<ReadyResponse> done) {
  auto id = service_from_name(request.service_name());
  if (!id) {
    // This text is in English while the notify methods answer through unknown_service(); the tests
    // expect both wordings exactly.
    done.complete(rpc::invalid_argument(fmt::format("unknown service: {}", echoed(request.service_name()))));
    return;
  }
  std::optional<std::uint64_t> key;
  // The check of the published state and the listing of the waiter share one critical section.
  // Were they separate, a publication falling between them would wake nobody and the request would
  // sit until its time-out.
  bool now = apply([&] {
    if (startable(published_[static_cast<std::size_t>(*id)])) {
      // The published value ends the wait at once; the state is read again by mark_starting.
      if (!done.cancelled()) registry_.mark_starting(*id, publisher());
      return true;
    }
    key = next_key_++;
    bool first = waiters_.empty();
    // The completion is copied, not moved, because on_cancel is still called on it after the
    // waiter is listed.
    waiters_.emplace(*key, Waiter{*id, std::chrono::steady_clock::now() + wait_timeout_, done});
    // Only the first waiter needs to wake the timer. Otherwise it already sleeps towards the
    // earliest deadline, and a later arrival never has an earlier one.
    if (first) timer_wake_.notify_all();
    return false;
  });
  if (now) {
    done.complete(granted());
    return;
  }
  // Added after the request is listed: a caller gone in between is forgotten at once.
  done.on_cancel([this, key = *key] { forget(key); });
}

void Observer::forget(std::uint64_t key) {
  // Declared outside the locked block so that the completion is destroyed after the lock is
  // released.
  std::optional<Waiter> gone;
  {
    std::lock_guard lock(lock_);
    auto it = waiters_.find(key);
    // The key may be gone already, when a grant, the timer or the destructor took the waiter
    // first; there is then nothing to forget.
    if (it == waiters_.end()) return;
    gone.emplace(std::move(it->second));
    waiters_.erase(it);
  }
}

void Observer::expire(std::stop_token stop) {
  std::unique_lock lock(lock_);
  while (!stop.stop_requested()) {
    if (waiters_.empty()) {
      timer_wake_.wait(lock, stop, [this] { return !waiters_.empty(); });
      continue;
    }
    auto first = waiters_.begin()->second.deadline;
    if (std::chrono::steady_clock::now() < first) {
      // The predicate is always false, so only the deadline or a stop ends this sleep. If the
      // front waiter has left meanwhile, the loop simply reads the new front.
      timer_wake_.wait_until(lock, stop, first, [] { return false; });
      continue;
    }
    std::vector<Waiter> expired;
    auto now = std::chrono::steady_clock::now();
    // Deadlines rise with the keys, so the loop can stop at the first one still ahead. With
    // deadlines at 100, 120 and 150 ms and now at 130, two are taken and the third stays.
    while (!waiters_.empty() && waiters_.begin()->second.deadline <= now) {
      expired.push_back(std::move(waiters_.begin()->second));
      waiters_.erase(waiters_.begin());
    }
    lock.unlock();
    // A time-out changes nothing: the service keeps its state.
    for (Waiter& waiter : expired) {
      waiter.done.complete(rpc::make_status(rpc::Code::DeadlineExceeded,
                                           "превышено время ожидания для запуска"));
    }
    // Releases the completions while the lock is still free, before the next round takes it.
    expired.clear();
    lock.lock();
  }
}

rpc::Answer<Observer::Empty> Observer::notify_ready(const NotifyRequest& request) {
  auto id = service_from_name(request.service_name());
  if (!id) return unknown_service(request.service_name());
  return apply([&]() -> rpc::Answer<Empty> {
    // Success can wake two groups at once: waiters on this service, now Ready, and waiters on
    // dependents that the start rule has just made Allowed.
    if (!registry_.mark_ready(*id, publisher())) {
      return rpc::make_status(rpc::Code::FailedPrecondition,
                              "не удалось перевести сервис в статус запущенного");
    }
    return Empty{};
  });
}

rpc::Answer<Observer::Empty> Observer::notify_failed(const FailedRequest& request) {
  auto id = service_from_name(request.service_name());
  if (!id) return unknown_service(request.service_name());
  return apply([&]() -> rpc::Answer<Empty> {
    // Accepted from any state, even Failed. It publishes only Failed, so it grants no waiter.
    registry_.mark_failed(*id, publisher());
    return Empty{};
  });
}

rpc::Answer<Observer::Empty> Observer::notify_drone_selected(const SelectRequest&) {
  return apply([&]() -> rpc::Answer<Empty> {
    registry_.mark_drone_selected(publisher());
    return Empty{};
  });
}

// Each handler captures its own copy of the shared pointer, so the observer lives at least as long
// as the table's handlers.
rpc::ServiceTable observer_table(std::shared_ptr<Observer> observer) {
  using Empty = Observer::Empty;
  // Every method is bookkeeping under one short lock: all run inline.
  return {"vek.observer.ObserverService",
          {
              rpc::row("WaitForService", rpc::Mode::Inline,
                       [observer](const ServiceRequest& r, rpc::Completion<ReadyResponse> done) {
                         observer->wait_for_service(r, std::move(done));
                       }),
              rpc::row("NotifyReady", rpc::Mode::Inline,
                       [observer](const NotifyRequest& r) -> rpc::Answer<Empty> {
                         return observer->notify_ready(r);
                       }),
              rpc::row("NotifyFailed", rpc::Mode::Inline,
                       [observer](const FailedRequest& r) -> rpc::Answer<Empty> {
                         return observer->notify_failed(r);
                       }),
              rpc::row("NotifyDroneSelected", rpc::Mode::Inline,
                       [observer](const SelectRequest& r) -> rpc::Answer<Empty> {
                         return observer->notify_drone_selected(r);
                       }),
          }};
}

}  // namespace vek::observer
