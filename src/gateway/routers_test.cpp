// The route tables against the services they call, and the upstream connection with retry.

#include "gateway/routers/routers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "dxl.pb.h"
#include "http/server.hpp"
#include "http/testing/peer.hpp"
#include "gateway/routers/routes.hpp"
#include "msp.pb.h"
#include "nav.pb.h"
#include "rpc/server.hpp"
#include "util/log.hpp"
#include "vis.pb.h"

namespace vek::gateway::routers {
namespace {

// Building routes makes no call, so the channel needs no server behind it.
std::shared_ptr<rpc::Channel> idle_channel() { return rpc::Client::make_channel("ipv6:[::1]:1"); }

// The MSP reads of the V2 protocol have no route; every other method of the four services has.
bool routed(const google::protobuf::MethodDescriptor& method) {
  // Both conditions count: a method ending in V2 in another service would still need a route.
  return !(method.service()->full_name() == "vek.msp.MspService" && method.name().ends_with("V2"));
}

// Checks the tables against the compiled schemas. Each row must name an existing method, no method
// or path may repeat within a service, and the number of routes must equal the number of methods
// that should have one. A V2 read standing in for a missing method would keep that number right;
// the next test catches it.
TEST(RouteTables, EveryRowNamesAMethodOfItsServiceOnce) {
  // Each nest's routes: the service they call and the target their failure records go under.
  struct Called {
    std::string_view service;
    std::string_view log_target;
  };
  const std::map<std::string_view, Called> expected_calls = {
      {"/msp", {"vek.msp.MspService", "vek_api_gateway::routers::msp_routers"}},
      {"/dxl", {"vek.dxl.DxlService", "vek_api_gateway::routers::msp_routers"}},
      {"/nav", {"vek.nav.NavigationManager", "vek_api_gateway::routers::nav_routers"}},
      {"/vis", {"vek.vis.VisionManager", "vek_api_gateway::routers::vision_routers"}},
  };
  std::set<std::string_view> nests;
  for (const RoutedService& table : routed_services()) {
    EXPECT_TRUE(nests.insert(table.nest).second) << table.nest;
    // Stops here for an unknown nest, because at() below would throw on it.
    ASSERT_TRUE(expected_calls.contains(table.nest)) << table.nest;
    const Called& called = expected_calls.at(table.nest);
    EXPECT_EQ(service_name(table), called.service);
    EXPECT_EQ(table.log_target, called.log_target) << table.nest;
    auto routes = service_routes(table, idle_channel());
    ASSERT_TRUE(routes.ok()) << routes.error().text;
    // Looks the service up by its expected name rather than through the table's own schema
    // pointer, so a row with the wrong schema can't confirm itself.
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
        std::string(called.service));
    ASSERT_NE(service, nullptr) << called.service;
    std::size_t expected = 0;
    for (int i = 0; i < service->method_count(); ++i) {
      expected += routed(*service->method(i)) ? 1 : 0;
    }
    EXPECT_EQ(routes->size(), expected) << called.service;
    std::set<std::string_view> methods, paths;
    for (const RouteRow& row : table.rows) {
      EXPECT_TRUE(methods.insert(row.rpc).second) << row.rpc;
      EXPECT_TRUE(paths.insert(row.path).second) << row.path;
      // A route reads a body exactly when its request has something to read from one: every
      // GET row calls a method whose request is empty.
      const auto* method = service->FindMethodByName(std::string(row.rpc));
      ASSERT_NE(method, nullptr) << row.rpc;
      if (row.method == http::Method::Get) {
        EXPECT_EQ(method->input_type()->field_count(), 0) << row.rpc;
      }
    }
  }
  // Every nest seen was distinct and expected, so equal sizes mean that none is missing.
  EXPECT_EQ(nests.size(), expected_calls.size());
}

TEST(RouteTables, OnlyTheV2ReadsOfTheMspServiceHaveNoRoute) {
  std::set<std::string> with_route;
  const auto services = routed_services();
  const auto msp_routes =
      std::ranges::find(services, std::string_view("/msp"), &RoutedService::nest);
  ASSERT_NE(msp_routes, services.end());
  for (const RouteRow& row : msp_routes->rows) with_route.emplace(row.rpc);
  const auto* service = msp::GetDataRequest::descriptor()->file()->service(0);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto& method = *service->method(i);
    // Compares in both directions: a routed method without a row fails, and so does a V2 read that
    // has one.
    EXPECT_EQ(with_route.count(method.name()) == 1, routed(method)) << method.name();
    if (!routed(method)) {
      EXPECT_EQ(method.input_type(), msp::GetDataRequest::descriptor()) << method.name();
    }
  }
  // Spelled out by name, so these two stay without a route even if the rule in routed() changes.
  for (const char* v2 : {"GetSensorRangefinderV2", "GetInavFullLocalPoseV2"}) {
    EXPECT_EQ(with_route.count(v2), 0u) << v2;
  }
}

