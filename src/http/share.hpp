#pragma once
// What one connection may make the server do that it never takes an answer for, and which
// connection gives way when the server is full. A client is a connection: on loopback every
// local program has the same address, so nothing is kept, shared or held per address, and one
// client's abuse never costs another connection anything.
//
// Abandoned requests (an HTTP/2 stream reset, a connection closed under its requests) are cheap
// for a client and dear for the server (each may have started a call). Each connection has a
// share of them: a burst, refilled at a steady rate. The whole server has a budget of them too;
// while all connections together are past it, a connection's own burst is smaller, so that the
// connections doing the abandoning reach their end sooner. A connection past its share is sent
// GOAWAY; no other connection notices, and a client that abandons a request now and then (as a
// browser tab does) never comes near its share, pressed or not.
//
//   ClientShare share;                                 // one per server, under its lock
//   ClientShare::Tally tally;                          // one per connection
//   if (!share.abandoned(tally, now)) go_away();       // a request abandoned before its answer
//
// The class does no I/O and reads no clock: every call is told the time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vek::http {

struct ShareLimits {
  // A connection's own share: nghttp2's default bound on reset streams is a burst of 1,000
  // and 33 a second; ours is stricter in the burst.
  double connection_burst = 100;
  double connection_rate = 33;  // a second
  // What all connections together may abandon before each connection's burst shrinks.
  double server_burst = 400;
  double server_rate = 200;
  // A connection's burst while the whole server is past its budget: far above what a normal
  // client abandons at once, far below what an attack sends in one write.
  double pressed_burst = 10;
};

// A share that refills at a steady rate up to its burst; starts full.
class Refill {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // Takes one; false when none is left (and nothing is taken).
  bool take(double burst, double rate, Time now);
  // Whether one could be taken now.
  bool left(double burst, double rate, Time now) const { return level(burst, rate, now) + 1 <= burst; }

 private:
  double level(double burst, double rate, Time now) const;
  double used_ = 0;  // below the burst
  Time at_{};
};

class ClientShare {
 public:
  using Time = Refill::Time;

  explicit ClientShare(ShareLimits limits = {}) : limits_(limits) {}

  // A connection's own record, kept by the connection.
  struct Tally {
    Refill abandoned;
  };

  // A request of the connection was abandoned before its answer. False when that is past the
  // connection's share: the connection is to be sent GOAWAY.
  bool abandoned(Tally& tally, Time now);

  // Whether all connections together are past the server's budget now.
  bool pressed(Time now) const { return !server_.left(limits_.server_burst, limits_.server_rate, now); }

 private:
  ShareLimits limits_;
  Refill server_;
};

// Answers held for a reader that does not read: bytes of answers handed to a connection and not
// yet written, counted per connection and over the whole server. A connection may hold up to
// its bound; past the whole server's, only a small amount, so that the readers that do not read
// are the ones closed, never a client that reads its answers as they come. One answer alone,
// whatever its size, may always be held.
struct HoldLimits {
  std::size_t connection = 1024 * 1024;
  std::size_t total = 32 * 1024 * 1024;
  std::size_t small = 64 * 1024;
  // What an answer held costs beyond its bytes: the stream's records here and in nghttp2.
  std::size_t per_answer = 4 * 1024;
};

// Whether a connection holding `before` bytes of answers may take one of `bytes` more while the
// whole server holds `total` with it.
bool may_hold(const HoldLimits& limits, std::size_t before, std::size_t bytes, std::size_t total);

// What a connection has done, for choosing the one that makes room when the server is full.
struct Standing {
  int calls = 0;             // handlers at work for it: its calls under way
  bool completed = false;    // it has had a request answered
  std::int64_t since = 0;    // when it last had an answer, or was accepted if never (ns)
};

// A connection accepted or answered within this long is still at work on its client's side:
// a newcomer whose request is on its way, a keep-alive client between its requests.
inline constexpr std::int64_t kRecentNs = 1'000'000'000;

// How many handlers a connection may have at work at once while the server is pressed (past
// its budget of abandoned requests): as many requests as it has had answered beyond those it
// abandoned, and at least kUnprovenAtWork (as many as a browser opens at once). A connection
// that has shown nothing yet, as every connection of a reconnecting attack is, starts no more
// calls than that for its resets to cancel; a client with a record of taking its answers is not
// held back. Unbounded while the server is not pressed.
inline constexpr int kUnprovenAtWork = 8;
constexpr bool may_start(bool pressed, int at_work, long answered, long abandoned) {
  return !pressed || at_work < kUnprovenAtWork || at_work < answered - abandoned;
}

// The connection that makes room for a newcomer at `now`: the one that has done the least.
// First those idle past kRecentNs that were never answered and have no call (silent, a head
// never finished). Then those holding calls without an answer for that long, the one holding
// the most first: a program's connections holding calls make room among themselves, never for a
// kept client calling now and then; with them newcomers holding calls that opened before every
// silent newcomer. Then those answered long ago, now without a call (as one waiting for room for
// its upload); then newcomers without a call yet (a request may be on its way); then the other
// newcomers holding calls; then keep-alive clients answered recently, between their requests.
// Within each, the one idle longest. Never one answered recently with a call under way: nothing
// when every connection is such (the newcomer is then refused).
std::optional<std::size_t> to_make_room(std::span<const Standing> open, std::int64_t now);

}  // namespace vek::http
