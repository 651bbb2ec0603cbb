#pragma once
// What one server lets all its calls hold at once, however many connections they come on.
//
// gRPC holds a little memory for every open call, and for a call that is reading its request
// as much as the message being read (up to the receive limit); a call that reads nothing has
// only the transport's stream window (see server.cpp). gRPC's callback interface does not tell
// when a request's bytes begin to arrive, only when a message is whole, so a reader is counted
// at what it may be sent: the readers' bound is what bounds the bytes readers hold. A call
// waits, unread, in a line until it is let in, and the budget bounds:
// - calls let in: at most `calls` that are reading their request or running (until they are
//   answered), and at most `readers` reading at once, from the first read until the request is
//   whole and its operation has started. While calls of other connections wait, a connection
//   takes at most `readers_per_connection` reader places; alone, it may take them all.
// - the line: each connection may always have one call waiting (so a connection's last waiting
//   call is never refused; connections are bounded where they are accepted), and at most
//   `waiting` calls wait behind those. A call that finds that full takes the place of the newest
//   call of the connection with the longest line (a connection of the worst standing first),
//   when that is another connection's and ranks above its own; otherwise it is refused. Either
//   way the one that loses is refused ResourceExhausted, unread.
// Places are given one connection after another, by standing: first connections one of whose
//   requests has come (proven), then new ones, then those whose last reader was given up before
//   any message of its request came (idle). A client holding calls open that never send a
//   request so falls behind every client that sends one, on whichever connection. A proven
//   standing outlives the connection's calls, for the `remembered` connections seen last.
// And time: a call whose request is not whole within `request_time` of its arrival (waiting
// included) is given up. A reader gives way to a call of another connection that waits for a
// place it may take when it has read for `reader_time`, or sooner, after `idle_time`, when no
// message of its request has come, its connection is not proven and the waiting call's
// connection stands no worse; readers with no message yet and of the worst standing go first.
//
//   CallBudget budget(limits);
//   if (!budget.join(call, peer)) refuse;    // ResourceExhausted; else call->may_read(), now
//                                            // or in its turn
//   ... budget.began(call);                  // a message of its request has come
//   ... budget.read_done(call);              // the request is whole (or the call failed)
//   budget.answered(call);                   // its answer is on its way
//   budget.leave(call);                      // the call has ended
//
// What it does not bound: the state gRPC makes for a stream before the server core sees the
// call (up to kStreamsPerConnection per connection). A burst of calls on
// many connections holds that until the core has refused or lined them up, and gRPC lets it go
// only once the answer is written and the call's end has come back through its queue: about
// 12 KiB a stream with gRPC 1.51 (the call's arena, sized by gRPC alone), some 15 KiB once
// the core has it. So what a flood costs is how many of its calls are in flight, and how fast
// the core turns them round is what keeps that down: the budget's work under its lock is kept
// small (its record of a call lives in the call; nothing is allocated per call under the lock).
//
// A member's may_read() and give_up() run on the thread that made room (or the budget's own
// timer thread), never under the budget's lock, and may meet: a member given up by the timer
// may still be told to read by another thread, and must then not read. The member is kept
// alive meanwhile through keep()/let_go(). Nothing here includes gRPC.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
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
  std::chrono::milliseconds idle_time{200};
  // Proven connections kept once their calls have all ended (a client calling one call after
  // another has none open between them), the longest unseen forgotten first. Few: what is kept
  // outlives a flood's memory and holds the pages it lies in.
  std::size_t remembered = 64;
};

// What a call that was given up is answered.
CallStatus too_many_calls_status();   // ResourceExhausted
CallStatus request_time_status(std::chrono::milliseconds limit);  // DeadlineExceeded
CallStatus reader_preempted_status();  // ResourceExhausted

// How a connection stands with the budget, best first: places go to the better standing first.
enum class Standing : unsigned char {
  Proven,  // a message of one of its requests has come
  New,     // none yet
  Idle,    // its last reader was given up before any message of its request came
};
inline constexpr std::size_t kStandings = 3;

// The rules of giving way, each written once and without state, so that a table can try them.
struct BudgetRules {
  // How many reader places a connection may hold: its share while other connections have
  // calls waiting, all of them while none has.
  static std::size_t share(const BudgetLimits& limits, bool others_wait);
  // Whether a reader of `reader`'s standing, reading for `read_for` with a message of its
  // request come or not, gives way to a waiting call of another connection standing `waiter`.
  static bool gives_way(const BudgetLimits& limits, Standing reader, bool began,
                        std::chrono::milliseconds read_for, Standing waiter);
};

class CallBudget {
  struct Connection;
  using Clock = std::chrono::steady_clock;

 public:
  // A call, as the budget sees it.
  class Member {
   public:
    // Its turn to read its request has come. It may have been given up meanwhile on another
    // thread (and even have ended): it then reads nothing.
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
    bool began_ = false;  // a message of its request has come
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
  // A message of its request has come: its connection is proven, and the reader is no longer
  // idle.
  void began(Member* member);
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
  // Connections whose lines are longer than one call, the one to lose a call first first.
  using Rank = std::tuple<Standing, std::size_t, Connection*>;  // standing, waiting
  using Lines = std::set<Rank, std::greater<>>;
  using State = Member::State;
  // Connections with calls waiting, in turn: a list through the connections themselves.
  struct Ring {
    Connection* head = nullptr;
    Connection* tail = nullptr;
  };
  enum class Where : unsigned char { None, Turn, Parked, Remembered };
  struct Connection {
    std::string key;
    std::size_t open = 0;  // joined, not ended
    std::size_t reading = 0;
    std::deque<Member*> waiting;
    Standing standing = Standing::New;
    // In turn_[standing], in parked_ (at its share), in remembered_ (no call open), or none.
    Where where = Where::None;
    Connection* prev = nullptr;
    Connection* next = nullptr;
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
  void set_standing(Connection* connection, Standing standing);
  void unlink(Connection* connection);
  void link(Connection* connection, Where where);
  void rejoin_turn(Connection* connection);
  Ring& ring(Where where, Standing standing);
  bool others_wait(const Connection* connection) const;
  static void run(std::vector<Action>& actions);
  void watch(std::stop_token stop);
  void expire(Clock::time_point now, std::vector<Action>& actions);

  const BudgetLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::unordered_map<std::string, std::unique_ptr<Connection>> connections_;
  std::array<Ring, kStandings> turn_;  // connections with calls waiting, in turn, by standing
  Ring parked_;                        // ... and those at their share, until a reader ends
  Ring remembered_;                    // connections with no call open, kept for their standing
  std::size_t remembered_count_ = 0;
  Lines lines_;
  std::size_t waiting_connections_ = 0;  // connections with calls waiting
  std::size_t let_in_ = 0;
  std::size_t reading_ = 0;
  std::size_t waiting_ = 0;
  std::size_t extra_ = 0;              // calls waiting behind their connection's first
  std::size_t unfinished_ = 0;    // members whose request is not whole yet: the timer's work
  Member* unfinished_head_ = nullptr;  // ... listed through prev_ and next_
  std::jthread timer_;          // last: it starts once everything above exists
};

}  // namespace vek::rpc
