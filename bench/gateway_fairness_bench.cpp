// Other clients' MSP reads and commands through the gateway while one client floods it: the
// share answered within 2 s (the aim: at least 95 %), with p50, p95 and max latency, each beside
// the same clients' figures with the gateway to themselves, measured first in the same run.
//
// Floods:
// - one client keeping 3,000 DXL calls in flight over 30 h2c connections of 100 streams, against
//   an upstream that, like the MSP process, serves DXL calls one at a time (2 ms each) and takes
//   at most 100 calls per connection: once with the gateway's routes as create() assembles them
//   (DXL calls on a channel of their own), and once with the DXL routes on the MSP routes'
//   channel, as the gateway had them before;
// - 40 HTTP/1.1 connections declaring 2,000,000-byte bodies and sending nothing, and 24 sending
//   theirs a byte a second, beside small commands over HTTP/1.1 (a fresh connection each, as a
//   browser page's fetches) and h2c.
// The readers are 8 threads, each reading GET /msp/attitude and sending POST /msp/cmd/head in
// turn for 5 s. It asserts nothing.
//
// Usage: vek_gateway_fairness_bench [seconds each load is measured, default 5]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dxl.pb.h"
#include "http/server.hpp"
#include "gateway/routers/routers.hpp"
#include "gateway/routers/routes.hpp"
#include "msp.pb.h"
#include "nav.pb.h"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "vis.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace http = vek::http;
namespace routers = vek::gateway::routers;
namespace rpc = vek::rpc;

constexpr std::string_view kRead = "/vek-api/gateway/msp/attitude";
constexpr std::string_view kCommand = "/vek-api/gateway/msp/cmd/head";
constexpr std::string_view kCommandBody = "{\"heading\": 45}";
constexpr std::string_view kDxl = "/vek-api/gateway/dxl/ping";
constexpr std::string_view kDxlBody = "{\"id\": 1}";
// The bound that figures_of holds each latency against. A call slower than this still counts as
// answered, but it lowers the `within` share.
constexpr auto kWithin = 2s;

// Returns -1 where the connection is refused, so that a reader can count a lost call and the run
// goes on.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  // No receive blocks for more than 30 s: recv then returns -1, and a gateway that has gone silent
  // costs a failed call instead of hanging the benchmark.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Requests here are small, so without TCP_NODELAY the kernel could hold one back until earlier
  // data is acknowledged, and that delay would show up in the latencies.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only a POST gets a content-length, taken from the body given. Callers pass an empty body with
