#pragma once
// Connections the TCP link has given up on. Closing one while the flight controller may still
// answer on it can kill the firmware (some die of SIGPIPE when they write into a closed
// connection), so a retired connection is half-closed, read and discarded, and closed only
// when it is done (see RetiredConnection) or its time is up. That happens on a thread of its
// own, so the link goes on at once. It is never written again.
//
// One exception: a connection that still holds bytes its peer has not acknowledged (the peer
// stopped reading) is reset at once. Kept open, those bytes would reach the peer whenever it
// reads again; their commands were reported as failed, so they must never arrive.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "msp/link/transmitters/fd.hpp"

namespace vek::msp {

// When a connection given up on is done: its peer has closed it (it reads nothing more from
// it), or the flight controller has answered, on a later connection, a request written after
// it was given up, and nothing has come on the old one for a second since (one input answers
// in order, so it has read what was written there; one with an input per connection has at
// least stopped answering there). The one rule for closing such a connection and for letting
// go the commands held behind one left unconfirmed on it: they are held exactly until it may
// be closed. Our own closing of it (its time up, no room, a reset) changes nothing but that
// nothing more comes on it. No I/O, no clock of its own.
class RetiredConnection {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{1};

  explicit RetiredConnection(Clock::time_point given_up) : heard_(given_up) {}

  // Something came on it.
  void heard(Clock::time_point at) { heard_ = std::max(heard_, at); }
  // Its peer closed or reset it.
  void peer_closed() { peer_closed_ = true; }
  // The flight controller answered, on a later connection, a request written after this one
  // was given up.
  void answered_past() { answered_past_ = true; }

  bool done(Clock::time_point now) const {
    return peer_closed_ || (answered_past_ && now - heard_ >= kQuiet);
  }
  bool closed_by_peer() const { return peer_closed_; }

 private:
  Clock::time_point heard_;  // when something last came on it, or it was given up
  bool peer_closed_ = false;
  bool answered_past_ = false;
};

class ConnectionRetirer {
 public:
  using Clock = std::chrono::steady_clock;

  // linger: the longest a retired connection is kept; capacity: how many are held at once
  // (beyond it the oldest is closed at once; the link keeps below it). A stop closes every one
  // at once.
  ConnectionRetirer(std::chrono::milliseconds linger, std::size_t capacity, std::stop_token stop);
  // Closes what is still held and ends the thread.
  ~ConnectionRetirer();
  ConnectionRetirer(const ConnectionRetirer&) = delete;
  ConnectionRetirer& operator=(const ConnectionRetirer&) = delete;

  // `id`: the link's number for the connection, which grows with each new one; `peer_closed`:
  // its peer is known to have closed or broken it; `asked`: the link will ask whether it is
  // done (commands are held behind it), so it is not forgotten while it is the latest so asked.
  void retire(Fd connection, std::uint64_t id = 0, bool peer_closed = false, bool asked = false);
  // The flight controller has answered on connection `id`: every one retired before it has
  // been answered past (see RetiredConnection).
  void answered_on(std::uint64_t id);
  // True once connection `id` is done (see RetiredConnection), whether still held or closed;
  // false for one not retired, or forgotten (the latest few are kept, and the latest asked).
  bool done(std::uint64_t id);

  // How many connections are held open; at the capacity a further one closes the oldest.
  std::size_t holding();
  // True once the peer has closed (or reset) connection `id` itself; false when we closed it,
  // or do not know.
  bool peer_closed(std::uint64_t id);

 private:
  struct Retired {
    Fd fd;
    Clock::time_point until;
    std::uint64_t id;
  };
  // What is known of a retired connection, kept after it is closed.
  struct Known {
    std::uint64_t id;
    RetiredConnection state;
    bool asked;
  };

  void run(std::stop_token own);
  // Under the lock; null when not known.
  Known* known(std::uint64_t id);

  const std::chrono::milliseconds linger_;
  const std::size_t capacity_;
  std::stop_token stop_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Retired> handed_;    // retired, not yet taken up by the thread
  std::size_t held_ = 0;           // taken up by the thread and still open
  std::uint64_t answered_on_ = 0;  // the latest connection the flight controller answered on
  std::vector<Known> known_;       // the latest retired, oldest first
  std::jthread thread_;            // started by the first retirement
};

}  // namespace vek::msp
