#include "rpc/call_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vek::rpc {

CallStatus too_many_calls_status() {
  return make_status(Code::ResourceExhausted, "too many calls in progress");
}

CallStatus request_time_status(std::chrono::milliseconds limit) {
  return make_status(Code::DeadlineExceeded,
                     fmt::format("request not complete within {} ms", limit.count()));
}

CallStatus reader_preempted_status() {
  return make_status(Code::ResourceExhausted, "request too slow while other calls wait");
}

CallBudget::CallBudget(BudgetLimits limits)
    : limits_(limits), timer_([this](std::stop_token stop) { watch(stop); }) {}

CallBudget::~CallBudget() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

bool CallBudget::join(Member* member, const std::string& connection) {
  std::vector<Action> actions;
  {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(connection);
    if (waiting_ >= limits_.waiting) {
      // The line is full: the newest call of the connection that ranks first (most calls
      // refused, then most waiting) makes room, if that is another that ranks above this one.
      Connection* own = found == connections_.end() ? nullptr : found->second.get();
      auto mine = own ? std::pair(own->refused, own->waiting.size()) : std::pair<std::size_t, std::size_t>();
      if (lines_.empty() || std::get<2>(*lines_.begin()) == own ||
          std::pair(std::get<0>(*lines_.begin()), std::get<1>(*lines_.begin())) <= mine) {
        if (own) {
          ++own->refused;
          rerank(own);
        }
        return false;
      }
      Connection* first = std::get<2>(*lines_.begin());
      Member* evicted = first->waiting.back();
      unwait(evicted);
      ++first->refused;
      rerank(first);
      evicted->keep();
      actions.push_back({evicted, false, too_many_calls_status()});
    }
    if (found == connections_.end()) {
      auto made = std::make_unique<Connection>();
      made->key = connection;
      found = connections_.emplace(connection, std::move(made)).first;
    }
    Connection* c = found->second.get();
    ++c->open;
    member->state_ = State::Waiting;
    member->let_in_ = false;
    member->connection_ = c;
    member->arrived_ = Clock::now();
    member->prev_ = nullptr;
    member->next_ = unfinished_head_;
    if (unfinished_head_ != nullptr) unfinished_head_->prev_ = member;
    unfinished_head_ = member;
    ++waiting_;
    if (unfinished_++ == 0) wake_.notify_all();
    c->waiting.push_back(member);
    rerank(c);
    if (!c->in_turn) {
      c->in_turn = true;
      turn_.push_back(c);
    }
    fill(actions);
  }
  run(actions);
  return true;
}

void CallBudget::read_done(Member* member) {
  std::vector<Action> actions;
  {
    std::lock_guard lock(mutex_);
    if (member->state_ == State::Outside) return;
    stop_reading(member, actions);
  }
  run(actions);
}

void CallBudget::answered(Member* member) {
  std::vector<Action> actions;
  {
    std::lock_guard lock(mutex_);
    if (member->state_ == State::Outside) return;
    stop_reading(member, actions);
    if (member->let_in_) {
      member->let_in_ = false;
      --let_in_;
      fill(actions);
    }
  }
  run(actions);
}

bool CallBudget::withdraw(Member* member) {
  std::lock_guard lock(mutex_);
  if (member->state_ != State::Waiting) return false;
  unwait(member);
  return true;
}

void CallBudget::leave(Member* member) {
  std::vector<Action> actions;
  {
    std::lock_guard lock(mutex_);
    if (member->state_ == State::Outside) return;
    stop_reading(member, actions);
    Connection* c = member->connection_;
    if (member->let_in_) {
      member->let_in_ = false;
      --let_in_;
      fill(actions);
    }
    member->state_ = State::Outside;
    member->connection_ = nullptr;
    --c->open;
    forget_connection_if_idle(c);
  }
  run(actions);
}

CallBudget::Figures CallBudget::figures() const {
  std::lock_guard lock(mutex_);
  return {let_in_, reading_, waiting_};
}

// Under the lock. Ends whatever the member's request still held: its reader place or its place
// in line.
void CallBudget::stop_reading(Member* member, std::vector<Action>& actions) {
  switch (member->state_) {
    case State::Outside:
    case State::Done:
      return;
    case State::Waiting:
      unwait(member);
      return;
    case State::Reading: {
      unfinish(member);
      --reading_;
      Connection* c = member->connection_;
      --c->reading;
      if (!c->waiting.empty() && !c->in_turn) {
        c->in_turn = true;
        turn_.push_back(c);
      }
      fill(actions);
      return;
    }
  }
}

// Under the lock: a waiting member leaves the line (the newest are the ones that leave most).
void CallBudget::unwait(Member* member) {
  Connection* c = member->connection_;
  auto it = std::find(c->waiting.rbegin(), c->waiting.rend(), member);
  c->waiting.erase(std::next(it).base());
  rerank(c);
  --waiting_;
  unfinish(member);
}