// GET, so its text ends at the blank line.
std::string http1_request(std::string_view method, std::string_view path, std::string_view body) {
  std::string text =
      std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\n";
  if (method == "POST") {
    text +=
        "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + std::string(body);
}

// One HTTP/1.1 exchange on `fd`; whether a 200 came.
bool http1_exchange(int fd, const std::string& request, std::string& buffer) {
  if (!send_all(fd, request)) return false;
  std::size_t end;
  char chunk[4096];
  // `buffer` outlives the call on a keep-alive connection, and bytes received past one answer stay
  // in it for the next. It must therefore go only with the descriptor it was filled from.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // A missing header gives npos, which is not below `end`, so the length is 0. A match inside the
  // body also lies past `end` and is ignored. The 16 is the length of the search text, which is
  // matched in lower case.
  std::size_t at = buffer.find("content-length: ");
  std::size_t length = at < end ? std::stoul(buffer.substr(at + 16)) : 0;
  bool ok = buffer.compare(0, 12, "HTTP/1.1 200") == 0;
  while (buffer.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Removes exactly one answer, also when it is not a 200, so the connection stays in step. With
  // the headers ending at 80 and a 20-byte body, 80 + 4 + 20 = 104 bytes go.
  buffer.erase(0, end + 4 + length);
  return ok;
}

// A cleartext HTTP/2 client connection: requests submitted, answered through `on_closed`.
class H2Connection {
 public:
  // The session keeps `this` as its user data and the callbacks cast it back, so the object must
  // stay at one address for its whole life. A failed connect leaves fd_ at -1, which callers see
  // through ok().
  explicit H2Connection(std::uint16_t port) : fd_(connect_to(port)) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t id, uint32_t, void* self) {
          auto& connection = *static_cast<H2Connection*>(self);
          // The server may close a stream before its body has been sent in full. Dropping the rest
          // here keeps bodies_ from growing over a long flood.
          connection.bodies_.erase(id);
          if (connection.on_closed) connection.on_closed(id);
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session has taken its own copy of the callbacks, so the table can be freed here.
    nghttp2_session_callbacks_del(callbacks);
    // HTTP/2 wants a SETTINGS frame first from a client, even an empty one. It is only queued here
    // and leaves with the first flush.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Connection() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !failed_; }

  // Queues a request and returns its stream id, or a negative nghttp2 error. Nothing reaches the
  // socket until pump() flushes, so a caller that submits must go on pumping.
  int32_t submit(std::string_view method, std::string_view path, std::string_view body) {
    auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    // The header entry points into this string, so it needs a name that lives until
    // nghttp2_submit_request has copied the headers.
    const std::string length = std::to_string(body.size());
    std::vector<nghttp2_nv> headers = {nv(":method", method), nv(":scheme", "http"),
                                       nv(":authority", "localhost"), nv(":path", path)};
    nghttp2_data_provider provider{};
    if (method == "POST") {
      headers.push_back(nv("content-type", "application/json"));
      headers.push_back(nv("content-length", length));
      provider.read_callback = [](nghttp2_session* session, int32_t id, uint8_t* buf, size_t size,
                                  uint32_t* flags, nghttp2_data_source*, void* self) -> ssize_t {
        auto& bodies = static_cast<H2Connection*>(self)->bodies_;
        auto it = bodies.find(id);
        (void)session;
        if (it == bodies.end()) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        }
        // Hands out the body in pieces of at most `size`, marking the end with the last one. If
        // `size` were 10, the 15-byte kCommandBody would go as 10 bytes and then 5 with EOF.
        std::size_t n = std::min(size, it->second.size());
        std::memcpy(buf, it->second.data(), n);
        it->second.erase(0, n);
        if (it->second.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      };
    }
    int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(),
                                        method == "POST" ? &provider : nullptr, nullptr);
    // Storing the body after the submit is early enough: the read callback runs only when flush()
    // asks the session for output, and that cannot happen before this returns.
    if (id > 0 && method == "POST") bodies_[id] = std::string(body);
    return id;
  }

  // Sends what is due, then waits at most `wait` for what comes and takes it in.
  void pump(std::chrono::milliseconds wait) {
    flush();
    pollfd ready{fd_, POLLIN, 0};
    // A timeout is no failure. The caller gets control back, can look at its stop token or
    // deadline, and pumps again.
    if (!ok() || ::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0 || nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(chunk),
                                           static_cast<std::size_t>(n)) < 0) {
      failed_ = true;
      return;
    }
    // Taking in data can queue output: acknowledgements, window updates, and requests that
    // on_closed has just submitted. Without this flush they would wait for the next pump.
    flush();
  }

  // Runs inside the session's own processing. It may call submit(), which only queues, but must
  // not call pump(), which would re-enter the session.
  std::function<void(int32_t)> on_closed;

 private:
  void flush() {
    const uint8_t* data;
    ssize_t n;
    // The block that `data` points to is valid only until the next nghttp2_session_mem_send, so
    // each one is written out in full before asking for more.
    while (ok() && (n = nghttp2_session_mem_send(session_, &data)) > 0) {
      if (!send_all(fd_, std::string_view(reinterpret_cast<const char*>(data),
                                          static_cast<std::size_t>(n))))
        failed_ = true;
    }
  }
  int fd_;
  bool failed_ = false;
  nghttp2_session* session_ = nullptr;
  // The unsent rest of each POST body, by stream id.
  std::map<int32_t, std::string> bodies_;
};

