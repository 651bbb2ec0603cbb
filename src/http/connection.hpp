#pragma once
// Internal to the server: what both protocol handlers share. Includes Asio and Beast, so only
// the server's own sources include it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <vector>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "http/budget.hpp"
#include "http/exchange.hpp"
#include "http/router.hpp"
#include "http/run_here.hpp"
#include "http/server.hpp"
#include "http/share.hpp"
#include "util/idle_trim.hpp"

namespace vek::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kLogTarget = "vek_api_gateway::http";

// An event loop whose pending work can be ended before the loop object itself goes. An answer
// handed over from another thread holds its connection's strand and may outlive the server,
// and a strand let go needs its loop's services to exist still: the server ends each loop's work
// when it stops, and the loop object goes with the last holder (see LoopGuard).
class Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  using asio::io_context::shutdown;  // destroys pending handlers; called again by the destructor
};

// Whether the event loops still run: answers from other threads reach connections only while
// they do. A thread handing an answer over (posting it, or writing it itself) is inside while it
// does; the server's end shuts the guard, waiting for those inside, before it stops the loops.
// Entries nest: work done inside may hand over answers of its own. It holds the loops, so that
// strands held by answers still to come are let go while their loops exist.
class LoopGuard {
 public:
  explicit LoopGuard(std::vector<std::shared_ptr<Loop>> loops = {}) : loops_(std::move(loops)) {}

  // Held while inside; empty (false) when the loops no longer run.
  class Inside {
   public:
    explicit Inside(LoopGuard* guard) noexcept : guard_(guard) {}
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    ~Inside() {
      if (guard_ != nullptr) guard_->leave();
    }
    explicit operator bool() const noexcept { return guard_ != nullptr; }

   private:
    LoopGuard* guard_;
  };

  Inside enter() {
    std::lock_guard lock(mutex_);
    if (!open_) return Inside(nullptr);
    ++inside_;
    return Inside(this);
  }
  void shut() {
    std::unique_lock lock(mutex_);
    open_ = false;
    left_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) left_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable left_;
  bool open_ = true;
  int inside_ = 0;
  const std::vector<std::shared_ptr<Loop>> loops_;
};

// The open connections, for choosing which one makes room when the bound is reached. Each
// entry says when its connection last made progress (accepted, or a request answered), whether
// it has had any request answered, and whether a handler is at work for it; the owner of the
// connection says how to close it. Entries are touched from every loop, so their figures are
// atomics and the list a mutex's.
struct ConnectionEntry {
  std::atomic<std::int64_t> progress{0};  // steady clock, nanoseconds
  std::atomic<bool> completed{false};
  std::atomic<int> calls{0};  // handlers at work for it
  bool evicting = false;        // under the registry's mutex
  std::function<void()> evict;  // under the registry's mutex; posts to the strand
};

class ConnectionRegistry {
 public:
  // Connections told to make room that may still be closing while newcomers are accepted.
  static constexpr int kClosing = 32;

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::list<std::shared_ptr<ConnectionEntry>>::iterator add(
      std::shared_ptr<ConnectionEntry> entry) {
    std::lock_guard lock(mutex_);
    ++open_;
    return entries_.insert(entries_.end(), std::move(entry));
  }

  void remove(std::list<std::shared_ptr<ConnectionEntry>>::iterator at) {
    std::function<void()> evict;
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      if (!(*at)->evicting) --open_;
      evict = std::move((*at)->evict);  // destroyed outside the lock
      entries_.erase(at);
      if (resume_ && entries_.size() < resume_below_) resume = std::exchange(resume_, {});
    }
    if (resume) resume();
  }

  // Whether another connection may be accepted now. Every connection accepted holds its
  // descriptor and memory until it has closed, those told to make room included: at most
  // `bound` and kClosing more may be held. When that many are, newcomers wait in the listener's
  // backlog, holding nothing of the server's, and `resume` runs once one has gone. So however
  // fast connections come and go, the server never holds more than that, nor a connection it
  // has accepted and does not serve.
  bool may_accept(int bound, std::function<void()> resume) {
    std::function<void()> before;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    const auto limit = static_cast<std::size_t>(std::max(bound, 1) + kClosing);
    if (entries_.size() < limit) return true;
    resume_below_ = limit;
    before = std::exchange(resume_, std::move(resume));
    return false;
  }

  // A connection chosen while it changed hands is closed by its new owner at once.
  void set_evict(ConnectionEntry& entry, std::function<void()> evict) {
    std::lock_guard lock(mutex_);
    entry.evict.swap(evict);
    if (entry.evicting) entry.evict();
  }

  // Called before a new connection is admitted: when `bound` connections are open already, the
  // one chosen by to_make_room is told to close. False when every open connection is at work
  // recently: the newcomer is then refused, never left waiting unread.
  bool make_room(int bound) {
    std::lock_guard lock(mutex_);
    if (open_ < bound) return true;
    standings_.clear();
    candidates_.clear();
    for (const auto& entry : entries_) {
      // One still changing hands has no way to close yet; it counts as under way.
      if (entry->evicting || !entry->evict) continue;
      standings_.push_back(Standing{entry->calls.load(), entry->completed.load(),
                                    entry->progress.load()});
      candidates_.push_back(entry.get());
    }
    std::optional<std::size_t> chosen = to_make_room(standings_, now());
    if (!chosen) return false;
    ConnectionEntry* victim = candidates_[*chosen];
    victim->evicting = true;
    --open_;
    victim->evict();
    return true;
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<ConnectionEntry>> entries_;
  std::vector<Standing> standings_;  // make_room's, kept for their memory
  std::vector<ConnectionEntry*> candidates_;
  int open_ = 0;  // not counting those told to make room
  std::function<void()> resume_;  // may_accept's, until a connection goes
  std::size_t resume_below_ = 0;
};