// A loopback port that nothing listens on while the test runs.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  // The port stays zero from the initialisation above, which lets the system pick an unused one at
  // bind.
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname reads this as the buffer's capacity, so it must be set before the call.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // The socket address holds the port in network byte order.
  return ntohs(address.sin6_port);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by the whole match, so matches don't overlap: "aa" is found twice in "aaaa". An empty
  // part would never advance, so callers pass a non-empty one.
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(ConnectWithRetry, DownUpstreamGivesAWarningPerAttemptThenALazyChannel) {
  log::install("warn");
  const std::uint16_t port = free_port();
  const rpc::SocketAddr address{"::1", port};
  const std::string shown = address.text();
  // Zero attempts goes straight to the lazy channel with only the closing warning; two must log
  // 1/2 and 2/2 before it.
  for (std::uint8_t attempts : {0, 2}) {
    ::testing::internal::CaptureStderr();
    auto channel = connect_with_retry(address, attempts, {});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(channel.ok());
    // Together with the numbered lines checked below, the count rules out extra attempts.
    EXPECT_EQ(count(err, "Попытка "), attempts) << err;
    for (int i = 1; i <= attempts; ++i) {
      EXPECT_NE(err.find("WARN     Попытка " + std::to_string(i) + "/" + std::to_string(attempts) +
                         " подключения к " + shown + ": transport error\n"),
                std::string::npos)
          << err;
    }
    EXPECT_EQ(count(err, "Не удалось подключиться к " + shown + ", используем lazy-соединение\n"), 1U)
        << err;
    // Made lazily: nothing has been tried on it yet.
    EXPECT_EQ(channel.value()->state(), rpc::Channel::State::Idle);
  }
}

TEST(ConnectWithRetry, ListeningUpstreamIsConnectedAtOnceWithoutARecord) {
  // Warnings are switched on, so an empty stderr below means none was written, not that it was
  // filtered out.
  log::install("warn");
  std::vector<rpc::Row> rows;
  const auto* service = nav::Land::descriptor()->file()->service(0);
  // Gives every method of the service a handler with an empty answer; the test only connects and
  // calls none of them.
  for (int i = 0; i < service->method_count(); ++i) {
    rows.push_back(rpc::row(service->method(i)->name(), rpc::Mode::Inline,
                            [](const google::protobuf::Message&) -> rpc::EncodedAnswer { return ""; }));
  }
  auto server = rpc::Server::start({"[::1]:0", {{service->full_name(), std::move(rows)}}});
  ASSERT_TRUE(server.ok()) << server.error().text;
  const int port = server.value()->port();
  ::testing::internal::CaptureStderr();
  auto channel = connect_with_retry({"::1", static_cast<std::uint16_t>(port)}, 3, {});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(channel.ok());
  // Ready on return, without a first call, shows that the connection was made eagerly.
  EXPECT_EQ(channel.value()->state(), rpc::Channel::State::Ready);
  EXPECT_EQ(err, "");
}

TEST(ConnectWithRetry, StopAbandonsTheAttemptsSilently) {
  log::install("warn");
  std::stop_source stop;
  // Requested before the call, so the function sees the stop from the start.
  stop.request_stop();
  ::testing::internal::CaptureStderr();
  auto channel = connect_with_retry({"::1", free_port()}, 3, stop.get_token());
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only success is checked, not the channel's state, since after a stop it may or may not be
  // connected.
  EXPECT_TRUE(channel.ok());
  EXPECT_EQ(err, "");
}

// Unlike an upstream that is merely down, a malformed address gives an error and no lazy channel.
TEST(ConnectWithRetry, AnInvalidAddressIsRefusedBeforeAnyAttempt) {
  auto channel = connect_with_retry({"not an address", 1}, 3, {});
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().text, "невалидный URI");
}

