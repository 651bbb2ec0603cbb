#pragma once
// Connections the TCP link has given up on. Closing one at once can kill a peer that still
// owes a reply (some firmware dies of SIGPIPE when it writes into a closed connection), so a
// retired connection is half-closed, read and discarded for a long while, and only then
// closed: when the peer has closed its side, or when its time is up. That happens on a thread
// of its own, so the link goes on at once. It is never written again.
//
// One exception: a connection that still holds bytes its peer has not acknowledged (the peer
// stopped reading) is reset at once. Kept open, those bytes would reach the peer whenever it
// reads again; their commands were reported as failed, so they must never arrive.
//
// The link asks one thing of it: whether a retired connection may still hand its peer commands
// it has taken but not read (a command written meanwhile elsewhere could overtake them).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "msp/link/transmitters/fd.hpp"

namespace vek::msp {

// What the link knows of a connection it gives up on.
struct RetiredConnection {
  std::uint64_t id = 0;          // the link's number for it
  bool unread_commands = false;  // commands its peer took may still be waiting unread
};

class ConnectionRetirer {
 public:
  using Clock = std::chrono::steady_clock;

  // linger: how long a retired connection is read before it is closed; capacity: how many are
  // held at once (beyond it the oldest is closed at once). A stop closes every one at once.
  ConnectionRetirer(std::chrono::milliseconds linger, std::size_t capacity, std::stop_token stop);
  // Closes what is still held and ends the thread.
  ~ConnectionRetirer();
  ConnectionRetirer(const ConnectionRetirer&) = delete;
  ConnectionRetirer& operator=(const ConnectionRetirer&) = delete;

  void retire(Fd connection, RetiredConnection parting = {});

  // How many connections are held open; at the capacity a further one closes the oldest.
  std::size_t holding();
  // True while a connection retired with unread commands may still deliver them: while it is
  // held, and for the linger after it was reset (its peer may still read what it took).
  bool may_deliver_commands();

 private:
  struct Retired {
    Fd fd;
    Clock::time_point until;
    RetiredConnection parting;
  };

  void run(std::stop_token own);

  const std::chrono::milliseconds linger_;
  const std::size_t capacity_;
  std::stop_token stop_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Retired> handed_;  // retired, not yet taken up by the thread
  std::size_t held_ = 0;          // taken up by the thread and still open
  std::size_t held_unread_ = 0;   // of those, the ones retired with unread commands
  Clock::time_point commands_until_{};  // a reset connection's commands may arrive until then
  std::jthread thread_;          // started by the first retirement
};

}  // namespace vek::msp
