#pragma once
// Connections the TCP link has given up on. Closing one while the flight controller may still
// answer on it can kill the firmware (some die of SIGPIPE when they write into a closed
// connection), so a retired connection is half-closed, read and discarded, and closed only
// when that can no longer happen: its peer has closed it, the flight controller has answered
// on a later connection (one input answers in order: nothing more is owed on this one) and
// nothing has come on this one for a second, or its time is up. That happens on a thread of its
// own, so the link goes on at once. It is never written again.
//
// One exception: a connection that still holds bytes its peer has not acknowledged (the peer
// stopped reading) is reset at once. Kept open, those bytes would reach the peer whenever it
// reads again; their commands were reported as failed, so they must never arrive.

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

  // `id`: the link's number for the connection, which grows with each new one.
  void retire(Fd connection, std::uint64_t id = 0);
  // The flight controller has answered on connection `id`: those retired before it owe nothing
  // more and are closed once a second passes with nothing coming on them.
  void answered_on(std::uint64_t id);

  // How many connections are held open; at the capacity a further one closes the oldest.
  std::size_t holding();
  // True once the peer has closed (or reset) connection `id` itself, so that it reads nothing
  // more from it; false when we closed it, or do not know (the latest few are kept).
  bool peer_closed(std::uint64_t id);

 private:
  struct Retired {
    Fd fd;
    Clock::time_point until;
    std::uint64_t id;
    Clock::time_point heard;  // when something last came on it (or it was retired)
  };

  void run(std::stop_token own);

  const std::chrono::milliseconds linger_;
  const std::size_t capacity_;
  std::stop_token stop_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Retired> handed_;             // retired, not yet taken up by the thread
  std::size_t held_ = 0;                    // taken up by the thread and still open
  std::uint64_t answered_on_ = 0;           // retired before this one: answered past, closed
  std::vector<std::uint64_t> peer_closed_;  // the latest ones their peer closed
  std::jthread thread_;                     // started by the first retirement
};

}  // namespace vek::msp