// Every upstream in one process: MSP reads answered at once, DXL calls held as a busy bus holds
// them until the test lets them go; the server core takes at most 100 calls per connection.
class Upstreams {
 public:
  Upstreams() {
    std::vector<rpc::ServiceTable> tables;
    for (const auto* schema : {msp::GetDataRequest::descriptor(), dxl::DxlPingRequest::descriptor(),
                               nav::Land::descriptor(), vis::GetVisDataRequest::descriptor()}) {
      const auto* service = schema->file()->service(0);
      const bool bus = service->full_name() == "vek.dxl.DxlService";
      rpc::ServiceTable table{service->full_name(), {}};
      for (int i = 0; i < service->method_count(); ++i) {
        // The handler doesn't wait for the release: a DXL call's responder is stored and the
        // handler returns, leaving the call open. It captures this object, which must therefore
        // outlive the server.
        table.rows.push_back(
            rpc::Row{service->method(i)->name(), rpc::Mode::Inline, nullptr, nullptr,
                     [this, bus](const google::protobuf::Message&, rpc::Responder done) {
                       if (!bus) return void(done.complete(std::string()));
                       // One lock covers both the check and the push, so a call racing with
                       // release() is either in the list it takes or answered here; none is left
                       // behind.
                       std::lock_guard lock(mutex_);
                       if (released_) return void(done.complete(std::string()));
                       held_.push_back(std::move(done));
                       changed_.notify_all();
                     }});
      }
      tables.push_back(std::move(table));
    }
    auto server = rpc::Server::start({"[::1]:0", std::move(tables)});
    // A constructor can't use ASSERT, which returns from its function, so a failed start is
    // recorded and server_ stays null.
    EXPECT_TRUE(server.ok()) << server.error().text;
    if (server.ok()) server_ = std::move(server.value());
  }
  // Also runs when a failed ASSERT ends the test early, so held calls are answered before the
  // members go.
  ~Upstreams() { release(); }

  rpc::Addrs addrs() const {
    // Keeps the configured hosts and changes only the ports, so all three upstreams lead to the
    // one server.
    rpc::Addrs addrs = rpc::ADDRS;
    for (auto index : {rpc::kMsp, rpc::kNavigation, rpc::kVision}) {
      addrs[index].port = static_cast<std::uint16_t>(server_->port());
    }
    return addrs;
  }

  bool wait_held(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so calls held earlier count too. Gives false if
    // fewer than n are held after 20 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= n; });
  }

  void release() {
    std::vector<rpc::Responder> held;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      // Takes the list under the lock but completes the calls after it, so nothing a completion
      // sets off can block on the mutex. A second release finds the list empty and does nothing.
      held.swap(held_);
    }
    for (auto& done : held) done.complete(std::string());
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<rpc::Responder> held_;
  bool released_ = false;
  // Declared last and so destroyed first, while the mutex and the list its handlers use still
  // exist.
  std::unique_ptr<rpc::Server> server_;
};

// DXL calls that fill what the upstream takes from one connection leave the MSP reads their
// room: a read is answered while every DXL call is still waiting for the bus.
TEST(Create, DxlCallsWaitingForTheBusHoldNoRoomFromMspReads) {
  log::install("warn");
  Upstreams upstreams;
  auto router = create(upstreams.addrs(), {});
  ASSERT_TRUE(router.ok()) << router.error().text;
  http::ServerOptions options;
  options.port = 0;
  auto server = http::Server::start(options, std::move(router.value()));
  ASSERT_TRUE(server.ok()) << server.error().text;
  const std::uint16_t port = server.value()->port();

  // The content length is that of the body {"id":1}, 8 bytes.
  const std::string ping =
      "POST /vek-api/gateway/dxl/ping HTTP/1.1\r\nhost: localhost\r\ncontent-type: "
      "application/json\r\ncontent-length: 8\r\n\r\n{\"id\":1}";
  std::vector<std::unique_ptr<http::testing::Peer>> pings;
  // 150 pings exceed the 100 calls the upstream takes on one connection. Each has its own peer
  // because a client gets only one DXL call at a time.
  for (int i = 0; i < 150; ++i) {
    pings.push_back(std::make_unique<http::testing::Peer>(port));
    ASSERT_TRUE(pings.back()->send(ping));
  }
  // The read below proves something only once the DXL connection is full; sent earlier, it could
  // be answered while there was still room.
  ASSERT_TRUE(upstreams.wait_held(rpc::kStreamsPerConnection));

  http::testing::Peer reader(port);
  ASSERT_TRUE(reader.send("GET /vek-api/gateway/msp/attitude HTTP/1.1\r\nhost: localhost\r\n\r\n"));
  // Nothing has been released yet, so on a channel shared with the DXL calls this read would be
  // stuck behind them.
  std::optional<http::testing::Peer::Answer> read = reader.read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);

  // Answers the held pings; those still queued are answered on arrival, because the release stays
  // in force. So all 150 must end with 200.
  upstreams.release();
  for (auto& peer : pings) {
    std::optional<http::testing::Peer::Answer> answer = peer->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

}  // namespace
}  // namespace vek::gateway::routers
