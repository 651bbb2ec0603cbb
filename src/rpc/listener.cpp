/*
 * Listens on one address and hands accepted sockets to a callback, within the limits a
 * ConnectionGate keeps. open() prepares the descriptors, start() stores the callback and starts
 * one thread, and run() on that thread polls for a stop, for new connections and for the end of
 * those it holds. Each connection has two descriptors: `handoff`, given away when it is served,
 * and `watch`, kept to see it end. An end frees a place in the gate, which may name a waiting
 * connection to serve next.
 */
#include "rpc/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "util/log.hpp"
#include "util/os_error.hpp"

namespace vek::rpc {
namespace {

constexpr std::string_view kTarget = "vek_api_core::rpc";

// How long accepting pauses when the process is out of descriptors or memory (the connection
// stays queued), and how long a connection reporting an error without a hang-up is not polled.
constexpr auto kRest = std::chrono::milliseconds(100);

constexpr int kBacklog = 4096;  // the kernel bounds it further (somaxconn)

// Room for either address family; `length` is the size of the one in use, as bind() wants it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "[::1]:50060" or "127.0.0.1:50060".
std::optional<Address> parse(std::string_view address) {
  // The last colon, since an IPv6 host has colons of its own: "[::1]:50060" splits into "[::1]"
  // and "50060".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number, so "80x" and an empty port fail, as does 65536. Port 0 passes
  // and lets the kernel choose.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  Address out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& sa = reinterpret_cast<sockaddr_in6&>(out.storage);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton() needs a terminated string, which a view does not promise. It takes numeric
    // addresses only, so a host name is refused.
    std::string ip(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, ip.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    out.length = sizeof sa;
  } else {
    auto& sa = reinterpret_cast<sockaddr_in&>(out.storage);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string ip(host);
    if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    out.length = sizeof sa;
  }
  return out;
}

// The peer's address without its port, as the gate keys it.
std::string peer_key(const sockaddr_storage& sa) {
  // The raw address bytes, 16 for IPv6 and 4 for IPv4: connections from different ports of one
  // host share a key, and the two families never collide.
  if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  if (sa.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa).sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  return {};
}

}  // namespace

util::Result<std::unique_ptr<Listener>> Listener::open(const std::string& address,
                                                       ConnectionLimits limits) {
  auto parsed = parse(address);
  if (!parsed) return util::make_error("transport error");
  int fd = ::socket(parsed->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::make_error(util::os_error_text(errno));
  // Takes the error by value, before close() can overwrite errno.
  auto fail = [fd](int error) {
    ::close(fd);
    return util::make_error(util::os_error_text(error));
  };
  // Allows binding again after a restart while old connections of the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&parsed->storage), parsed->length) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    return fail(errno);
  }
  // Asks for the port actually bound, which differs from the one given when that was 0.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail(errno);
  int port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(errno);
  return std::unique_ptr<Listener>(new Listener(fd, wake, port, limits));
}

Listener::Listener(int listening, int wake, int port, ConnectionLimits limits)
    : listening_(listening), wake_(wake), port_(port), gate_(limits) {}

Listener::~Listener() {
  // The thread goes first, as it uses the descriptors and `held_` closed below. The stop request
  // also wakes it from poll().
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  ::close(listening_);
  ::close(wake_);
  // `watch` is still ours for each entry, `handoff` only while the connection waits; once served,
  // that descriptor belongs to the callback.
  for (const Held& held : held_) {
    ::close(held.watch);
    if (held.handoff >= 0) ::close(held.handoff);
  }
}

util::Status Listener::start(std::function<void(int fd)> serve) {
  // Set before the thread starts, since the thread reads it without a lock.
  serve_ = std::move(serve);
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error& e) {
    return util::make_error(std::string("cannot start the worker threads: ") + e.what());
  }
  return {};
}

