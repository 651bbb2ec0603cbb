// GET /vek-api/gateway/msp/attitude through the gateway, over HTTP/1.1 keep-alive and over h2c,
// beside a direct gRPC GetAttitude call to the same upstream: median and 99th-percentile latency
// and throughput with 1, 16 and 64 concurrent clients, each gateway figure also given as a ratio
// to the direct call's (aims: p50 x <= 1.5, req/s x >= 0.6). The direct call is plain gRPC C++
// (a generic unary callback call; all clients share one channel, as the gateway's calls do), so
// the baseline does not move with our own client core. The upstream is an in-process MSP
// service of our server core that answers a fixed attitude at once, so the figures measure the
// gateway's own road. CPU us and switches are the whole process's (clients, gateway, upstream)
// per request over the timed part, steadier on a busy machine than wall-clock figures. It
// asserts nothing.
//
// Usage: vek_gateway_bench [requests per client at one client, default 4000] [client count]
// (a client count runs that level alone, e.g. 1 when profiling the single-client road)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "http/server.hpp"
#include "gateway/routers/routers.hpp"
#include "gateway/routers/routes.hpp"
#include "msp.pb.h"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace http = vek::http;
namespace rpc = vek::rpc;

constexpr const char* kPath = "/vek-api/gateway/msp/attitude";

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One keep-alive HTTP/1.1 connection, one request at a time.
class Http1Client {
 public:
  explicit Http1Client(std::uint16_t port) : fd_(connect_to(port)) {}
  ~Http1Client() { ::close(fd_); }

  void get() {
    static const std::string request = std::string("GET ") + kPath + " HTTP/1.1\r\nhost: localhost\r\n\r\n";
    send_all(fd_, request.data(), request.size());
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    std::size_t at = buffer_.find("content-length: ");
    std::size_t length = at < end ? std::stoul(buffer_.substr(at + 16)) : 0;
    if (buffer_.compare(0, 12, "HTTP/1.1 200") != 0) std::exit(2);
    while (buffer_.size() < end + 4 + length) fill();
    buffer_.erase(0, end + 4 + length);
  }

 private:
  void fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) std::exit(1);
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buffer_;
};

// One cleartext HTTP/2 connection (prior knowledge), one stream at a time.
class H2Client {
 public:
  explicit H2Client(std::uint16_t port) : fd_(connect_to(port)) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t, uint32_t, void* self) {
          static_cast<H2Client*>(self)->closed_ = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }

  void get() {
    auto header = [](const char* name, const char* value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                        std::strlen(value), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {header(":method", "GET"), header(":scheme", "http"),
                                  header(":authority", "localhost"), header(":path", kPath)};
    closed_ = false;
    if (nghttp2_submit_request(session_, nullptr, headers, 4, nullptr, nullptr) < 0) std::exit(1);
    while (!closed_) {
      flush();
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) std::exit(1);
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(chunk),
                                   static_cast<std::size_t>(n)) < 0) {
        std::exit(1);
      }
    }
    flush();  // window updates and acknowledgements
  }

 private:
  void flush() {
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      send_all(fd_, reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }
  int fd_;
  nghttp2_session* session_ = nullptr;
  bool closed_ = false;
};

// Plain gRPC C++: a generic unary callback call, waited for on a condition variable.
class DirectClient {
 public:
  explicit DirectClient(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {
    grpc::Slice empty(std::string_view{}.data(), 0);
    request_ = grpc::ByteBuffer(&empty, 1);
  }
  void get() {
    grpc::ClientContext context;
    grpc::ByteBuffer reply;
    grpc::Status status;
    bool done = false;
    stub_.UnaryCall(&context, "/vek.msp.MspService/GetAttitude", grpc::StubOptions(), &request_,
                    &reply, [&](grpc::Status s) {
                      std::lock_guard lock(mutex_);
                      status = std::move(s);
                      done = true;
                      arrived_.notify_one();
                    });
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return done; });
    if (!status.ok() || !reply.Valid()) std::exit(3);
  }

 private:
  grpc::GenericStub stub_;
  grpc::ByteBuffer request_;
  std::mutex mutex_;
  std::condition_variable arrived_;
};

// Plain gRPC C++ with the settings of the gateway's channels, on a connection of its own.
std::shared_ptr<grpc::Channel> direct_channel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  for (const auto& [name, value] : vek::gateway::routers::channel_args()) args.SetInt(name, value);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;
  double cpu_us = 0;    // process CPU per request
  double switches = 0;  // process context switches (voluntary and not) per request
};

