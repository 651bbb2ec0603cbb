// The server core's bound over all its calls, seen from plain gRPC clients: calls beyond it
// are refused, requests are read in turn, and requests that never end are given up.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "echo.pb.h"
#include "proto/wire.hpp"
#include "rpc/server.hpp"
#include "rpc/testing/raw_call.hpp"
#include "util/testing/eventually.hpp"

namespace vek::rpc {
namespace {

using Text = vek::testing::Text;
using namespace std::chrono_literals;

std::string frame_of(const std::string& text, std::size_t size = 0) {
  Text message;
  message.set_text(size ? std::string(size - 5, 'a') : text);  // `size` bytes on the wire
  return message.SerializeAsString();
}

// A channel of its own connection.
std::shared_ptr<grpc::Channel> channel_to(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel("ipv6:[::1]:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

using testing::HalfClose;
using testing::RawCall;
using Outcome = testing::RawResult;

Outcome call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
             const std::string& frame) {
  RawCall c(channel, path, {frame});
  return c.outcome().get();
}

// The operations of the test server.
struct Backend {
  std::atomic<int> echo_calls{0};
  std::mutex mutex;
  std::vector<Completion<Text>> later;

  std::size_t waiting() {
    std::lock_guard lock(mutex);
    return later.size();
  }

  ServiceTable table() {
    return {"vek.testing.Echo",
            {
                row("Echo", Mode::Inline,
                    [this](const Text& r) -> Answer<Text> {
                      ++echo_calls;
                      return r;
                    }),
                row("Grow", Mode::Inline, [](const Text& r) -> Answer<Text> { return r; }),
                row("Fail", Mode::Inline,
                    [](const Text&) -> Answer<google::protobuf::Empty> {
                      return google::protobuf::Empty();
                    }),
                row("Block", Mode::Pool,
                    [](const Text&, std::stop_token) -> Answer<google::protobuf::Empty> {
                      return google::protobuf::Empty();
                    }),
                row("Later", Mode::Inline,
                    [this](const Text&, Completion<Text> done) {
                      std::lock_guard lock(mutex);
                      later.push_back(std::move(done));
                    }),
            }};
  }
};

class ServerBudget : public ::testing::Test {
 protected:
  void start(BudgetLimits limits) {
    auto started = Server::start({.address = "[::1]:0",
                                  .services = {backend_.table()},
                                  .limits = limits});
    ASSERT_TRUE(started.ok()) << started.error().text;
    server_ = std::move(started.value());
  }
  std::shared_ptr<grpc::Channel> channel() { return channel_to(server_->port()); }

  static BudgetLimits patient() {
    BudgetLimits l;
    l.request_time = 1h;
    l.reader_time = 1h;
    l.idle_time = 1h;
    return l;
  }

  Backend backend_;
  std::unique_ptr<Server> server_;
};

// Calls beyond the bound wait unread in a line of their own bound; beyond that they are
// refused, but never a connection's only waiting call.
TEST_F(ServerBudget, CallsBeyondTheBoundWaitAndBeyondTheLineAreRefused) {
  BudgetLimits limits = patient();
  limits.calls = 3;
  limits.waiting = 1;
  start(limits);
  std::vector<std::unique_ptr<RawCall>> held;
  auto first = channel(), second = channel();
  for (auto* c : {&first, &second, &first}) {
    held.push_back(std::make_unique<RawCall>(*c, "/vek.testing.Echo/Later", std::vector{frame_of("x")}));
  }
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() == 3; }));

  // Two of these wait in line, the third finds the line full.
  std::vector<std::unique_ptr<RawCall>> mine;
  std::vector<std::future<Outcome>> outcomes;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(std::make_unique<RawCall>(first, "/vek.testing.Echo/Echo", std::vector{frame_of("y")}));
    outcomes.push_back(mine.back()->outcome());
  }
  std::optional<std::size_t> refused;
  ASSERT_TRUE(vek::testing::eventually([&] {
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].wait_for(0s) == std::future_status::ready) refused = i;
    }
    return refused.has_value();
  }));
  Outcome o = outcomes[*refused].get();
  EXPECT_EQ(o.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(o.status.error_message(), "too many calls in progress");
  // Another connection's only call waits, however full the line.
  RawCall other(second, "/vek.testing.Echo/Echo", {frame_of("z")});
  auto other_outcome = other.outcome();
  EXPECT_EQ(other_outcome.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(backend_.echo_calls.load(), 0);

  {
    std::lock_guard lock(backend_.mutex);
    for (auto& done : backend_.later) done.complete(Text());
    backend_.later.clear();
  }
  for (auto& c : held) EXPECT_TRUE(c->outcome().get().status.ok());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (i != *refused) {
      EXPECT_TRUE(outcomes[i].get().status.ok());
    }
  }
  EXPECT_TRUE(other_outcome.get().status.ok());
  EXPECT_EQ(backend_.echo_calls.load(), 3);
}