void Listener::run(const std::stop_token& stop) {
  pthread_setname_np(pthread_self(), "vek-rpc-accept");
  // Without this write a stop could go unnoticed, as poll() may be waiting with no timeout.
  std::stop_callback wake_on_stop(stop, [this] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  });
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    // The earliest moment at which something resting must be polled again; with none, poll() waits
    // for events alone.
    std::optional<std::chrono::steady_clock::time_point> next_look;
    auto look_at = [&](std::chrono::steady_clock::time_point at) {
      if (at > now) next_look = next_look ? std::min(*next_look, at) : at;
    };
    // The positions matter: 0 is the wake-up, 1 the listening socket, and `held_[i]` sits at i +
    // 2. Resting entries keep their place as -1, so the indices still match.
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    bool accepting = gate_.accepting() && now >= accept_rest_until_;
    if (gate_.accepting()) look_at(accept_rest_until_);
    fds.push_back({accepting ? listening_ : -1, POLLIN, 0});  // a negative one is not polled
    for (const Held& held : held_) {
      bool resting = now < held.rest_until;
      if (resting) look_at(held.rest_until);
      // A served connection is watched for its end only; a waiting one also for its peer's.
      short events = held.handoff < 0 ? 0 : POLLRDHUP;
      // poll() reports POLLHUP, POLLERR and POLLNVAL even when no events are asked for, which is
      // how a served connection's end is seen.
      fds.push_back({resting ? -1 : held.watch, events, 0});
    }
    int timeout = -1;
    if (next_look) {
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and spin until the
      // time came.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next_look - now);
      timeout = static_cast<int>(wait.count());
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) {
        log::warn(kTarget, "cannot watch the connections of port {}: {}", port_,
                  util::os_error_text(errno));
        accept_rest_until_ = std::chrono::steady_clock::now() + kRest;
      }
      continue;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      continue;  // the loop's condition sees the stop
    }
    now = std::chrono::steady_clock::now();
    // Collected first and removed afterwards, because erasing from `held_` would shift the indices
    // that match `fds`.
    std::vector<ConnectionGate::Id> gone;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      Held& held = held_[i];
      short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      bool served = held.handoff < 0;
      // Any event ends a waiting connection. A served one ends on a hang-up, not when its client
      // merely stops sending.
      if (!served || (revents & (POLLHUP | POLLNVAL)) != 0) {
        gone.push_back(held.id);
      } else if ((revents & POLLERR) != 0) {
        held.rest_until = now + kRest;  // the receiver reads the error and ends the connection
      }
    }
    for (ConnectionGate::Id id : gone) {
      auto it = std::find_if(held_.begin(), held_.end(), [id](const Held& h) { return h.id == id; });
      std::optional<ConnectionGate::Id> next;
      if (it->handoff < 0) {
        next = gate_.ended(id);
      } else {
        gate_.withdrawn(id);
        ::close(it->handoff);
      }
      ::close(it->watch);
      held_.erase(it);
      if (next) {
        // Looked up only after the erase, which may move the entries.
        auto waiting = std::find_if(held_.begin(), held_.end(),
                                    [&](const Held& h) { return h.id == *next; });
        serve(*waiting);
      }
    }
    // After the ends, so that places freed in this round count for the connections accepted now.
    if (accepting && (fds[1].revents & POLLIN) != 0) accept_some(now);
    served_now_.store(gate_.served());
    waiting_now_.store(gate_.waiting());
  }
}

// Takes connections until the gate closes or the queue is empty; the socket does not block, so an
// empty queue shows as EAGAIN.
void Listener::accept_some(std::chrono::steady_clock::time_point now) {
  while (gate_.accepting()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listening_, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: the connection stays queued until there is room.
        log::debug(kTarget, "cannot accept on port {}: {}", port_, util::os_error_text(errno));
        accept_rest_until_ = now + kRest;
      }
      return;
    }
    // A client gone while its connection waited in the queue: nothing it sent can be answered,
    // and handing it over would only have its calls started and cancelled.
    pollfd gone{fd, POLLRDHUP, 0};
    if (::poll(&gone, 1, 0) > 0) {
      ::close(fd);
      continue;
    }
    // Small writes go out at once instead of waiting to be merged with later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A second descriptor for the same socket: it stays valid for polling when the receiver closes
    // the one it was given.
    int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watch < 0) {
      ::close(fd);
      accept_rest_until_ = now + kRest;
      return;
    }
    ConnectionGate::Id id = next_id_++;
    // Held before the gate is asked, so a connection that must wait is already in place with its
    // descriptor in `handoff`.
    held_.push_back(Held{id, watch, fd, {}});
    if (gate_.arrived(id, peer_key(peer))) serve(held_.back());
  }
}

void Listener::serve(Held& held) {
  int fd = held.handoff;
  // Marks the connection as served before the callback takes over the descriptor, so this class
  // will not close it as well.
  held.handoff = -1;
  serve_(fd);
}

}  // namespace vek::rpc