// The share (share.hpp) of every connection, from any loop.
class SharedShare {
 public:
  explicit SharedShare(const ShareLimits& limits) : share_(limits) {}
  bool abandoned(ClientShare::Tally& tally) {
    std::lock_guard lock(mutex_);
    return share_.abandoned(tally, std::chrono::steady_clock::now());
  }
  bool pressed() {
    std::lock_guard lock(mutex_);
    return share_.pressed(std::chrono::steady_clock::now());
  }

 private:
  std::mutex mutex_;
  ClientShare share_;
};

struct ServerContext {
  explicit ServerContext(const ServerOptions& options)
      : options(options), bodies(options.body_budget), share(options.share) {}
  std::shared_ptr<const Site> site;
  ServerOptions options;
  BodyBudget bodies;  // every connection's request bodies
  SharedShare share;
  std::atomic<std::size_t> held{0};  // bytes of answers held for readers, every connection's
  std::atomic<std::uint64_t> last_connection{0};  // numbers the connections
  std::shared_ptr<LoopGuard> guard;  // set by the server, with its loops
  ConnectionRegistry connections;
  std::unique_ptr<util::IdleTrim> idle_trim;  // only when the options ask for it
};

// One open connection, registered for as long as it lives. Its owner (first the preface
// reader, then the protocol's connection) reports progress and work, and says how it closes.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<ServerContext> context)
      : context_(std::move(context)),
        entry_(std::make_shared<ConnectionEntry>()),
        accepted_(std::chrono::steady_clock::now()),
        number_(++context_->last_connection) {
    entry_->progress = ConnectionRegistry::now();
    at_ = context_->connections.add(entry_);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (!context_) return;
    context_->connections.remove(at_);
    // What the connection held (its buffers, its answers unread) goes back with it.
    if (context_->idle_trim) context_->idle_trim->touch();
  }
  ServerContext& context() const { return *context_; }
  // What the connection's requests carry as their client.
  std::uint64_t number() const { return number_; }
  // By when the client must have opened its protocol: the first bytes and, on HTTP/2, its
  // settings (ServerOptions::handshake_timeout).
  std::chrono::steady_clock::time_point handshake_deadline() const {
    return accepted_ + context_->options.handshake_timeout;
  }
  // By when an HTTP/1 client's first request head must be whole.
  std::chrono::steady_clock::time_point first_head_deadline() const {
    return accepted_ + context_->options.head_timeout;
  }

  // A request was answered.
  void progressed() const {
    entry_->progress = ConnectionRegistry::now();
    entry_->completed = true;
    if (context_->idle_trim) context_->idle_trim->touch();
  }
  // Whether a handler works for the connection now.
  void busy(bool busy) const { entry_->calls = busy ? 1 : 0; }
  // How many handlers work for it now (HTTP/2: one per call under way).
  void at_work(int calls) const { entry_->calls = calls; }

  // The client abandoned a request before its answer: false when that is past its share (the
  // connection is then to be sent GOAWAY).
  bool abandoned() { return context_->share.abandoned(tally_); }
  // Whether the whole server is past its budget of abandoned requests (share.hpp).
  bool pressed() const { return context_->share.pressed(); }
  // A call ended without an answer: its memory is given back like an answered one's.
  void ended_unanswered() const {
    if (context_->idle_trim) context_->idle_trim->touch();
  }

  // How the owner closes the connection to make room: owner->evict() runs on the owner's
  // strand, while the owner still exists.
  template <class Owner>
  void on_evict(const std::shared_ptr<Owner>& owner, asio::any_io_executor executor) const {
    context_->connections.set_evict(*entry_, [weak = std::weak_ptr<Owner>(owner), executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->evict();
      });
    });
  }

 private:
  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<ConnectionEntry> entry_;
  std::list<std::shared_ptr<ConnectionEntry>>::iterator at_;
  std::chrono::steady_clock::time_point accepted_;
  std::uint64_t number_;
  ClientShare::Tally tally_;
};

