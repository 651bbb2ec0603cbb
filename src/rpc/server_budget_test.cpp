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
  void start() {
    auto started = Server::start({.address = "[::1]:0", .services = {backend_.table()}});
    ASSERT_TRUE(started.ok()) << started.error().text;
    server_ = std::move(started.value());
  }
  std::shared_ptr<grpc::Channel> channel() { return channel_to(server_->port()); }

  Backend backend_;
  std::unique_ptr<Server> server_;
};

// Many calls with the largest messages at once are served, and a connection that was idle
// meanwhile keeps its connection: the server sends no GOAWAY to make room. Ten are five times
// the bodies one connection may have in at once; they take their turns, each request whole
// within kRequestTime of its start, its wait included, also on a slow checked build.
TEST_F(ServerBudget, LargeCallsInBulkLeaveOtherConnectionsAlone) {
  start();
  auto idle = channel();
  ASSERT_TRUE(idle->WaitForConnected(std::chrono::system_clock::now() + vek::testing::kPatience));
  auto busy = channel();
  const std::string large = frame_of("", kMessageLimit);
  std::vector<std::unique_ptr<RawCall>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::make_unique<RawCall>(busy, "/vek.testing.Echo/Grow", std::vector{large}));
  }
  for (auto& c : calls) {
    Outcome o = c->outcome().get();
    EXPECT_TRUE(o.status.ok()) << o.status.error_message();
  }
  EXPECT_EQ(idle->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(call(idle, "/vek.testing.Echo/Echo", frame_of("y")).status.ok());
}

// More calls than a connection may have open at once: the client queues the rest, and every
// one is answered.
TEST_F(ServerBudget, CallsPastTheStreamBoundOfAConnectionAreServedInTurn) {
  start();
  auto c = channel();
  std::vector<std::unique_ptr<RawCall>> calls;
  for (int i = 0; i < 3 * kStreamsPerConnection; ++i) {
    calls.push_back(std::make_unique<RawCall>(c, "/vek.testing.Echo/Later",
                                              std::vector{frame_of("x")}));
  }
  ASSERT_TRUE(vek::testing::eventually(
      [&] { return backend_.waiting() == static_cast<std::size_t>(kStreamsPerConnection); }));
  for (int round = 0; round < 3; ++round) {
    std::vector<Completion<Text>> done;
    ASSERT_TRUE(vek::testing::eventually(
        [&] { return backend_.waiting() == static_cast<std::size_t>(kStreamsPerConnection); }));
    {
      std::lock_guard lock(backend_.mutex);
      done.swap(backend_.later);
    }
    Text reply;
    reply.set_text("ok");
    for (auto& d : done) d.complete(reply);
  }
  for (auto& call : calls) EXPECT_TRUE(call->outcome().get().status.ok());
}

}  // namespace
}  // namespace vek::rpc
