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

std::size_t BudgetRules::share(const BudgetLimits& limits, bool others_wait) {
  return others_wait ? limits.readers_per_connection : limits.readers;
}

bool BudgetRules::gives_way(const BudgetLimits& limits, Standing reader, bool began,
                            std::chrono::milliseconds read_for, Standing waiter) {
  if (read_for >= limits.reader_time) return true;
  // A proven connection's reader that has had no message yet is more likely slowed down than
  // idle: it waits for reader_time like any other.
  return !began && reader != Standing::Proven && reader >= waiter && read_for >= limits.idle_time;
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
    Connection* own = found == connections_.end() ? nullptr : found->second.get();
    if (own != nullptr && !own->waiting.empty() && extra_ >= limits_.waiting) {
      // The line behind each connection's first call is full: the newest call of the longest
      // line (worst standing first) makes room, if that is another connection's and ranks
      // above this one as it would be.
      const Rank mine{own->standing, own->waiting.size() + 1, own};
      if (lines_.empty() || std::get<2>(*lines_.begin()) == own ||
          std::pair(std::get<0>(*lines_.begin()), std::get<1>(*lines_.begin())) <=
              std::pair(std::get<0>(mine), std::get<1>(mine))) {
        return false;
      }
      Member* evicted = std::get<2>(*lines_.begin())->waiting.back();
      unwait(evicted);
      evicted->keep();
      actions.push_back({evicted, false, too_many_calls_status()});
    }
    if (own != nullptr && own->where == Where::Remembered) {
      unlink(own);
      --remembered_count_;
    }
    if (own == nullptr) {
      auto made = std::make_unique<Connection>();
      made->key = connection;
      own = made.get();
      connections_.emplace(connection, std::move(made));
    }
    Connection* c = own;
    ++c->open;
    member->state_ = State::Waiting;
    member->let_in_ = false;
    member->began_ = false;
    member->connection_ = c;
    member->arrived_ = Clock::now();
    member->prev_ = nullptr;
    member->next_ = unfinished_head_;
    if (unfinished_head_ != nullptr) unfinished_head_->prev_ = member;
    unfinished_head_ = member;
    ++waiting_;
    if (unfinished_++ == 0) wake_.notify_all();
    c->waiting.push_back(member);
    if (c->waiting.size() == 1) {
      ++waiting_connections_;
      link(c, Where::Turn);
    } else {
      ++extra_;
    }
    rerank(c);
    fill(actions);
  }
  run(actions);
  return true;
}

void CallBudget::began(Member* member) {
  std::lock_guard lock(mutex_);
  if (member->state_ == State::Outside) return;
  member->began_ = true;
  set_standing(member->connection_, Standing::Proven);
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
      if (c->where == Where::Parked) rejoin_turn(c);
      fill(actions);
      return;
    }
  }
}