// A request whose sender never ends it is given up once its time is out, unrun and without
// holding up a call beside it.
TEST_F(ServerBudget, ARequestNeverEndedIsGivenUpInTime) {
  BudgetLimits limits = patient();
  limits.request_time = 300ms;
  start(limits);
  auto c = channel();
  for (std::size_t size : {std::size_t{0}, kMessageLimit}) {
    RawCall open(c, "/vek.testing.Echo/Echo", {frame_of("x", size)}, HalfClose::WhenTold);
    EXPECT_TRUE(call(c, "/vek.testing.Echo/Echo", frame_of("y")).status.ok());
    Outcome given_up = open.outcome().get();
    EXPECT_EQ(given_up.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << size;
    EXPECT_EQ(given_up.status.error_message(), "request not complete within 300 ms");
    EXPECT_TRUE(given_up.replies.empty());
  }
  EXPECT_EQ(backend_.echo_calls.load(), 2);  // only the calls beside
}

// Requests beyond the readers' bound wait unread, in turn; a waiting call whose client goes
// leaves the line unrun.
TEST_F(ServerBudget, RequestsBeyondTheReadersWaitTheirTurn) {
  BudgetLimits limits = patient();
  limits.readers = 1;
  start(limits);
  auto a = channel(), b = channel();
  RawCall reading(a, "/vek.testing.Echo/Echo", {frame_of("first")}, HalfClose::WhenTold);
  // A call that goes away while it waits; until `reading` holds the place, one is served.
  int served = 0;
  ASSERT_TRUE(vek::testing::eventually([&] {
    RawCall gone(b, "/vek.testing.Echo/Echo", {frame_of("gone")}, HalfClose::AfterFrames, 300ms);
    Outcome o = gone.outcome().get();
    served += o.status.ok();
    return o.status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
  }));
  RawCall waiting(b, "/vek.testing.Echo/Echo", {frame_of("second")});
  auto waited = waiting.outcome();
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(backend_.echo_calls.load(), served);

  reading.half_close();
  EXPECT_TRUE(reading.outcome().get().status.ok());
  Outcome second = waited.get();
  EXPECT_TRUE(second.status.ok()) << second.status.error_message();
  EXPECT_EQ(backend_.echo_calls.load(), served + 2);  // never the one that went away
}

// A request that keeps its reader place while another connection's calls wait gives way to
// them.
TEST_F(ServerBudget, ASlowRequestGivesWayToWaitingCalls) {
  BudgetLimits limits = patient();
  limits.readers = 1;
  limits.reader_time = 200ms;
  start(limits);
  auto c = channel(), other = channel();
  RawCall slow(c, "/vek.testing.Echo/Echo", {frame_of("x")}, HalfClose::WhenTold);
  auto given_way = slow.outcome();
  ASSERT_TRUE(vek::testing::eventually([&] {
    Outcome next = call(other, "/vek.testing.Echo/Echo", frame_of("y"));
    EXPECT_TRUE(next.status.ok()) << next.status.error_message();
    return given_way.wait_for(0s) == std::future_status::ready;
  }));
  Outcome o = given_way.get();
  EXPECT_EQ(o.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(o.status.error_message(), "request too slow while other calls wait");
}

// Many calls with the largest messages at once are served, and a connection that was idle
// meanwhile keeps its connection: the server sends no GOAWAY to make room.
TEST_F(ServerBudget, LargeCallsInBulkLeaveOtherConnectionsAlone) {
  start(BudgetLimits{});
  auto idle = channel();
  ASSERT_TRUE(idle->WaitForConnected(std::chrono::system_clock::now() + vek::testing::kPatience));
  auto busy = channel();
  const std::string large = frame_of("", kMessageLimit);
  std::vector<std::unique_ptr<RawCall>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::make_unique<RawCall>(busy, "/vek.testing.Echo/Grow", std::vector{large}));
  }
  for (auto& c : calls) {
    Outcome o = c->outcome().get();
    EXPECT_TRUE(o.status.ok()) << o.status.error_message();
  }
  EXPECT_EQ(idle->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(call(idle, "/vek.testing.Echo/Echo", frame_of("y")).status.ok());
}

// Calls let in to read on one thread while the budget's timer gives them up on another: a call
// given up and ended meanwhile is never read from after its end. Requests never end, and each
// is given up within a few milliseconds of its arrival, in line or reading, so that letting in
// and giving up meet on the same calls many times over.
TEST_F(ServerBudget, ACallGivenUpWhileLetInIsNotReadAfterItsEnd) {
  BudgetLimits limits = patient();
  // Places let in bound as tightly as readers, so that a call's end (on a gRPC thread) lets
  // the next one in while the timer gives calls up.
  limits.calls = 2;
  limits.readers = 2;
  limits.readers_per_connection = 1;
  limits.request_time = 2ms;
  start(limits);
  constexpr int kClients = 8;
  constexpr int kCallsEach = 150;
  const auto stop_at = std::chrono::steady_clock::now() + 5s;
  std::atomic<int> ended{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, c = channel()] {
      for (int n = 0; n < kCallsEach && std::chrono::steady_clock::now() < stop_at; ++n) {
        std::vector<std::unique_ptr<RawCall>> calls;
        for (int k = 0; k < 4; ++k) {
          calls.push_back(std::make_unique<RawCall>(c, "/vek.testing.Echo/Echo",
                                                    std::vector{frame_of("x")}, HalfClose::WhenTold));
        }
        for (auto& call : calls) {
          Outcome o = call->outcome().get();
          EXPECT_FALSE(o.status.ok());
          ended.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_GT(ended.load(), 0);
  EXPECT_EQ(backend_.echo_calls.load(), 0);
  // The server still answers.
  EXPECT_TRUE(call(channel(), "/vek.testing.Echo/Echo", frame_of("y")).status.error_code() !=
              grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace vek::rpc
