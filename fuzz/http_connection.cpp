// Bytes a client sends the gateway's HTTP server on one connection: HTTP/1 heads and bodies,
// or, after the HTTP/2 preface, h2c frames. Each input goes over a fresh loopback connection
// to one server kept for the whole run, whose routes answer at once, later from another
// thread, by throwing, or never (dropped).
//
// The server must survive every input and close the connection soon after the client has sent
// everything: a connection still open long after its idle time is a fault. An input whose
// first byte is 0xff plays a stalled client: the rest is sent and the sending side is left
// open, so the server must end the connection by its own time limits. One connection must
// not raise the process's peak memory by more than kMemoryBound.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fuzz_target.hpp"
#include "http/server.hpp"

namespace http = vek::http;

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kStalled = 0xff;
constexpr long kMemoryBoundKib = 96 * 1024;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Answers requests from a thread of its own, as gRPC completions do.
class Later {
 public:
  Later() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void add(http::Responder responder) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(responder));
    ready_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (ready_.wait(lock, stop, [&] { return !waiting_.empty(); })) {
      http::Responder responder = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      responder.answer({200, {{"content-type", "text/plain"}}, "later"});
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<http::Responder> waiting_;
  std::jthread thread_;
};

struct Fixture {
  Fixture() {
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.head_timeout = 1s;
    options.idle_timeout = 1s;
    options.body_timeout = 1s;
    auto started = http::Server::start(options, std::make_shared<const http::Router>(routes()));
    fuzz_check(started.ok());
    server = std::move(started).value();
  }

  std::vector<http::Route> routes() {
    return {
        {http::Method::Get, "/r", http::BodyRule::None,
         [](http::Request, http::Responder responder) {
           responder.answer({200, {{"content-type", "application/json"}}, R"({"ok":true})"});
         }},
        {http::Method::Post, "/e", http::BodyRule::Json,
         [](http::Request request, http::Responder responder) {
           responder.answer({200, {{"content-type", "text/plain"}}, std::move(request.body)});
         }},
        {http::Method::Get, "/l", http::BodyRule::None,
         [this](http::Request, http::Responder responder) { later.add(std::move(responder)); }},
        {http::Method::Post, "/l", http::BodyRule::Json,
         [this](http::Request, http::Responder responder) { later.add(std::move(responder)); }},
        {http::Method::Get, "/t", http::BodyRule::None,
         [](http::Request, http::Responder) { throw std::runtime_error("thrown by the route"); }},
        {http::Method::Get, "/d", http::BodyRule::None, [](http::Request, http::Responder) {}},
    };
  }

  Later later;
  std::unique_ptr<http::Server> server;
};

// Sends the input, ends the sending side and reads until the server closes. False when the
// server kept the connection open past any of its time-outs.
bool exchange(std::uint16_t port, const std::uint8_t* data, std::size_t size, bool stalled) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // Local ports still in TIME_WAIT from earlier inputs can run out for a moment under a fast
  // run: that is the client's limit, not the server's, so it waits and tries again.
  for (int attempt = 0;; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    fuzz_check(fd >= 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    int error = errno;
    ::close(fd);
    if (error != EADDRNOTAVAIL || attempt == 500) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(error));
      std::abort();
    }
    std::this_thread::sleep_for(10ms);
  }
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: what it read is what counts
    sent += static_cast<std::size_t>(n);
  }
  if (!stalled) ::shutdown(fd, SHUT_WR);
  bool closed = false;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    // A reset is a close too; only the receive time-out means the server held on.
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  ::close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const bool stalled = size > 0 && data[0] == kStalled;
  if (stalled) {
    ++data;
    --size;
  }
  const long peak_before = peak_rss_kib();
  fuzz_check(exchange(fixture.server->port(), data, size, stalled));
  if (peak_rss_kib() - peak_before > kMemoryBoundKib) {
    std::fprintf(stderr, "one connection raised the peak memory by %ld KiB\n",
                 peak_rss_kib() - peak_before);
    std::abort();
  }
  return 0;
}