// Under the lock: a waiting member leaves the line (the newest are the ones that leave most).
void CallBudget::unwait(Member* member) {
  Connection* c = member->connection_;
  auto it = std::find(c->waiting.rbegin(), c->waiting.rend(), member);
  if (c->waiting.size() > 1) --extra_;
  c->waiting.erase(std::next(it).base());
  if (c->waiting.empty()) {
    --waiting_connections_;
    unlink(c);
  }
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

// Under the lock: keeps the connection's place among those whose line is longer than one
// call, moving its node rather than making a new one.
void CallBudget::rerank(Connection* c) {
  Lines::node_type node = c->ranked ? lines_.extract(c->rank) : std::move(c->spare);
  c->ranked = c->waiting.size() > 1;
  if (!c->ranked) {
    c->spare = std::move(node);
    return;
  }
  c->rank = {c->standing, c->waiting.size(), c};
  if (node.empty()) {
    lines_.insert(c->rank);
  } else {
    node.value() = c->rank;
    lines_.insert(std::move(node));
  }
}

void CallBudget::set_standing(Connection* c, Standing standing) {
  if (c->standing == standing) return;
  const bool in_turn = c->where == Where::Turn;
  if (in_turn) unlink(c);
  c->standing = standing;
  if (in_turn) link(c, Where::Turn);
  if (c->ranked) rerank(c);
}

// Under the lock: the rings of connections in turn (by standing), parked and remembered.
CallBudget::Ring& CallBudget::ring(Where where, Standing standing) {
  switch (where) {
    case Where::Parked:
      return parked_;
    case Where::Remembered:
      return remembered_;
    case Where::None:
    case Where::Turn:
      break;
  }
  return turn_[static_cast<std::size_t>(standing)];
}

void CallBudget::unlink(Connection* c) {
  if (c->where == Where::None) return;
  Ring& ring = this->ring(c->where, c->standing);
  (c->prev != nullptr ? c->prev->next : ring.head) = c->next;
  (c->next != nullptr ? c->next->prev : ring.tail) = c->prev;
  c->prev = c->next = nullptr;
  c->where = Where::None;
}

void CallBudget::link(Connection* c, Where where) {
  Ring& ring = this->ring(where, c->standing);
  c->prev = ring.tail;
  c->next = nullptr;
  (ring.tail != nullptr ? ring.tail->next : ring.head) = c;
  ring.tail = c;
  c->where = where;
}

void CallBudget::rejoin_turn(Connection* c) {
  unlink(c);
  link(c, Where::Turn);
}

bool CallBudget::others_wait(const Connection* c) const {
  return waiting_connections_ > (c->waiting.empty() ? 0U : 1U);
}

// Under the lock: a connection with no call open is forgotten, or remembered when proven.
void CallBudget::forget_connection_if_idle(Connection* c) {
  if (c->open != 0) return;
  unlink(c);
  if (c->ranked) lines_.erase(c->rank);
  c->ranked = false;
  if (c->standing != Standing::Proven || limits_.remembered == 0) {
    connections_.erase(c->key);
    return;
  }
  link(c, Where::Remembered);
  if (++remembered_count_ > limits_.remembered) {
    Connection* oldest = remembered_.head;
    unlink(oldest);
    --remembered_count_;
    connections_.erase(oldest->key);
  }
}

// Under the lock: hands free reader places to waiting calls, one connection after another,
// the best standing first.
void CallBudget::fill(std::vector<Action>& actions) {
  while (reading_ < limits_.readers && let_in_ < limits_.calls) {
    Connection* c = nullptr;
    for (const Ring& ring : turn_) {
      if (ring.head != nullptr) {
        c = ring.head;
        break;
      }
    }
    if (c == nullptr) {
      // A connection alone with calls waiting may grow past its share.
      if (waiting_connections_ != 1 || parked_.head == nullptr) break;
      rejoin_turn(parked_.head);
      continue;
    }
    if (c->reading >= BudgetRules::share(limits_, others_wait(c))) {
      unlink(c);  // back in turn when one of its readers ends
      link(c, Where::Parked);
      continue;
    }
    Member* member = c->waiting.front();
    if (c->waiting.size() > 1) --extra_;
    c->waiting.pop_front();
    unlink(c);
    if (c->waiting.empty()) {
      --waiting_connections_;
    } else {
      link(c, Where::Turn);
    }
    rerank(c);
    --waiting_;
    member->state_ = State::Reading;
    member->reading_since_ = Clock::now();
    member->let_in_ = true;
    ++let_in_;
    ++reading_;
    ++c->reading;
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
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Readers, the first to give way first: the worst standing, no message yet, the oldest.
  std::vector<std::tuple<Standing, bool, Clock::duration, Member*>> readers;
  std::vector<Member*> late;
  for (Member* member = unfinished_head_; member != nullptr; member = member->next_) {
    if (now - member->arrived_ >= limits_.request_time) {
      late.push_back(member);
    } else if (member->state_ == State::Reading) {
      readers.emplace_back(member->connection_->standing, !member->began_,
                           now - member->reading_since_, member);
    }
  }
  auto give_up = [&](Member* member, CallStatus why) {
    member->keep();
    actions.push_back({member, false, std::move(why)});
    if (member->state_ == State::Reading && !member->began_) {
      set_standing(member->connection_, Standing::Idle);
    }
    // Its place goes at once: what it held goes with the answer given below.
    std::vector<Action> granted;
    stop_reading(member, granted);
    actions.insert(actions.end(), granted.begin(), granted.end());
  };
  for (Member* member : late) give_up(member, request_time_status(limits_.request_time));
  if (readers.empty()) return;
  std::sort(readers.begin(), readers.end(), std::greater<>());
  // Each connection waiting for a place it may take (one below its share: calls waiting behind
  // their own connection's readers would only take turns with them) makes one reader of
  // another connection give way, if one gives way to it.
  std::vector<Connection*> waiters;
  for (const Ring& ring : turn_) {
    for (Connection* w = ring.head; w != nullptr; w = w->next) {
      if (w->reading < BudgetRules::share(limits_, others_wait(w))) waiters.push_back(w);
    }
  }
  std::size_t given = 0;
  for (Connection* w : waiters) {
    if (given == readers.size()) break;
    for (auto& [standing, idle, read_for, member] : readers) {
      if (member == nullptr || member->state_ != State::Reading || member->connection_ == w) {
        continue;
      }
      if (!BudgetRules::gives_way(limits_, standing, !idle, duration_cast<milliseconds>(read_for),
                                  w->standing)) {
        continue;
      }
      give_up(member, reader_preempted_status());
      member = nullptr;
      ++given;
      break;
    }
  }
}

void CallBudget::watch(std::stop_token stop) {
  const auto tick =
      std::clamp(std::min({limits_.request_time, limits_.reader_time, limits_.idle_time}) / 4,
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