struct Usage {
  double cpu_us;
  double switches;
};

Usage usage_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

// `clients` threads, each with a client of its own, each making `count` requests after a
// short warm-up.
template <class MakeClient>
Figures measure(int clients, int count, MakeClient make_client) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<int> warm{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto client = make_client();
      for (int i = 0; i < 50; ++i) client->get();
      ++warm;
      while (!go) std::this_thread::yield();
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        client->get();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (warm < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Usage before = usage_now();
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage after = usage_now();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
  const double n = static_cast<double>(all.size());
  return {at(0.50), at(0.99), n / seconds, (after.cpu_us - before.cpu_us) / n,
          (after.switches - before.switches) / n};
}

std::unique_ptr<rpc::Server> start_upstream() {
  vek::msp::Attitude attitude;
  attitude.set_roll(12);
  attitude.set_pitch(-3);
  attitude.set_yaw(270);
  const std::string encoded = attitude.SerializeAsString();
  const auto* service = vek::msp::GetDataRequest::descriptor()->file()->service(0);
  std::vector<rpc::Row> rows;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    std::string reply = method->name() == "GetAttitude" ? encoded : std::string();
    rows.push_back(rpc::row(method->name(), rpc::Mode::Inline,
                            [reply](const google::protobuf::Message&) -> rpc::EncodedAnswer { return reply; }));
  }
  auto server = rpc::Server::start({"[::1]:0", {{service->full_name(), std::move(rows)}}});
  if (!server.ok()) {
    std::fprintf(stderr, "upstream: %s\n", server.error().text.c_str());
    std::exit(1);
  }
  return std::move(server.value());
}

}  // namespace

int main(int argc, char** argv) {
  int per_client = 4000;
  if (argc > 1 && std::atoi(argv[1]) > 0) per_client = std::atoi(argv[1]);
  std::vector<int> levels = {1, 16, 64};
  if (argc > 2 && std::atoi(argv[2]) > 0) levels = {std::atoi(argv[2])};

  auto upstream = start_upstream();
  const std::string target = "ipv6:[::1]:" + std::to_string(upstream->port());
  namespace routers = vek::gateway::routers;
  const auto services = routers::routed_services();
  const auto msp =
      std::ranges::find(services, std::string_view("/msp"), &routers::RoutedService::nest);
  auto routes = routers::service_routes(*msp, rpc::Client::make_channel(target, routers::channel_args()));
  if (!routes.ok()) return std::fprintf(stderr, "%s\n", routes.error().text.c_str()), 1;
  http::ServerOptions options;
  options.port = 0;
  options.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  auto server = http::Server::start(options, std::make_shared<const http::Router>(http::nest(
                                                 "/vek-api/gateway/msp", std::move(routes.value()))));
  if (!server.ok()) return std::fprintf(stderr, "%s\n", server.error().text.c_str()), 1;
  const std::uint16_t port = server.value()->port();
  auto direct = direct_channel(target);

  std::printf("GET %s through the gateway beside direct gRPC GetAttitude, same upstream\n", kPath);
  std::printf("%-8s %-12s %9s %9s %10s %9s %9s %10s %9s %9s\n", "clients", "road", "p50 us",
              "p99 us", "req/s", "p50 x", "p99 x", "req/s x", "CPU us", "switches");
  for (int clients : levels) {
    const int count = clients == 1 ? per_client : std::max(50, per_client / 20);
    Figures base = measure(clients, count, [&] { return std::make_unique<DirectClient>(direct); });
    Figures h1 = measure(clients, count, [&] { return std::make_unique<Http1Client>(port); });
    Figures h2 = measure(clients, count, [&] { return std::make_unique<H2Client>(port); });
    auto line = [&](const char* road, const Figures& f) {
      std::printf("%-8d %-12s %9.1f %9.1f %10.0f %9.2f %9.2f %10.2f %9.1f %9.2f\n", clients, road,
                  f.p50_us, f.p99_us, f.per_second, f.p50_us / base.p50_us,
                  f.p99_us / base.p99_us, f.per_second / base.per_second, f.cpu_us, f.switches);
    };
    line("direct gRPC", base);
    line("HTTP/1.1", h1);
    line("h2c", h2);
  }
  std::printf("(x: the figure divided by direct gRPC's at the same client count; aims p50 x <= 1.5, "
              "req/s x >= 0.6. CPU us, switches: the process's, per request)\n");
  return 0;
}
