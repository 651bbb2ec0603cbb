#pragma once
// Connections the TCP link has given up on. Closing one at once can kill a peer that still
// owes a reply (some firmware dies of SIGPIPE when it writes into a closed connection), so a
// retired connection is half-closed, read and discarded for a long while, and only then
// closed: when the peer has closed its side, or when its time is up. That happens on a thread
// of its own, so the link goes on at once. It is never written again.
//
// One exception: a connection that still holds bytes not yet sent (the peer stopped reading)
// is reset at once. Kept open, those bytes would reach the peer whenever it reads again, after
// what its replacement has carried since (SETs applied out of order); reset, they are lost,
// as a SET the link could not deliver is.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "msp/link/transmitters/fd.hpp"

namespace vek::msp {

class ConnectionRetirer {
 public:
  // linger: how long a retired connection is read before it is closed; capacity: how many are
  // held at once (beyond it the oldest is closed at once). A stop closes every one at once.
  ConnectionRetirer(std::chrono::milliseconds linger, std::size_t capacity, std::stop_token stop);
  // Closes what is still held and ends the thread.
  ~ConnectionRetirer();
  ConnectionRetirer(const ConnectionRetirer&) = delete;
  ConnectionRetirer& operator=(const ConnectionRetirer&) = delete;

  void retire(Fd connection);

  // How many connections are held open; at the capacity a further one closes the oldest.
  std::size_t holding();

 private:
  using Clock = std::chrono::steady_clock;
  struct Retired {
    Fd fd;
    Clock::time_point until;
  };

  void run(std::stop_token own);

  const std::chrono::milliseconds linger_;
  const std::size_t capacity_;
  std::stop_token stop_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Retired> handed_;  // retired, not yet taken up by the thread
  std::size_t held_ = 0;          // taken up by the thread and still open
  std::jthread thread_;          // started by the first retirement
};

}  // namespace vek::msp
