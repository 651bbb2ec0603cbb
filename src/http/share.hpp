#pragma once
// What one client may make the gateway do that it never takes an answer for, counted by what it
// does rather than by what it keeps open: requests it abandons before their answer (an HTTP/2
// stream reset, a connection closed under its requests), and answers it leaves unread.
//
// Abandoned requests are cheap for a client and dear for the gateway (each may have started a
// gRPC call), and reconnecting sidesteps any bound kept per connection. So each connection and
// each client host (the peer's address without its port) has a share of them: a burst, refilled
// at a steady rate. A connection past its own share or its host's is sent GOAWAY, and the host
// is held for a while: its new connections wait, unread, until the hold ends (too many waiting
// are refused). Connections already open go on; a client that abandons nothing never notices.
//
//   ClientShare share;                                 // one per server, under its lock
//   ClientShare::Tally tally;                          // one per connection
//   auto admission = share.admit(host, now);           // at accept: serve now, wait, or refuse
//   if (!share.abandoned(host, tally, now)) go_away(); // a request abandoned before its answer
//
// The class does no I/O and reads no clock: every call is told the time.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace vek::http {

struct ShareLimits {
  // A connection's own share: nghttp2's default bound on reset streams is a burst of 1,000
  // and 33 a second; ours is stricter in the burst, and holds across reconnects below.
  double connection_burst = 100;
  double connection_rate = 33;  // a second
  // What all connections of one host share.
  double host_burst = 200;
  double host_rate = 50;
  // How long a host past its share has its new connections wait.
  std::chrono::milliseconds hold{1000};
  // Connections of one held host waiting at once; newer ones are refused. As many as the
  // server keeps open: each reconnecting worker of an attack holds one, and a normal client's
  // connection among them must still get its turn.
  int waiting = 512;
  // Hosts remembered at once; those with nothing to remember are forgotten first.
  std::size_t hosts = 1024;
};

// A share that refills at a steady rate up to its burst; starts full.
class Refill {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // Takes one; false when none is left (and nothing is taken).
  bool take(double burst, double rate, Time now);
  // Whether it would be full at `now`: nothing of it is remembered.
  bool full(double burst, double rate, Time now) const;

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

  struct Admission {
    enum class Kind { Now, Wait, Refuse };
    Kind kind = Kind::Now;
    Time start{};  // for Wait: when the connection may be served
  };

  // A new connection from `host`. One told to wait must be reported by waited() once it is
  // served or gone.
  Admission admit(const std::string& host, Time now);
  void waited(const std::string& host);

  // A request of the connection was abandoned before its answer. False when that is past the
  // connection's or the host's share: the connection is to be sent GOAWAY, and the host is held.
  bool abandoned(const std::string& host, Tally& tally, Time now);

  // Until when `host` is held; a time already past when it is not.
  Time held_until(const std::string& host) const;
  std::size_t hosts() const { return hosts_.size(); }

 private:
  struct Host {
    Refill abandoned;
    Time held_until{};
    int waiting = 0;
  };
  Host& host(const std::string& name, Time now);
  void forget_idle(Time now);

  ShareLimits limits_;
  std::map<std::string, Host, std::less<>> hosts_;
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

}  // namespace vek::http
