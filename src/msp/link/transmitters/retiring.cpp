#include "msp/link/transmitters/retiring.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace vek::msp {
namespace {

// Polls are cut into slices so that a stop, or a newly retired connection, is seen promptly.
constexpr std::chrono::milliseconds kSlice{50};
// How many retired connections are remembered, closed or not.
constexpr std::size_t kKnownKept = 16;

// What reading a retired connection found.
enum class Read { Nothing, Something, Closed };

// Reads and drops what is waiting.
Read read_waiting(int fd) {
  std::uint8_t chunk[2048];
  Read found = Read::Nothing;
  for (int reads = 0; reads < 64; ++reads) {  // a peer that keeps sending is read on next turn
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      found = Read::Something;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? found : Read::Closed;
  }
  return found;
}

// Bytes written on the connection that its peer has not acknowledged yet (sent or not); 0
// where the socket cannot tell.
int unacknowledged_bytes(int fd) {
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return 0;
  return unacknowledged;
}

// Closes with a reset: what is not acknowledged is dropped, never delivered.
void close_abortively(Fd connection) {
  linger abort{1, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  connection.reset();
}

}  // namespace

ConnectionRetirer::ConnectionRetirer(std::chrono::milliseconds linger, std::size_t capacity,
                                     std::stop_token stop)
    : linger_(linger), capacity_(std::max<std::size_t>(capacity, 1)), stop_(std::move(stop)) {}

ConnectionRetirer::~ConnectionRetirer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void ConnectionRetirer::retire(Fd connection, std::uint64_t id, bool peer_closed, bool asked) {
  if (!connection.valid()) return;
  {
    std::lock_guard lock(mutex_);
    RetiredConnection state(Clock::now());
    if (peer_closed) state.peer_closed();
    if (asked) {
      for (auto& k : known_) k.asked = false;
    }
    known_.push_back({id, state, asked});
    if (known_.size() > kKnownKept) {
      known_.erase(
          std::find_if(known_.begin(), known_.end(), [](const Known& k) { return !k.asked; }));
    }
  }
  if (unacknowledged_bytes(connection.get()) > 0) {
    close_abortively(std::move(connection));
    return;
  }
  // The peer learns that nothing more comes from here; what it still sends is read.
  ::shutdown(connection.get(), SHUT_WR);
  if (stop_.stop_requested()) return;  // closed here: nobody is left to read for
  {
    std::lock_guard lock(mutex_);
    handed_.push_back({std::move(connection), Clock::now() + linger_, id});
  }
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token own) { run(std::move(own)); });
  } else {
    wake_.notify_one();
  }
}

ConnectionRetirer::Known* ConnectionRetirer::known(std::uint64_t id) {
  auto it = std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.id == id; });
  return it == known_.end() ? nullptr : &*it;
}

void ConnectionRetirer::answered_on(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (id <= answered_on_) return;
  answered_on_ = id;
  for (auto& k : known_) {
    if (k.id < id) k.state.answered_past();
  }
  wake_.notify_one();
}

bool ConnectionRetirer::done(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const Known* k = known(id);
  return k != nullptr && k->state.done(Clock::now());
}

bool ConnectionRetirer::peer_closed(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const Known* k = known(id);
  return k != nullptr && k->state.closed_by_peer();
}

std::size_t ConnectionRetirer::holding() {
  std::lock_guard lock(mutex_);
  return handed_.size() + held_;
}

void ConnectionRetirer::run(std::stop_token own) {
  std::vector<Retired> held;
  std::vector<Read> reads;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (held.empty()) wake_.wait(lock, own, [&] { return !handed_.empty(); });
      for (auto& r : handed_) held.push_back(std::move(r));
      handed_.clear();
      held_ = held.size();
    }
    if (own.stop_requested() || stop_.stop_requested()) return;  // `held` closes them all
    std::vector<Retired> closing;
    if (held.size() > capacity_) {
      const auto beyond = static_cast<std::ptrdiff_t>(held.size() - capacity_);
      std::move(held.begin(), held.begin() + beyond, std::back_inserter(closing));
      held.erase(held.begin(), held.begin() + beyond);
    }
    std::vector<pollfd> polls;
    polls.reserve(held.size());
    for (const auto& r : held) polls.push_back({r.fd.get(), POLLIN, 0});
    ::poll(polls.data(), polls.size(), static_cast<int>(kSlice.count()));
    // Read without the lock; what was found is told to each one's state under it.
    reads.assign(held.size(), Read::Nothing);
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (polls[i].revents != 0) reads[i] = read_waiting(held[i].fd.get());
    }
    const auto now = Clock::now();
    std::vector<Retired> kept;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < held.size(); ++i) {
        auto& r = held[i];
        Known* k = known(r.id);
        if (k != nullptr && reads[i] == Read::Something) k->state.heard(now);
        if (k != nullptr && reads[i] == Read::Closed) k->state.peer_closed();
        const bool open =
            now < r.until && reads[i] != Read::Closed && (k == nullptr || !k->state.done(now));
        (open ? kept : closing).push_back(std::move(r));
      }
      held_ = kept.size();
    }
    held = std::move(kept);
    closing.clear();  // counted out first: whoever sees one closed sees it no longer held
  }
}

}  // namespace vek::msp
