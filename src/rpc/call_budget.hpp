#pragma once
// What one server lets all its calls hold at once, however many connections they come on.
//
// gRPC holds a little memory for every open call, and for a call that is reading its request
// as much as the message being read (up to the receive limit); a call that reads nothing has
// only the transport's stream window (see server.cpp). So a call waits, unread, in a line
// until it is let in, and the budget bounds:
// - calls let in: at most `calls` that are reading their request or running (until they are
//   answered), and at most `readers` reading at once (`readers_per_connection` of them from one
//   connection), from the first read until the request is whole and its operation has started;
// - the line: at most `waiting` calls. A call that finds it full takes the place of the newest
//   call of the connection that ranks first (the most calls refused so far, then the most
//   waiting), when that is another connection that ranks above its own; otherwise it is
//   refused. Either way the one that loses is refused ResourceExhausted, unread. So a client
//   that floods the server pays for its flood with its own calls, on whichever connection.
// Calls are let in one connection after another, so a connection with many calls waiting
// never stands before one with few, and a client that floods the server over many
// connections delays another client by no more than one call per connection.
// And time: a call whose request is not whole within `request_time` of its arrival (waiting
// included) is given up; so is a reader that has read for `reader_time` while a call of another
// connection waits for its place.
//
//   CallBudget budget(limits);
//   if (!budget.join(call, peer)) refuse;    // ResourceExhausted; else call->may_read(), now
//                                            // or in its turn
//   ... budget.read_done(call);              // the request is whole (or the call failed)
//   budget.answered(call);                   // its answer is on its way
//   budget.leave(call);                      // the call has ended
//
// What it does not bound: the state gRPC makes for a stream before the server core sees the
// call (up to kStreamsPerConnection per connection, connections unbounded). A burst of calls on
// many connections holds that until the core has refused or lined them up, and gRPC lets it go
// only once the answer is written and the call's end has come back through its queue: about
// 12 KiB a stream with gRPC 1.51 (the call's arena, sized by gRPC alone), some 15 KiB once
// the core has it. So what a flood costs is how many of its calls are in flight, and how fast
// the core turns them round is what keeps that down: the budget's work under its lock is kept
// small (its record of a call lives in the call; nothing is allocated per call under the lock).
//
// A member's may_read() and give_up() run on the thread that made room (or the budget's own
// timer thread), never under the budget's lock; the member is kept alive meanwhile through
// keep()/let_go(). Nothing here includes gRPC.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rpc/status.hpp"

namespace vek::rpc {

struct BudgetLimits {
  std::size_t calls = 1000;
  std::size_t waiting = 1000;
  std::size_t readers = 12;
  std::size_t readers_per_connection = 4;
  std::chrono::milliseconds request_time{10000};
  std::chrono::milliseconds reader_time{1000};
};

// What a call that was given up is answered.
CallStatus too_many_calls_status();   // ResourceExhausted
CallStatus request_time_status(std::chrono::milliseconds limit);  // DeadlineExceeded
CallStatus reader_preempted_status();  // ResourceExhausted

class CallBudget {
  struct Connection;
  using Clock = std::chrono::steady_clock;

 public:
  // A call, as the budget sees it.
  class Member {
   public:
    // Its turn to read its request has come.
    virtual void may_read() noexcept = 0;
    // It is to end at once with `why`, letting go of its request.
    virtual void give_up(CallStatus why) noexcept = 0;
    virtual void keep() noexcept = 0;
    virtual void let_go() noexcept = 0;

   protected:
    Member() = default;
    ~Member() = default;

   private:
    friend class CallBudget;
    // The budget's record of the call, kept in the call itself and guarded by the budget's
    // lock: joining and leaving allocate nothing and look nothing up under that lock, which
    // every call of a flood takes several times from every gRPC thread.
    enum class State : unsigned char { Outside, Waiting, Reading, Done };
    State state_ = State::Outside;  // Outside: not joined, or left
    bool let_in_ = false;
    Connection* connection_ = nullptr;
    Clock::time_point arrived_{};
    Clock::time_point reading_since_{};
    // Among the calls still waiting or reading, the only ones the timer looks at.
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
  };

  explicit CallBudget(BudgetLimits limits);
  ~CallBudget();
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;

  // A new call of `connection` joins the line: may_read() runs at once on this thread, or later
  // in its turn. False (the call is not counted) when it is refused.
  bool join(Member* member, const std::string& connection);
  // Its request is whole, or it ended reading otherwise: its reader place goes to the next.
  // Nothing when it held none.
  void read_done(Member* member);
  // The call has been answered: its place among the calls let in goes to the next, though gRPC
  // may still be sending the answer (to a client that does not read, for as long as it does
  // not).
  void answered(Member* member);
  // A call still waiting for its turn leaves the line (its client went away): true when it
  // was waiting, and will never be told to read nor be given up.
  bool withdraw(Member* member);
  // The call has ended; it is forgotten.
  void leave(Member* member);

  struct Figures {
    std::size_t open = 0;  // let in, not ended
    std::size_t reading = 0;
    std::size_t waiting = 0;
  };
  Figures figures() const;

 private:
  using Rank = std::tuple<std::size_t, std::size_t, Connection*>;  // refused, waiting
  using Lines = std::set<Rank, std::greater<>>;
  using State = Member::State;
  struct Connection {
    std::string key;
    std::size_t open = 0;  // joined, not ended
    std::size_t reading = 0;
    std::deque<Member*> waiting;
    bool in_turn = false;
    std::size_t refused = 0;  // its calls refused for want of room so far
    bool ranked = false;      // in lines_, as `rank`
    Rank rank{};
    Lines::node_type spare;   // its place in lines_ while it has none, reused when it has again
  };
  struct Action {
    Member* member;
    bool read;  // may_read(), else give_up(why)
    CallStatus why;
  };

  void fill(std::vector<Action>& actions);
  void stop_reading(Member* member, std::vector<Action>& actions);
  void unwait(Member* member);
  void unfinish(Member* member);
  void forget_connection_if_idle(Connection* connection);
  void rerank(Connection* connection);
  static void run(std::vector<Action>& actions);
  void watch(std::stop_token stop);
  void expire(Clock::time_point now, std::vector<Action>& actions);

  const BudgetLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::unordered_map<std::string, std::unique_ptr<Connection>> connections_;
  std::deque<Connection*> turn_;  // connections with calls waiting, in turn
  // Connections with calls waiting, the one with the most calls refused first, then the one
  // with the most calls waiting.
  Lines lines_;
  std::size_t let_in_ = 0;
  std::size_t reading_ = 0;
  std::size_t waiting_ = 0;
  std::size_t unfinished_ = 0;    // members whose request is not whole yet: the timer's work
  Member* unfinished_head_ = nullptr;  // ... listed through prev_ and next_
  std::jthread timer_;          // last: it starts once everything above exists
};

}  // namespace vek::rpc