// Every upstream in one process: MSP calls answered at once; DXL calls served one at a time by
// a bus thread, 2 ms each.
class Upstream {
 public:
  // The bus thread starts before the tables are built and simply waits on the empty queue.
  // Handlers capture `this`, so an Upstream must not move.
  Upstream() : bus_([this](std::stop_token stop) { serve_bus(stop); }) {
    std::vector<rpc::ServiceTable> tables;
    for (const auto* schema :
         {vek::msp::GetDataRequest::descriptor(), vek::dxl::DxlPingRequest::descriptor(),
          vek::nav::Land::descriptor(), vek::vis::GetVisDataRequest::descriptor()}) {
      const auto* service = schema->file()->service(0);
      const bool dxl = service->full_name() == "vek.dxl.DxlService";
      rpc::ServiceTable table{service->full_name(), {}};
      for (int i = 0; i < service->method_count(); ++i) {
        table.rows.push_back(
            rpc::Row{service->method(i)->name(), rpc::Mode::Inline, nullptr, nullptr,
                     [this, dxl](const google::protobuf::Message&, rpc::Responder done) {
                       // Calls to the other services complete inside the handler. A DXL call parks
                       // its Responder and returns at once, so the wait for the bus holds up the
                       // queue and not the thread that runs the handler.
                       if (!dxl) return void(done.complete(std::string()));
                       std::lock_guard lock(mutex_);
                       queue_.push_back(std::move(done));
                       more_.notify_one();
                     }});
      }
      tables.push_back(std::move(table));
    }
    auto server = rpc::Server::start({"[::1]:0", std::move(tables)});
    if (!server.ok()) {
      std::fprintf(stderr, "upstream: %s\n", server.error().text.c_str());
      std::exit(1);
    }
    server_ = std::move(server.value());
  }
  ~Upstream() {
    // The server goes first, while the bus thread can still complete queued calls. The stop
    // request follows, and the destructor of bus_ joins the thread.
    server_.reset();
    bus_.request_stop();
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->port()); }

 private:
  void serve_bus(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // After a stop request this wait returns whether the queue still holds something, so the loop
    // ends only once the queue is drained. Every parked Responder is completed.
    while (more_.wait(lock, stop, [&] { return !queue_.empty(); })) {
      rpc::Responder done = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released for the sleep and the completion, so handlers can go on queueing. At
      // 2 ms each the bus serves at most 500 calls a second, and a call behind 3,000 others waits
      // about 6 s.
      lock.unlock();
      std::this_thread::sleep_for(2ms);  // one bus transaction
      done.complete(std::string());
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any more_;
  std::deque<rpc::Responder> queue_;
  std::unique_ptr<rpc::Server> server_;
  // Declared last on purpose: the thread uses the mutex, condition and queue, so they must exist
  // before it starts and outlive it. Members are destroyed in reverse order, which joins it first.
  std::jthread bus_;
};

// One client keeping `per_connection` DXL calls in flight on each of `connections` h2c
// connections, until destroyed.
class DxlFlood {
 public:
  DxlFlood(std::uint16_t port, int connections, int per_connection) {
    for (int c = 0; c < connections; ++c) {
      threads_.emplace_back([this, port, per_connection](std::stop_token stop) {
        H2Connection connection(port);
        // Each closed stream is replaced at once, which holds the number in flight steady: 30
        // connections of 100 make 3,000. Once a stop is requested nothing is replaced.
        connection.on_closed = [&](int32_t) {
          ++answered_;
          if (!stop.stop_requested()) connection.submit("POST", kDxl, kDxlBody);
        };
        for (int i = 0; i < per_connection; ++i) connection.submit("POST", kDxl, kDxlBody);
        while (!stop.stop_requested() && connection.ok()) connection.pump(50ms);
      });
    }
  }
  long answered() const { return answered_; }

 private:
  std::atomic<long> answered_{0};
  // Declared after answered_, so the threads are stopped and joined before the counter they
  // increment goes away.
  std::vector<std::jthread> threads_;
};

// 40 connections declaring 2,000,000-byte bodies and sending nothing, and 24 sending theirs a
// byte a second, until destroyed.
class IdleUploads {
 public:
  explicit IdleUploads(std::uint16_t port) {
    const std::string head =
        "POST /vek-api/gateway/msp/cmd/name HTTP/1.1\r\nhost: localhost\r\n"
        "content-type: application/json\r\ncontent-length: 2000000\r\n\r\n";
    for (int i = 0; i < 64; ++i) {
      int fd = connect_to(port);
      if (fd < 0 || !send_all(fd, head)) continue;
      fds_.push_back(fd);
    }
    // Started only after fds_ is complete. The thread reads the vector without a lock, so nothing
    // may add to it from here on.
    trickle_ = std::jthread([this](std::stop_token stop) {
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any tick;
      while (!stop.stop_requested()) {
        // The predicate is always false, so this is a one-second sleep that a stop request cuts
        // short. The mutex guards nothing and is there because the wait needs a lock.
        tick.wait_for(lock, stop, 1s, [] { return false; });
        // With all 64 connected, entries 0 to 39 stay silent and 40 to 63 get the byte. At this
        // pace 2,000,000 bytes would take some 23 days, so no upload finishes during a run.
        // MSG_DONTWAIT keeps one full socket from delaying the others.
        for (std::size_t i = 40; i < fds_.size(); ++i)
          ::send(fds_[i], " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
  }
  ~IdleUploads() {
    // Assigning an empty jthread stops and joins the old one. This must come before the closes, or
    // the thread could write to a descriptor number already reused elsewhere.
    trickle_ = {};
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::jthread trickle_;
};

// `count` takes in the failed calls, while the latency figures cover the answered ones alone.
struct Figures {
  std::size_t count = 0;
  std::size_t failed = 0;
  double within = 0;  // share answered 200 within kWithin
  double p50_ms = 0, p95_ms = 0, max_ms = 0;
};

Figures figures_of(std::vector<double> ms, std::size_t failed) {
  Figures f;
  f.count = ms.size() + failed;
  f.failed = failed;
  // With no answers there is nothing to index, so the share and the latencies stay 0.
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    // The rank is rounded down: with 10 samples p95 is index 0.95 * 9 = 8.55, so 8, the ninth
    // smallest.
    return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
  };
  const double bound = std::chrono::duration<double, std::milli>(kWithin).count();
  // Failed calls stay in the divisor. 95 calls in time, 2 late and 3 failed give 95 / 100 = 0.95.
  f.within = static_cast<double>(
                 std::count_if(ms.begin(), ms.end(), [&](double v) { return v <= bound; })) /
             static_cast<double>(f.count);
  f.p50_ms = at(0.5);
  f.p95_ms = at(0.95);
  f.max_ms = ms.back();
  return f;
}

// The keep-alive and h2c roads hold one connection per thread throughout. The fresh road opens and
// closes one for each call.
enum class Road { Http1KeepAlive, Http1Fresh, H2c };

// 8 clients on `road`, each reading and commanding in turn for `seconds`.
Figures readers(std::uint16_t port, Road road, std::chrono::seconds seconds) {
  std::mutex mutex;
  std::vector<double> ms;
  std::size_t failed = 0;
  const auto end = Clock::now() + seconds;
  {
    // The inner block exists for its closing brace, where the jthreads are joined. Only then are
    // `ms` and `failed` complete and free to read without the lock.
    std::vector<std::jthread> threads;
    for (int c = 0; c < 8; ++c) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        std::size_t lost = 0;
        const std::string read = http1_request("GET", kRead, "");
        const std::string command = http1_request("POST", kCommand, kCommandBody);
        int fd = road == Road::Http1KeepAlive ? connect_to(port) : -1;
        std::string buffer;
        std::unique_ptr<H2Connection> h2;
        bool closed = false;
        if (road == Road::H2c) {
          h2 = std::make_unique<H2Connection>(port);
          h2->on_closed = [&](int32_t) { closed = true; };
        }
        // The deadline is checked only between calls. One begun just before it runs to its end and
        // is counted, so a slow load is not flattered and the run may last longer than `seconds`.
        for (int i = 0; Clock::now() < end; ++i) {
          const bool is_read = i % 2 == 0;
          // Taken before connect_to, so on the fresh road the latency includes setting up the
          // connection.
          auto t0 = Clock::now();
          bool ok = false;
          if (road == Road::H2c) {
            // Cleared before the submit, since the close of the previous stream left it true. The
            // wait below gives up after 30 s, in line with the receive timeout of the HTTP/1.1
            // roads.
            closed = false;
            h2->submit(is_read ? "GET" : "POST", is_read ? kRead : kCommand,
                       is_read ? "" : kCommandBody);
            while (!closed && h2->ok() && Clock::now() - t0 < 30s) h2->pump(100ms);
            ok = closed;
          } else {
            if (road == Road::Http1Fresh) {
              fd = connect_to(port);
              // Bytes left from the previous connection would be taken for the start of this one's
              // answer.
              buffer.clear();
            }
            ok = fd >= 0 && http1_exchange(fd, is_read ? read : command, buffer);
            if (road == Road::Http1Fresh && fd >= 0) ::close(fd);
          }
          if (ok) {
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          } else {
            ++lost;
            // A lost h2c call ends this thread's run. Its stream may still be open, and a late
            // close would set `closed` and pass for the answer to the next call.
            if (road == Road::H2c) break;
          }
        }
        if (road == Road::Http1KeepAlive && fd >= 0) ::close(fd);
        // Each thread keeps its own samples and merges them once, so the lock never adds to a
        // measured latency.
        std::lock_guard lock(mutex);
        ms.insert(ms.end(), mine.begin(), mine.end());
        failed += lost;
      });
    }
  }
  return figures_of(std::move(ms), failed);
}

// `base` must come from the same road for the ratios to mean anything. They print as 0 where the
// baseline has no latency to divide by.
void line(const char* load, const char* road, const Figures& f, const Figures& base) {
  std::printf("%-38s %-16s %6zu %6zu %8.1f%% %9.1f %9.1f %9.1f %8.1f %8.1f\n", load, road, f.count,
              f.failed, 100 * f.within, f.p50_ms, f.p95_ms, f.max_ms,
              base.p50_ms > 0 ? f.p50_ms / base.p50_ms : 0,
              base.p95_ms > 0 ? f.p95_ms / base.p95_ms : 0);
}

// The gateway's routes with every service on the one channel given, as DXL calls had been.
std::shared_ptr<const http::Router> shared_channel_router(std::uint16_t upstream) {
  // The one channel that every service's routes receive below, so DXL and MSP calls compete for
  // the same place on it.
  auto channel =
      rpc::Client::make_channel("ipv6:[::1]:" + std::to_string(upstream), routers::channel_args());
  std::vector<http::Route> all;
  for (const routers::RoutedService& service : routers::routed_services()) {
    auto routes = routers::service_routes(service, channel);
    if (!routes.ok()) std::exit(1);
    for (http::Route& route : http::nest(std::string(routers::kPrefix) + std::string(service.nest),
                                         std::move(*routes))) {
      all.push_back(std::move(route));
    }
  }
  return std::make_shared<const http::Router>(std::move(all));
}

std::unique_ptr<http::Server> serve(std::shared_ptr<const http::Router> router) {
  http::ServerOptions options;
  options.port = 0;
  // hardware_concurrency may return 0 when it cannot tell, which the clamp raises to 2. A 16-core
  // machine gets 4.
  options.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  auto server = http::Server::start(options, std::move(router));
  if (!server.ok()) {
    std::fprintf(stderr, "gateway: %s\n", server.error().text.c_str());
    std::exit(1);
  }
  return std::move(server.value());
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each row as soon as it is measured, also when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Declared before both gateways, so it is destroyed after them and their calls have an upstream
  // to the end.
  Upstream upstream;
  rpc::Addrs addrs = rpc::ADDRS;
  // The upstream listens on a port the system picked, so the configured ports are replaced in this
  // copy of the addresses.
  for (auto index : {rpc::kMsp, rpc::kNavigation, rpc::kVision})
    addrs[index].port = upstream.port();
  auto router = routers::create(addrs, {});
  if (!router.ok()) return std::fprintf(stderr, "%s\n", router.error().text.c_str()), 1;
  auto gateway = serve(std::move(router.value()));
  auto before = serve(shared_channel_router(upstream.port()));
  // atoi gives 0 for text that is not a number, so that, like zero or a negative value, falls back
  // to 5.
  const auto seconds =
      std::chrono::seconds(argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 5);

  std::printf(
      "Other clients' MSP reads and commands (8 clients, %lld s) beside one flooding client; "
      "aim: >= 95 %% answered within 2 s\n",
      static_cast<long long>(seconds.count()));
  std::printf("%-38s %-16s %6s %6s %9s %9s %9s %9s %8s %8s\n", "load", "road", "calls", "failed",
              "<= 2 s", "p50 ms", "p95 ms", "max ms", "p50 x", "p95 x");
  // Measured before any flood exists, as the base for both DXL rows.
  const Figures alone = readers(gateway->port(), Road::Http1KeepAlive, seconds);
  line("alone (baseline)", "HTTP/1.1", alone, alone);
  for (auto [name, server] :
       {std::pair{"3,000 DXL calls in flight, own channel", gateway.get()},
        std::pair{"3,000 DXL calls, shared channel (before)", before.get()}}) {
    // Lives for one turn of the loop. Its destructor joins all 30 threads, so the first flood has
    // stopped sending before the second begins.
    DxlFlood flood(server->port(), 30, 100);
    std::this_thread::sleep_for(1s);  // every call sent
    const Figures f = readers(server->port(), Road::Http1KeepAlive, seconds);
    line(name, "HTTP/1.1", f, alone);
    // The count also covers the one-second lead-in before the readers start.
    std::printf("%-38s (DXL calls answered meanwhile: %ld)\n", "", flood.answered());
  }
  // These two roads get baselines of their own, taken after the DXL floods are gone and before the
  // uploads open.
  const Figures fresh_alone = readers(gateway->port(), Road::Http1Fresh, seconds);
  const Figures h2_alone = readers(gateway->port(), Road::H2c, seconds);
  line("alone (baseline)", "HTTP/1.1 fresh", fresh_alone, fresh_alone);
  line("alone (baseline)", "h2c", h2_alone, h2_alone);
  {
    // The block keeps the uploads open through both rows and closes them at its end.
    IdleUploads uploads(gateway->port());
    std::this_thread::sleep_for(1s);
    line("40 idle + 24 trickling uploads", "HTTP/1.1 fresh",
         readers(gateway->port(), Road::Http1Fresh, seconds), fresh_alone);
    line("40 idle + 24 trickling uploads", "h2c", readers(gateway->port(), Road::H2c, seconds),
         h2_alone);
  }
  std::printf(
      "(x: the figure divided by the same road's alone; calls: reads and commands started, failed: "
      "no 200)\n");
  return 0;
}
