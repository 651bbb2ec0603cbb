#pragma once
// Internal to the server: lets a thread outside the event loops (a gRPC completion) do a
// connection's work itself while the connection's strand is idle, rather than waking the loop's
// thread for it. The answer then leaves on the thread that has it: one thread wake-up less per
// request.
//
//   {
//     RunHere here;                // for one scheduling of an idle strand on this thread
//     asio::post(strand, work);    // idle strand: `work` runs now, on this thread;
//   }                              // busy strand: queued, run after what runs there now
//
// How: a connection's strand is made over IdleRunExecutor (the loop's executor, wrapped). A
// strand hands its executor the job of running its queue only when it goes from idle to busy;
// IdleRunExecutor runs that job on the calling thread when the thread has a RunHere open, and
// posts it to the loop otherwise. So the strand's own lock decides: the work never runs beside
// another of the strand's handlers, and queued handlers keep their order. Handlers that come
// while the work runs here wait in the strand's queue, which then goes to the loop as usual.
//
// Thread safety: the permission is the calling thread's own (thread-local) and is used up by
// the first strand that takes it, for that one run; nested posts go to their loops. Everything
// the work touches is the strand's, held exclusively for the run (the strand's lock gives the
// loop's thread and this one a happens-before edge either way). The connections write here
// with non-blocking sends only; what would block is left to the loop's reactor, so the calling
// thread never waits for a peer.

#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace vek::http {

class RunHere {
 public:
  // Opens the permission unless the thread already runs a strand's work here: work done that
  // way hands its own answers to their loops.
  RunHere() noexcept : before_(state()) {
    if (before_ == State::Shut) state() = State::Open;
  }
  ~RunHere() { state() = before_; }
  RunHere(const RunHere&) = delete;
  RunHere& operator=(const RunHere&) = delete;

  // Whether this thread is doing a strand's work through a RunHere now.
  static bool running() noexcept { return state() == State::Running; }

  // For IdleRunExecutor: runs `job` here when the permission is open, using it up.
  template <class Job>
  static bool run(Job&& job) {
    if (state() != State::Open) return false;
    state() = State::Running;
    struct Done {
      ~Done() { state() = State::Used; }
    } done;
    std::forward<Job>(job)();
    return true;
  }

 private:
  enum class State : unsigned char { Shut, Open, Running, Used };
  static State& state() noexcept {
    static thread_local State current = State::Shut;
    return current;
  }
  State before_;
};

// Work that cancels handlers (a close, a stream's end) never runs on a thread that answers: a
// cancel hook may take a lock the answering thread holds. There it is handed to `executor`'s
// loop instead, and true says so; elsewhere false, and the caller does it at once.
template <class Executor, class Work>
bool hand_to_loop_if_answering(const Executor& executor, Work&& work) {
  if (!RunHere::running()) return false;
  boost::asio::post(executor, std::forward<Work>(work));
  return true;
}

// An executor that forwards everything to `Inner` except one thing: a job handed to it on a
// thread with an open RunHere runs there and then.
template <class Inner>
class IdleRunExecutor {
 public:
  explicit IdleRunExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

  template <class Function>
  void execute(Function&& f) const {
    if (!RunHere::run(f)) inner_.execute(std::forward<Function>(f));
  }

  template <class Property>
  auto query(const Property& p) const
      noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
          -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const -> IdleRunExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return IdleRunExecutor<std::decay_t<decltype(boost::asio::require(inner_, p))>>(
        boost::asio::require(inner_, p));
  }

  template <class Property>
  auto prefer(const Property& p) const -> IdleRunExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return IdleRunExecutor<std::decay_t<decltype(boost::asio::prefer(inner_, p))>>(
        boost::asio::prefer(inner_, p));
  }

  friend bool operator==(const IdleRunExecutor& a, const IdleRunExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const IdleRunExecutor& a, const IdleRunExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
};

}  // namespace vek::http