// Bytes of one answer held for its reader, counted in its connection's and the server's
// figures until it has been written or its stream has gone.
class HeldAnswer {
 public:
  HeldAnswer() = default;
  HeldAnswer(std::atomic<std::size_t>& total, std::size_t& connection, std::size_t bytes)
      : total_(&total), connection_(&connection), bytes_(bytes) {
    total_->fetch_add(bytes_);
    *connection_ += bytes_;
  }
  HeldAnswer(HeldAnswer&& other) noexcept
      : total_(std::exchange(other.total_, nullptr)),
        connection_(other.connection_),
        bytes_(other.bytes_) {}
  HeldAnswer& operator=(HeldAnswer&& other) noexcept {
    if (this != &other) {
      release();
      total_ = std::exchange(other.total_, nullptr);
      connection_ = other.connection_;
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~HeldAnswer() { release(); }
  void release() {
    if (!total_) return;
    total_->fetch_sub(bytes_);
    *connection_ -= bytes_;
    total_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* total_ = nullptr;
  std::size_t* connection_ = nullptr;
  std::size_t bytes_ = 0;
};

// The strand of a new connection on `loop`: one over IdleRunExecutor, so that an answer from
// another thread can be written by that thread while the connection is idle (run_here.hpp).
inline asio::strand<IdleRunExecutor<asio::io_context::executor_type>> connection_strand(
    asio::io_context& loop) {
  return asio::make_strand(IdleRunExecutor(loop.get_executor()));
}

// An exchange whose answers reach `on_answer(key, exchange, response)` on the connection's
// strand, only while the connection object still exists and the loop runs. When the strand is
// idle, on_answer runs at once on the answering thread (RunHere) and writes what the socket
// takes without waiting; the rest of the write, and any work beyond arming the wait for the
// next request, goes to the loop. A connection never runs a cancel hook on such a thread (a
// close it comes to is handed to the loop), so the answering thread may hold locks of its own.
//
// Thread safety: on_answer runs under the strand either way, so it never runs beside the
// connection's other handlers; the guard keeps the loops (and the reactor the write uses)
// alive until it returns.
template <class Connection, class Key>
std::shared_ptr<Exchange> make_exchange(const std::shared_ptr<Connection>& connection, Key key) {
  auto holder = std::make_shared<std::weak_ptr<Exchange>>();
  // The strand goes before the guard that keeps its loop (members go in reverse order).
  struct Target {
    std::shared_ptr<LoopGuard> guard;
    decltype(connection->executor()) executor;
  };
  auto exchange = std::make_shared<Exchange>(
      [target = Target{connection->context().guard, connection->executor()},
       weak = std::weak_ptr<Connection>(connection), key, holder](Response response) {
        const auto& [guard, executor] = target;
        auto inside = guard->enter();
        if (!inside) return;
        RunHere here;
        asio::post(executor, [weak, key, holder, response = std::move(response)]() mutable {
          auto self = weak.lock();
          auto exchange = holder->lock();
          if (self && exchange) self->on_answer(key, exchange.get(), std::move(response));
        });
      });
  *holder = exchange;
  return exchange;
}

// By when a body's rest of `bytes`, granted room now, must have come: at the minimum rate, with
// a second's grace, and never after the body's own `deadline`.
inline std::chrono::steady_clock::time_point rest_deadline(
    const ServerOptions& options, std::size_t bytes,
    std::chrono::steady_clock::time_point deadline) {
  const auto rate = std::max<std::size_t>(options.body_min_rate, 1);
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(1) +
                   std::chrono::milliseconds(bytes * 1000 / rate);
  return std::min(deadline, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
}

// Runs a route's handler; a handler that throws is answered 500 rather than unwinding the loop.
void run_handler(const Route& route, Request request, const std::shared_ptr<Exchange>& exchange);

void serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer, ConnectionSlot slot);
void serve_h2(beast::tcp_stream stream, beast::flat_buffer buffer, ConnectionSlot slot);

// "[::1]:41234", for log lines about one connection.
std::string peer_text(const tcp::socket& socket);

}  // namespace vek::http