// Under the lock: the member's request is whole or given up; the timer no longer looks at it.
void CallBudget::unfinish(Member* member) {
  if (member->prev_ != nullptr) {
    member->prev_->next_ = member->next_;
  } else {
    unfinished_head_ = member->next_;
  }
  if (member->next_ != nullptr) member->next_->prev_ = member->prev_;
  member->prev_ = member->next_ = nullptr;
  member->state_ = State::Done;
  --unfinished_;
}

// Under the lock: keeps the connection's place among those with calls waiting, moving its node
// rather than making a new one.
void CallBudget::rerank(Connection* c) {
  Lines::node_type node = c->ranked ? lines_.extract(c->rank) : std::move(c->spare);
  c->ranked = !c->waiting.empty();
  if (!c->ranked) {
    c->spare = std::move(node);
    return;
  }
  c->rank = {c->refused, c->waiting.size(), c};
  if (node.empty()) {
    lines_.insert(c->rank);
  } else {
    node.value() = c->rank;
    lines_.insert(std::move(node));
  }
}

void CallBudget::forget_connection_if_idle(Connection* c) {
  if (c->open != 0) return;
  if (c->in_turn) turn_.erase(std::find(turn_.begin(), turn_.end(), c));
  if (c->ranked) lines_.erase(c->rank);
  connections_.erase(c->key);
}

// Under the lock: hands free reader places to waiting calls, one connection after another.
void CallBudget::fill(std::vector<Action>& actions) {
  while (reading_ < limits_.readers && let_in_ < limits_.calls && !turn_.empty()) {
    Connection* c = turn_.front();
    turn_.pop_front();
    if (c->waiting.empty() || c->reading >= limits_.readers_per_connection) {
      c->in_turn = false;  // back in turn when one of its readers ends
      continue;
    }
    Member* member = c->waiting.front();
    c->waiting.pop_front();
    rerank(c);
    --waiting_;
    member->state_ = State::Reading;
    member->reading_since_ = Clock::now();
    member->let_in_ = true;
    ++let_in_;
    ++reading_;
    ++c->reading;
    if (!c->waiting.empty()) {
      turn_.push_back(c);
    } else {
      c->in_turn = false;
    }
    member->keep();
    actions.push_back({member, true, {}});
  }
}

void CallBudget::run(std::vector<Action>& actions) {
  for (Action& a : actions) {
    if (a.read) {
      a.member->may_read();
    } else {
      a.member->give_up(std::move(a.why));
    }
    a.member->let_go();
  }
}

// Under the lock: gives up requests past their time, and readers that hold up waiting calls.
// Only calls still waiting or reading are looked at: however many answered calls gRPC is still
// sending, the timer's work under the lock stays within the line and the readers.
void CallBudget::expire(Clock::time_point now, std::vector<Action>& actions) {
  std::vector<std::pair<Clock::time_point, Member*>> slow_readers;
  std::vector<Member*> late;
  for (Member* member = unfinished_head_; member != nullptr; member = member->next_) {
    if (now - member->arrived_ >= limits_.request_time) {
      late.push_back(member);
    } else if (member->state_ == State::Reading &&
               now - member->reading_since_ >= limits_.reader_time) {
      slow_readers.emplace_back(member->reading_since_, member);
    }
  }
  auto give_up = [&](Member* member, CallStatus why) {
    member->keep();
    actions.push_back({member, false, std::move(why)});
    // Its place goes at once: what it held goes with the answer given below.
    std::vector<Action> granted;
    stop_reading(member, granted);
    actions.insert(actions.end(), granted.begin(), granted.end());
  };
  for (Member* member : late) give_up(member, request_time_status(limits_.request_time));
  // A slow reader gives way only to a call its place lets in: one waiting on another
  // connection below its own readers' bound. Calls waiting behind their own connection's
  // readers would only take turns with them, and a client sending many large requests at once
  // would lose them one after another on a slow machine.
  auto may_take_place_of = [&](const Connection* own) {
    for (const Rank& rank : lines_) {
      const Connection* c = std::get<2>(rank);
      if (c != own && c->reading < limits_.readers_per_connection) return true;
    }
    return false;
  };
  std::sort(slow_readers.begin(), slow_readers.end());
  for (const auto& [since, member] : slow_readers) {
    if (member->state_ != State::Reading) continue;
    if (may_take_place_of(member->connection_)) give_up(member, reader_preempted_status());
  }
}

void CallBudget::watch(std::stop_token stop) {
  const auto tick = std::clamp(std::min(limits_.request_time, limits_.reader_time) / 4,
                               std::chrono::milliseconds(1), std::chrono::milliseconds(100));
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [this] { return unfinished_ != 0; })) return;
    wake_.wait_for(lock, stop, tick, [] { return false; });
    if (stop.stop_requested()) return;
    std::vector<Action> actions;
    expire(Clock::now(), actions);
    if (actions.empty()) continue;
    lock.unlock();
    run(actions);
    lock.lock();
  }
}

}  // namespace vek::rpc
