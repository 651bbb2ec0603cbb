// Routes forwarded to an in-process stub of the navigation service, over real HTTP/1.1.

#include "gateway/forwarder.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/testing/peer.hpp"
#include "gateway/routers/routers.hpp"
#include "nav.pb.h"
#include "rpc/server.hpp"
#include "util/log.hpp"
#include "util/testing/eventually.hpp"

namespace vek::gateway {
namespace {

using namespace std::chrono_literals;

// The shared loopback peer, speaking JSON requests.
class Peer : public http::testing::Peer {
 public:
  // EXPECT, because ASSERT returns from the function and a constructor cannot use it.
  explicit Peer(std::uint16_t port) : http::testing::Peer(port) { EXPECT_TRUE(connected()); }

  using http::testing::Peer::send;
  // Writes one whole request and does not wait for the answer, so a test can hold several requests
  // open. The content length goes out even for an empty body, which tells the server where the
  // request ends.
  void send(const std::string& method, const std::string& path, const std::string& body = {},
            const std::string& type = "application/json") {
    std::string text = method + " " + path + " HTTP/1.1\r\nhost: localhost\r\n";
    if (!type.empty()) text += "content-type: " + type + "\r\n";
    text += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(send(std::string_view(text)));
  }

  // Sends, then waits for the one answer. A read that yields nothing becomes a default Answer, so
  // callers compare fields without unwrapping an optional.
  Answer exchange(const std::string& method, const std::string& path, const std::string& body = {}) {
    send(method, path, body);
    return read().value_or(Answer{});
  }
};

// The stub's calls, and how it answers them.
struct Stub {
  enum class Mode { Answer, Refuse, Hold };

  // Held while a handler records its call and while wait checks its predicate. A predicate
  // therefore reads the fields directly and must not lock again.
  std::mutex mutex;
  std::condition_variable changed;
  Mode mode = Mode::Answer;
  std::string status_text = "ok";
  rpc::CallStatus refusal{rpc::Code::InvalidArgument, "bad \"x\"\n", {}};
  // In order of arrival, so a test can tell which waiting call was started next.
  std::vector<std::pair<std::string, std::string>> calls;  // method, request bytes
  // Keeps the calls of Hold mode open until a test takes them out and completes them.
  std::vector<rpc::Completion<nav::NavStatusResponse>> held;
  int cancelled = 0;

  // Builds the handler of one method; the reply type is the same for all of them. The handler
  // keeps the method name as a view and the stub as a bare pointer, so both must outlive the
  // server that runs it.
  template <class Request>
  rpc::Row row(std::string_view method) {
    return rpc::row(method, rpc::Mode::Inline,
                    [this, method](const Request& request, rpc::Completion<nav::NavStatusResponse> done) {
                      std::unique_lock lock(mutex);
                      // Recorded before the mode is looked at, so refused and held calls are
                      // counted too.
                      calls.emplace_back(std::string(method), request.SerializeAsString());
                      changed.notify_all();
                      switch (mode) {
                        case Mode::Answer: {
                          nav::NavStatusResponse reply;
                          reply.set_status(status_text);
                          // Released first, so nothing that complete sets off runs under the
                          // stub's mutex.
                          lock.unlock();
                          done.complete(reply);
                          return;
                        }
                        case Mode::Refuse: {
                          // Copied under the lock, since a test may replace the refusal between
                          // two requests.
                          rpc::CallStatus status = refusal;
                          lock.unlock();
                          done.complete(std::move(status));
                          return;
                        }
                        case Mode::Hold:
                          // Registered while this handler still has the completion; the next
                          // statement gives it away.
                          done.on_cancel([this] {
                            std::lock_guard guard(mutex);
                            ++cancelled;
                            changed.notify_all();
                          });
                          held.push_back(std::move(done));
                          return;
                      }
                    });
  }

  rpc::ServiceTable table() {
    return {"vek.nav.NavigationManager",
            {row<nav::AltitudeData>("CommandTakeoff"), row<nav::Land>("CommandLand"),
             row<nav::Vector3>("CommandMove"), row<nav::Vector2>("CommandVelocity"),
             row<nav::AltitudeData>("CommandAltitude"), row<nav::Yaw>("CommandYaw")}};
  }

  // Checks the predicate before sleeping, so a call recorded before the wait began is not missed.
  // Returns false if it still does not hold after 20 seconds.
  template <class Predicate>
  bool wait(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, predicate);
  }
};

// Paths stand without their prefix: serve_to nests them under "/nav", so the first is requested as
// "/nav/cmd/takeoff".
constexpr RouteRow kRows[] = {
    {http::Method::Post, "/cmd/takeoff", "CommandTakeoff"},
    {http::Method::Post, "/cmd/land", "CommandLand"},
    {http::Method::Get, "/yaw", "CommandYaw"},  // a GET row sends the empty request
};

constexpr std::string_view kLogTarget = "vek_api_gateway::test";

// Each test drives the full chain: a Peer speaks HTTP to server_, whose routes call over channel_
// to upstream_, which runs the handlers of stub_.
class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install("warn");  // the first install in the binary wins
    // Port 0 lets the system pick a free port, so the upstream has to be running before the
    // channel's target can be written.
    auto upstream = rpc::Server::start({"[::1]:0", {stub_.table()}});
    ASSERT_TRUE(upstream.ok()) << upstream.error().text;
    upstream_ = std::move(upstream.value());
    serve_to("ipv6:[::1]:" + std::to_string(upstream_->port()));
    // The channel's connection attempts are short, and on a loaded machine the first ones can
    // fail (a request then gets its 500): the tests start once it is connected.
    ASSERT_TRUE(vek::testing::eventually([&] { return rpc::Client::wait_ready(*channel_, {}); }, 60s));
  }

  // Puts a new channel and a new HTTP server in front of the target, replacing those of an earlier
  // call. It does not wait for the channel to connect; callers do that themselves before they send
  // requests.
  void serve_to(const std::string& target, std::shared_ptr<CallGate> gate = {}) {
    channel_ = rpc::Client::make_channel(target, routers::channel_args());
    rpc::Client client(channel_);
    auto routes = make_routes({client, "vek.nav.NavigationManager", kLogTarget, std::move(gate)},
                              kRows);
    ASSERT_TRUE(routes.ok()) << routes.error().text;
    http::ServerOptions options;
    options.port = 0;
    server_.reset();
    auto server = http::Server::start(
        options, std::make_shared<const http::Router>(http::nest("/nav", std::move(routes.value()))));
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(server.value());
  }

  // Members are destroyed in reverse order: the HTTP server first, then the upstream, and the stub
  // last, because the upstream's handlers point into it.
  Stub stub_;
  std::shared_ptr<rpc::Channel> channel_;
  std::unique_ptr<rpc::Server> upstream_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(Forwarding, SuccessIsTheReplyAsJson) {
  Peer peer(server_->port());
  // 2.5 has an exact float value, so the bytes can be compared below. The unknown key, with its
  // nested array, is skipped rather than refused.
  auto answer = peer.exchange("POST", "/nav/cmd/takeoff", R"({"data":2.5,"unknown":[1,{"a":null}]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.has("content-type: application/json\r\n")) << answer.head;
  EXPECT_EQ(answer.body, R"({"status":"ok"})");

  // The same connection carries the next request; a GET row sends the empty request.
  stub_.status_text = "";
  answer = peer.exchange("GET", "/nav/yaw");
  EXPECT_EQ(answer.status, 200);
  // The field is printed although it holds its default value, which protobuf leaves out of the
  // bytes on the wire.
  EXPECT_EQ(answer.body, R"({"status":""})");

  nav::AltitudeData sent;
  sent.set_data(2.5f);
  std::lock_guard lock(stub_.mutex);
  ASSERT_EQ(stub_.calls.size(), 2U);
  EXPECT_EQ(stub_.calls[0], std::pair(std::string("CommandTakeoff"), sent.SerializeAsString()));
  // A message with no field set serializes to zero bytes.
  EXPECT_EQ(stub_.calls[1], std::pair(std::string("CommandYaw"), std::string()));
}

TEST_F(Forwarding, RefusedBodiesMakeNoCall) {
  struct Case {
    const char* body;
    int status;
  };
  // Text that is not exactly one JSON document, such as an empty body or one with a trailing "x",
  // gives 400. Well-formed JSON that does not fit the message, by a wrong type or a repeated key,
  // gives 422.
  const Case cases[] = {{"", 400}, {R"({"data":"x"})", 422}, {R"({"data":1,"data":2})", 422}, {"{} x", 400}};
  // One connection carries all the cases, so a refused body must also leave it usable for the next
  // request.
  Peer peer(server_->port());
  for (const Case& c : cases) {
    auto answer = peer.exchange("POST", "/nav/cmd/takeoff", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(answer.has("content-type: text/plain; charset=utf-8\r\n")) << c.body;
    EXPECT_FALSE(answer.body.empty()) << c.body;
  }
  std::lock_guard lock(stub_.mutex);
  EXPECT_TRUE(stub_.calls.empty());
}

// Whatever the upstream's status, a cancellation included, while the client is still there.
TEST_F(Forwarding, EachFailureIsOneRecordAndAnEmpty500) {
  struct Case {
    rpc::CallStatus status;
    std::string record;
  };
  // The expected records are raw strings: the quote and the newline of the message must appear
  // escaped, as a backslash and a character, which keeps a record on one line.
  const Case cases[] = {
      {{rpc::Code::InvalidArgument, "bad \"x\"\n", {}},
       R"(gRPC: code: 'Client specified an invalid argument', message: "bad \"x\"\n")"},
      {{rpc::Code::Cancelled, "Timeout expired", {}},
       R"(gRPC: code: 'The operation was cancelled', message: "Timeout expired")"},
  };
  stub_.mode = Stub::Mode::Refuse;
  Peer peer(server_->port());
  for (const Case& c : cases) {
    {
      // Scoped to end before the request is sent; the handler takes the same mutex and would
      // otherwise block while this thread waits for the answer.
      std::lock_guard lock(stub_.mutex);
      stub_.refusal = c.status;
    }
    ::testing::internal::CaptureStderr();
    auto answer = peer.exchange("POST", "/nav/cmd/land", "{}");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, 500) << c.record;
    EXPECT_EQ(answer.body, "") << c.record;
    EXPECT_FALSE(answer.has("content-type")) << answer.head;
    ASSERT_NE(err.find(c.record), std::string::npos) << err;
    // The first and the last match are at the same place, so the record was written once.
    EXPECT_EQ(err.find(c.record), err.rfind(c.record)) << err;
    EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
  }
}

TEST_F(Forwarding, UnreachableUpstreamIsA500PerRequestAndThenReachedAgain) {
  // Read while the server still exists; the second upstream has to listen on the same port for the
  // channel to find it.
  const int port = upstream_->port();
  upstream_.reset();
  ::testing::internal::CaptureStderr();
  {
    Peer peer(server_->port());
    for (int i = 0; i < 2; ++i) {
      auto answer = peer.exchange("POST", "/nav/cmd/land", "{}");
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, "");
    }
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t records = 0;
  // Counts matches by searching again from one past the last hit, so two failed requests give 2.
  for (std::size_t at = 0; (at = err.find("gRPC: code: '", at)) != std::string::npos; ++at) ++records;
  EXPECT_EQ(records, 2U) << err;

  // The upstream comes back on the same port; the same route reaches it without a restart.
  auto again = rpc::Server::start({"[::1]:" + std::to_string(port), {stub_.table()}});
  ASSERT_TRUE(again.ok()) << again.error().text;
  upstream_ = std::move(again.value());
  Peer peer(server_->port());
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // After failed attempts a channel pauses before it connects again, so early requests may still
  // get 500. They are repeated every 50 ms for up to 60 seconds.
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    status = peer.exchange("POST", "/nav/cmd/land", "{}").status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(Forwarding, ClientThatLeavesCancelsTheCallWithoutARecord) {
  stub_.mode = Stub::Mode::Hold;
  ::testing::internal::CaptureStderr();
  {
    Peer peer(server_->port());
    peer.send("POST", "/nav/cmd/takeoff", "{}");
    // The call must have reached the stub before the peer closes, or there might be nothing to
    // cancel and the count would stay 0.
    ASSERT_TRUE(stub_.wait([&] { return stub_.calls.size() == 1; }));
    peer.close();
    EXPECT_TRUE(stub_.wait([&] { return stub_.cancelled == 1; }));
  }
  // A held call answered late after its client has gone harms nothing.
  std::vector<rpc::Completion<nav::NavStatusResponse>> held;
  {
    std::lock_guard lock(stub_.mutex);
    // Taken out under the lock and completed after it is released.
    held = std::move(stub_.held);
  }
  for (auto& done : held) done.complete(nav::NavStatusResponse());
  // The server goes on serving.
  stub_.mode = Stub::Mode::Answer;
  Peer peer(server_->port());
  EXPECT_EQ(peer.exchange("POST", "/nav/cmd/land", "{}").status, 200);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The capture spans the cancelled call, its late answer and the request after it, and none of
  // them may leave a failure record.
  EXPECT_EQ(err.find("gRPC:"), std::string::npos) << err;
}

// Beyond the calls a channel has under way, requests wait their turn, and one whose client
// leaves while it waits makes no call.
TEST_F(Forwarding, CallsBeyondTheChannelsShareWaitAndALeavingClientMakesNone) {
  // With room for one call, a single held call fills the gate. The test keeps the gate to read how
  // many calls wait.
  auto gate = make_gate({.under_way = 1});
  serve_to("ipv6:[::1]:" + std::to_string(upstream_->port()), gate);
  ASSERT_TRUE(vek::testing::eventually([&] { return rpc::Client::wait_ready(*channel_, {}); }, 60s));
  stub_.mode = Stub::Mode::Hold;
  Peer first(server_->port());
  first.send("GET", "/nav/yaw");
  // The first call must occupy the gate before the next request is sent; the waits on the count
  // below fix the order of the line in the same way.
  ASSERT_TRUE(stub_.wait([&] { return stub_.calls.size() == 1; }));
  Peer leaving(server_->port());
  leaving.send("GET", "/nav/yaw");
  ASSERT_TRUE(vek::testing::eventually([&] { return calls_waiting(*gate) == 1; }, 20s));
  Peer waiting(server_->port());
  waiting.send("POST", "/nav/cmd/land", "{}");
  ASSERT_TRUE(vek::testing::eventually([&] { return calls_waiting(*gate) == 2; }, 20s));
  // The waiting count goes 1, 2 and back to 1: the peer at the head of the line leaves and the one
  // behind it stays.
  leaving.close();
  ASSERT_TRUE(vek::testing::eventually([&] { return calls_waiting(*gate) == 1; }, 20s));
  {
    std::lock_guard lock(stub_.mutex);
    EXPECT_EQ(stub_.calls.size(), 1u) << "a call started beyond the channel's share";
  }
  // Set before the held call is completed, because that frees the gate and starts the waiting
  // call, which would otherwise be held as well.
  stub_.mode = Stub::Mode::Answer;
  std::vector<rpc::Completion<nav::NavStatusResponse>> held;
  {
    std::lock_guard lock(stub_.mutex);
    held = std::move(stub_.held);
  }
  for (auto& done : held) done.complete(nav::NavStatusResponse());
  EXPECT_EQ(first.read().value_or(Peer::Answer{}).status, 200);
  EXPECT_EQ(waiting.read().value_or(Peer::Answer{}).status, 200);
  std::lock_guard lock(stub_.mutex);
  ASSERT_EQ(stub_.calls.size(), 2u);
  // The second call is the waiting peer's POST, not the GET of the peer that left.
  EXPECT_EQ(stub_.calls[1].first, "CommandLand");
}

}  // namespace
}  // namespace vek::gateway
