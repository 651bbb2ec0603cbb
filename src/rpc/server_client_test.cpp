// The server and client cores against each other, and each against plain gRPC on the other
// side where a peer must do what ours never does (several messages, no message, bad bytes).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "rpc/testing/raw_call.hpp"
#include "rpc/testing/silent_listener.hpp"

#include "echo.pb.h"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "util/log.hpp"
#include "util/sleep.hpp"
#include "util/testing/eventually.hpp"

namespace vek::rpc {
namespace {

using Text = vek::testing::Text;
using namespace std::chrono_literals;

Text named(std::string name) {
  Text request;
  request.set_text(std::move(name));
  return request;
}

std::string frame_of(const std::string& name) { return named(name).SerializeAsString(); }

// A message of exactly `size` bytes on the wire: field 1 with a four-byte length prefix.
Text of_wire_size(std::size_t size) { return named(std::string(size - 5, 'a')); }

// A callback-form call run to its end.
template <class Reply>
Answer<Reply> call_and_wait(const Client& client, std::string_view path,
                            const Text& request) {
  std::promise<Answer<Reply>> answer;
  auto future = answer.get_future();
  CallHandle call = client.call_async<Reply>(
      path, request, [&answer](Answer<Reply> a) { answer.set_value(std::move(a)); });
  return future.get();
}

// What `done` of a callback-form call got, and how often it ran. Shared with the call, which
// may run `done` after its handle has let go.
struct Probe {
  std::atomic<int> runs{0};
  std::promise<CallStatus> first;
  std::function<void(Answer<google::protobuf::Empty>)> done(std::shared_ptr<Probe> self) {
    return [self](Answer<google::protobuf::Empty> answer) {
      auto* s = std::get_if<CallStatus>(&answer);
      if (++self->runs == 1) self->first.set_value(s ? *s : CallStatus{});
    };
  }
};

// The two ways a caller gives up a pending callback-form call.
enum class GiveUp { Cancel, Drop };

void give_up(std::optional<CallHandle>& call, GiveUp how) {
  if (how == GiveUp::Cancel) {
    call->cancel();
  } else {
    call.reset();
  }
}

// The operations of the test server, and what they saw.
struct Backend {
  std::atomic<int> echo_calls{0};
  std::promise<void> block_started;
  std::promise<void> block_stopped;
  // The completions of Later, kept until a test answers them.
  std::mutex mutex;
  std::vector<Completion<Text>> later;
  std::atomic<int> later_cancelled{0};
  // Who made each call of Later: its peer and its kOnBehalfOf entry.
  std::vector<std::pair<std::string, std::string>> later_callers;

  std::size_t waiting() {
    std::lock_guard lock(mutex);
    return later.size();
  }
  std::vector<Completion<Text>> take_later() {
    std::lock_guard lock(mutex);
    return std::exchange(later, {});
  }

  ServiceTable table() {
    return {"vek.testing.Echo",
            {
                row("Echo", Mode::Inline,
                    [this](const Text& r) -> Answer<Text> {
                      ++echo_calls;
                      return r;
                    }),
                row("Grow", Mode::Inline,
                    [](const Text& r) -> Answer<Text> {
                      if (r.text() == "throw") throw std::runtime_error("operation bug");
                      return of_wire_size(std::stoul(r.text()));
                    }),
                row("Fail", Mode::Inline,
                    [](const Text& r) -> Answer<google::protobuf::Empty> {
                      return CallStatus{Code::InvalidArgument, "неизвестный сервис: " + r.text()};
                    }),
                row("Block", Mode::Pool,
                    [this](const Text&, std::stop_token stop) -> Answer<google::protobuf::Empty> {
                      block_started.set_value();
                      util::wait_for_stop(stop);
                      block_stopped.set_value();
                      return CallStatus{Code::Cancelled, "stopped"};
                    }),
                row("Later", Mode::Inline,
                    [this](const Text& r, Completion<Text> done) {
                      if (r.text() == "drop") return;  // a bug: the call is never answered
                      done.on_cancel([this] { ++later_cancelled; });
                      std::lock_guard lock(mutex);
                      later_callers.emplace_back(done.responder().peer(),
                                                 done.responder().metadata(kOnBehalfOf));
                      later.push_back(std::move(done));
                    }),
            }};
  }
};

using testing::RawCall;
using testing::RawResult;

// A plain gRPC C++ channel, for the raw calls.
std::shared_ptr<grpc::Channel> raw_channel(const std::string& target) {
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

RawResult raw_call(std::shared_ptr<grpc::Channel> channel, const std::string& path,
                   std::vector<std::string> frames,
                   std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  RawCall call(channel, path, frames, testing::HalfClose::AfterFrames, deadline);
  return call.wait();
}

class ServerCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::start({"[::1]:0", {backend_.table()}});
    ASSERT_TRUE(started.ok()) << started.error().text;
    server_ = std::move(started.value());
    target_ = "ipv6:[::1]:" + std::to_string(server_->port());
    auto client = Client::connect(target_);
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
  }

  Backend backend_;
  std::unique_ptr<Server> server_;
  std::string target_;
  std::optional<Client> client_;
};

TEST_F(ServerCore, AnswersTheOperationsReplyOrStatus) {
  auto echo = client_->call<Text>("/vek.testing.Echo/Echo", named("msp"));
  ASSERT_TRUE(std::holds_alternative<Text>(echo));
  EXPECT_EQ(std::get<Text>(echo).text(), "msp");

  auto failed = client_->call<google::protobuf::Empty>("/vek.testing.Echo/Fail", named("MSP"));
  ASSERT_TRUE(std::holds_alternative<CallStatus>(failed));
  EXPECT_EQ(std::get<CallStatus>(failed).code, Code::InvalidArgument);
  EXPECT_EQ(std::get<CallStatus>(failed).message, "неизвестный сервис: MSP");
}

TEST_F(ServerCore, CallbackFormAnswersTheReplyOrStatus) {
  auto echo = call_and_wait<Text>(*client_, "/vek.testing.Echo/Echo", named("msp"));
  ASSERT_TRUE(std::holds_alternative<Text>(echo));
  EXPECT_EQ(std::get<Text>(echo).text(), "msp");

  auto failed = call_and_wait<google::protobuf::Empty>(*client_, "/vek.testing.Echo/Fail", named("MSP"));
  ASSERT_TRUE(std::holds_alternative<CallStatus>(failed));
  EXPECT_EQ(std::get<CallStatus>(failed).code, Code::InvalidArgument);
  EXPECT_EQ(std::get<CallStatus>(failed).message, "неизвестный сервис: MSP");

  // A `done` that throws stays inside the call.
  std::promise<void> ran;
  {
    CallHandle call = client_->call_async<Text>(
        "/vek.testing.Echo/Echo", named("x"), [&ran](Answer<Text>) {
          ran.set_value();
          throw std::runtime_error("caller bug");
        });
    ran.get_future().wait();
  }
  EXPECT_TRUE(std::holds_alternative<Text>(
      call_and_wait<Text>(*client_, "/vek.testing.Echo/Echo", named("y"))));
}

TEST_F(ServerCore, CallbackFormMayDropItsHandleInsideDone) {
  std::promise<void> handed_over;
  std::promise<void> ran;
  std::optional<CallHandle> call;
  call.emplace(client_->call_async<Text>(
      "/vek.testing.Echo/Echo", named("x"), [&](Answer<Text>) {
        handed_over.get_future().wait();
        call.reset();  // must neither wait for itself nor free the running call
        ran.set_value();
      }));
  handed_over.set_value();
  ran.get_future().wait();
}

TEST_F(ServerCore, MatchesPathsByteForByteWithoutTheQuery) {
  for (const char* path : {"/vek.testing.Echo/echo", "/vek.testing.Echo/Echo/", "/vek.testing.Echo/", "/test.Echo",
                           "/other.Service/Echo", "/vek.testing.Echo/Echo%20"}) {
    auto answer = client_->call<Text>(path, named("x"));
    ASSERT_TRUE(std::holds_alternative<CallStatus>(answer)) << path;
    EXPECT_EQ(std::get<CallStatus>(answer).code, Code::Unimplemented) << path;
    EXPECT_EQ(std::get<CallStatus>(answer).message, "") << path;
  }
  EXPECT_EQ(backend_.echo_calls.load(), 0);
  auto answer = client_->call<Text>("/vek.testing.Echo/Echo?x=1", named("q"));
  ASSERT_TRUE(std::holds_alternative<Text>(answer));
  EXPECT_EQ(std::get<Text>(answer).text(), "q");
}

TEST_F(ServerCore, ReadsTheRequestStreamToItsEnd) {
  auto channel = raw_channel(target_);
  struct Case {
    std::vector<std::string> frames;
    grpc::StatusCode code;
    std::string message;
    std::string reply;
  };
  const Case cases[] = {
      {{}, grpc::StatusCode::INTERNAL, "Missing request message.", ""},
      {{std::string("\x00", 1)},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: invalid tag value: 0",
       ""},
      {{frame_of("first"), std::string("\x00", 1)},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: invalid tag value: 0",
       ""},
      {{frame_of("first"), frame_of("second")}, grpc::StatusCode::OK, "", frame_of("first")},
      {{""}, grpc::StatusCode::OK, "", ""},  // an empty message is a message
  };
  for (const auto& c : cases) {
    int calls_before = backend_.echo_calls.load();
    RawResult result = raw_call(channel, "/vek.testing.Echo/Echo", c.frames);
    EXPECT_EQ(result.status.error_code(), c.code) << c.message;
    EXPECT_EQ(result.status.error_message(), c.message);
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_EQ(result.replies.size(), 1U);
      EXPECT_EQ(result.replies[0], c.reply);
      EXPECT_EQ(backend_.echo_calls.load(), calls_before + 1);
    } else {
      EXPECT_TRUE(result.replies.empty());
      EXPECT_EQ(backend_.echo_calls.load(), calls_before);  // the operation never ran
    }
  }
}

TEST_F(ServerCore, RequestAndReplyLimitIs4MiB) {
  auto at_limit = client_->call<Text>("/vek.testing.Echo/Echo", of_wire_size(kMessageLimit));
  ASSERT_TRUE(std::holds_alternative<Text>(at_limit));
  EXPECT_EQ(std::get<Text>(at_limit).ByteSizeLong(), kMessageLimit);

  auto over = client_->call<Text>("/vek.testing.Echo/Echo", of_wire_size(kMessageLimit + 1));
  ASSERT_TRUE(std::holds_alternative<CallStatus>(over));
  EXPECT_EQ(std::get<CallStatus>(over).code, Code::OutOfRange);
  EXPECT_EQ(std::get<CallStatus>(over).message,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: "
            "4194304 bytes");

  auto big_reply = client_->call<Text>("/vek.testing.Echo/Grow", named("4194305"));
  ASSERT_TRUE(std::holds_alternative<CallStatus>(big_reply));
  EXPECT_EQ(std::get<CallStatus>(big_reply).code, Code::OutOfRange);
  EXPECT_EQ(std::get<CallStatus>(big_reply).message, too_large_text(4194305, kMessageLimit));
}

TEST_F(ServerCore, ClientStopCancelsTheOperation) {
  std::stop_source stop;
  auto answer = std::async(std::launch::async, [&] {
    return client_->call<google::protobuf::Empty>("/vek.testing.Echo/Block", named(""), stop.get_token());
  });
  backend_.block_started.get_future().wait();
  stop.request_stop();
  backend_.block_stopped.get_future().wait();
  auto result = answer.get();
  ASSERT_TRUE(std::holds_alternative<CallStatus>(result));
  EXPECT_EQ(std::get<CallStatus>(result).code, Code::Cancelled);
}

// One pending operation per fixture, as its start and stop signals fire once.
void give_up_pending_operation(Backend& backend, const Client& client, GiveUp how) {
  auto probe = std::make_shared<Probe>();
  std::optional<CallHandle> call;
  call.emplace(client.call_async<google::protobuf::Empty>("/vek.testing.Echo/Block", named(""),
                                                          probe->done(probe)));
  backend.block_started.get_future().wait();
  give_up(call, how);  // returns at once; `done` follows
  EXPECT_EQ(probe->first.get_future().get().code, Code::Cancelled);
  backend.block_stopped.get_future().wait();  // the server's operation saw the cancel
  if (call) call->cancel();                   // a second cancel does nothing
  EXPECT_EQ(probe->runs.load(), 1);
}

TEST_F(ServerCore, CancellingTheHandleCancelsTheOperation) {
  give_up_pending_operation(backend_, *client_, GiveUp::Cancel);
}

TEST_F(ServerCore, DroppingTheHandleCancelsTheOperation) {
  give_up_pending_operation(backend_, *client_, GiveUp::Drop);
}

TEST_F(ServerCore, ClientDeadlineCancelsTheOperation) {
  // Connected first, and a deadline a loaded machine cannot miss before the request is
  // delivered: otherwise the operation might never start, and nothing would stop it.
  auto channel = raw_channel(target_);
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  RawResult result = raw_call(channel, "/vek.testing.Echo/Block", {frame_of("")},
                              std::chrono::milliseconds(1000));
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  backend_.block_started.get_future().wait();
  backend_.block_stopped.get_future().wait();
}

TEST_F(ServerCore, ShutdownStopsPendingOperations) {
  auto answer = std::async(std::launch::async, [&] {
    return client_->call<google::protobuf::Empty>("/vek.testing.Echo/Block", named(""));
  });
  backend_.block_started.get_future().wait();
  server_.reset();
  backend_.block_stopped.get_future().wait();
  EXPECT_TRUE(std::holds_alternative<CallStatus>(answer.get()));

  // With nothing listening any more the next call is refused before anything is sent.
  auto refused = client_->call<Text>("/vek.testing.Echo/Echo", named("x"));
  ASSERT_TRUE(std::holds_alternative<CallStatus>(refused));
  EXPECT_EQ(display(std::get<CallStatus>(refused)),
            "code: 'Unknown error', message: \"Service was not ready: transport error\"");
  auto refused_async = call_and_wait<Text>(*client_, "/vek.testing.Echo/Echo", named("x"));
  ASSERT_TRUE(std::holds_alternative<CallStatus>(refused_async));
  EXPECT_EQ(display(std::get<CallStatus>(refused_async)), display(std::get<CallStatus>(refused)));
  EXPECT_EQ(backend_.echo_calls.load(), 0);
}

TEST_F(ServerCore, ASecondServerOnTheSamePortFailsToBind) {
  auto second = Server::start({"[::1]:" + std::to_string(server_->port()), {backend_.table()}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
  // The first one is unaffected.
  EXPECT_TRUE(std::holds_alternative<Text>(
      client_->call<Text>("/vek.testing.Echo/Echo", named("x"))));
}

// Threads of this process, gRPC's and the test's included.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Calls waiting for their answer hold no thread, and one connection holds at most
// kStreamsPerConnection of them open on the server: the client queues the rest, and each of
// them is served, none refused, as earlier ones end.
TEST_F(ServerCore, WaitingCallsHoldNoThreadsAndCallsBeyondTheStreamBoundQueue) {
  constexpr std::size_t kCalls = 2 * kStreamsPerConnection + 50;
  // One call first, so that gRPC's own threads for this channel and server exist already.
  ASSERT_TRUE(std::holds_alternative<Text>(client_->call<Text>("/vek.testing.Echo/Echo", named("x"))));
  std::size_t before = thread_count();

  // Shared with the calls, which may answer after a failed test has returned.
  struct Answers {
    std::mutex mutex;
    std::condition_variable all_in;
    std::vector<Answer<Text>> list;
  };
  auto in = std::make_shared<Answers>();
  std::vector<CallHandle> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.push_back(client_->call_async<Text>(
        "/vek.testing.Echo/Later", named(std::to_string(i)), [in](Answer<Text> answer) {
          std::lock_guard lock(in->mutex);
          in->list.push_back(std::move(answer));
          in->all_in.notify_all();
        }));
  }
  constexpr std::size_t kBound = kStreamsPerConnection;
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() >= kBound; }))
      << backend_.waiting() << " calls reached the server";
  // Nothing more gets through while none of those ends (a bounded look for what must not come).
  EXPECT_FALSE(vek::testing::eventually([&] { return backend_.waiting() > kBound; }, 300ms))
      << backend_.waiting() << " calls open on one connection";
  std::size_t during = thread_count();
  // A thread per waiting call would add hundreds; gRPC may add a few of its own.
  EXPECT_LT(during, before + 16) << "before " << before << ", during " << during;

  // Answered from a thread that is neither gRPC's nor the server's, as they come in.
  std::size_t answered = 0, most_open = 0;
  std::thread answering([&] {
    while (answered < kCalls && vek::testing::eventually([&] { return backend_.waiting() > 0; })) {
      auto batch = backend_.take_later();
      most_open = std::max(most_open, batch.size());
      for (auto& done : batch) {
        Text reply;
        reply.set_text("answered");
        EXPECT_TRUE(done.complete(reply));
        EXPECT_FALSE(done.complete(CallStatus{Code::Internal, "twice"}));  // exactly once
        ++answered;
      }
    }
  });
  answering.join();
  EXPECT_EQ(answered, kCalls);
  EXPECT_LE(most_open, kBound);
  std::unique_lock lock(in->mutex);
  ASSERT_TRUE(in->all_in.wait_for(lock, vek::testing::kPatience,
                                  [&] { return in->list.size() == kCalls; }));
  for (const auto& answer : in->list) {
    ASSERT_TRUE(std::holds_alternative<Text>(answer));
    EXPECT_EQ(std::get<Text>(answer).text(), "answered");
  }
  EXPECT_EQ(backend_.later_cancelled.load(), 0);
}

TEST_F(ServerCore, ACancelledCallRunsItsHookAndIgnoresItsLateAnswer) {
  vek::testing::StopAfter stop;  // also ends the call should the test fail before its stop
  auto answer = std::async(std::launch::async, [&] {
    return client_->call<Text>("/vek.testing.Echo/Later", named("x"), stop.token());
  });
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() >= 1; }));
  stop.request_stop();
  auto result = answer.get();
  ASSERT_TRUE(std::holds_alternative<CallStatus>(result));
  EXPECT_EQ(std::get<CallStatus>(result).code, Code::Cancelled);
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.later_cancelled.load() >= 1; }));
  auto late = backend_.take_later();
  ASSERT_EQ(late.size(), 1U);
  EXPECT_TRUE(late[0].cancelled());
  EXPECT_FALSE(late[0].complete(named("late")));
  EXPECT_EQ(backend_.later_cancelled.load(), 1);
}

// An operation can tell who made its call: each connection has a peer of its own, and a
// metadata entry the call sent is read back ("" when it sent none).
TEST_F(ServerCore, AnOperationSeesItsCallsPeerAndMetadata) {
  auto other = Client::connect(target_);
  ASSERT_TRUE(other.ok());
  auto later = [](const Client& client, Client::Metadata metadata) {
    return client.call_async(
        "/vek.testing.Echo/Later", named("x"), std::make_unique<Text>(),
        [](CallStatus, std::unique_ptr<google::protobuf::Message>) {}, std::move(metadata));
  };
  CallHandle named_call = later(*client_, {{std::string(kOnBehalfOf), "[::1]:40100"}});
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() >= 1; }));
  CallHandle plain = later(*client_, {});
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() >= 2; }));
  CallHandle elsewhere = later(other.value(), {});
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() >= 3; }));
  std::lock_guard lock(backend_.mutex);
  const auto& seen = backend_.later_callers;
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_FALSE(seen[0].first.empty());  // the connection, as gRPC names it
  EXPECT_EQ(seen[0].second, "[::1]:40100");
  EXPECT_EQ(seen[1].first, seen[0].first);
  EXPECT_EQ(seen[1].second, "");
  EXPECT_NE(seen[2].first, seen[0].first);
}

TEST_F(ServerCore, ShutdownCancelsCallsWaitingForTheirCompletion) {
  vek::testing::StopAfter bound;  // ends the call should the server never see it
  auto answer = std::async(std::launch::async, [&] {
    return client_->call<Text>("/vek.testing.Echo/Later", named("x"), bound.token());
  });
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() >= 1; }));
  server_.reset();
  auto result = answer.get();
  ASSERT_TRUE(std::holds_alternative<CallStatus>(result));
  EXPECT_EQ(backend_.later_cancelled.load(), 1);
  // The server is gone; its completion answers nothing and harms nothing.
  auto late = backend_.take_later();
  ASSERT_EQ(late.size(), 1U);
  EXPECT_FALSE(late[0].complete(named("late")));
}

TEST_F(ServerCore, FaultyOperationsAreAnsweredInternalAndLogged) {
  log::install("error");
  ::testing::internal::CaptureStderr();
  struct Case {
    const char* path;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"/vek.testing.Echo/Grow", "throw", "internal fault"},
      {"/vek.testing.Echo/Later", "drop", "operation ended without an answer"},
  };
  for (const auto& c : cases) {
    auto answer = client_->call<Text>(c.path, named(c.text));
    ASSERT_TRUE(std::holds_alternative<CallStatus>(answer)) << c.path;
    EXPECT_EQ(std::get<CallStatus>(answer).code, Code::Internal) << c.path;
    EXPECT_EQ(std::get<CallStatus>(answer).message, c.message) << c.path;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("operation /vek.testing.Echo/Grow failed: operation bug"), std::string::npos)
      << err;
  EXPECT_NE(err.find("an operation dropped its call without answering it"), std::string::npos)
      << err;
  // The server goes on serving.
  EXPECT_TRUE(std::holds_alternative<Text>(client_->call<Text>("/vek.testing.Echo/Echo", named("x"))));
}

TEST_F(ServerCore, FarLargerBodiesAreRefusedAsSoonAsTheirLengthIsIn) {
  // Just over the limit or far over it: the same text, sent before the message is read.
  for (std::size_t size : {kMessageLimit + 1, 2 * kMessageLimit}) {
    auto over = client_->call<Text>("/vek.testing.Echo/Echo", of_wire_size(size));
    ASSERT_TRUE(std::holds_alternative<CallStatus>(over));
    EXPECT_EQ(std::get<CallStatus>(over).code, Code::OutOfRange);
    EXPECT_EQ(std::get<CallStatus>(over).message, too_large_text(size, kMessageLimit));
  }
  EXPECT_EQ(backend_.echo_calls.load(), 0);
  EXPECT_TRUE(std::holds_alternative<Text>(client_->call<Text>("/vek.testing.Echo/Echo", named("x"))));
}

TEST(ClientCore, ConnectFailsAtOnceWhenNothingListens) {
  int port = 0;
  {
    auto probe = Server::start({"[::1]:0", {}});
    ASSERT_TRUE(probe.ok());
    port = probe.value()->port();
  }
  auto client = Client::connect("ipv6:[::1]:" + std::to_string(port));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().text, "transport error");
}

// A peer that answers in ways our server never does.
class ScriptedService final : public grpc::CallbackGenericService {
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(std::vector<std::string> messages, grpc::Status status)
        : status_(std::move(status)) {
      for (auto& m : messages) {
        grpc::Slice slice(m);
        messages_.emplace_back(&slice, 1);
      }
      step();
    }
    void OnWriteDone(bool ok) override {
      if (ok) {
        step();
      } else {
        Finish(grpc::Status::CANCELLED);
      }
    }
    void OnDone() override { delete this; }

   private:
    void step() {
      if (next_ < messages_.size()) {
        StartWrite(&messages_[next_++]);
      } else {
        Finish(status_);
      }
    }
    std::vector<grpc::ByteBuffer> messages_;
    std::size_t next_ = 0;
    grpc::Status status_;
  };

 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    const std::string& m = ctx->method();
    auto reactor = [](std::vector<std::string> messages, grpc::Status status = grpc::Status::OK) {
      return new Reactor(std::move(messages), std::move(status));
    };
    if (m == "/raw/None") return reactor({});
    if (m == "/raw/Empty") return reactor({std::string()});
    if (m == "/raw/Two") return reactor({frame_of("a"), frame_of("b")});
    if (m == "/raw/TwoThenStatus") {
      return reactor({frame_of("a"), frame_of("b")}, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
    }
    if (m == "/raw/Garbage") return reactor({std::string("\x00", 1)});
    if (m == "/raw/ThenGarbage") {
      return reactor({frame_of("a"), std::string("\x00", 1), frame_of("c")});
    }
    if (m == "/raw/Late") return reactor({frame_of("a")}, grpc::Status(grpc::StatusCode::ABORTED, "late"));
    if (m == "/raw/Deadline") {
      return reactor({}, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"));
    }
    // Compressed although our client accepts only identity.
    if (m == "/raw/Gzip" || m == "/raw/Deflate") {
      ctx->set_compression_algorithm(m == "/raw/Gzip" ? GRPC_COMPRESS_GZIP : GRPC_COMPRESS_DEFLATE);
      return reactor({frame_of("a")});
    }
    return reactor({}, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }
};

class ScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    auto client = Client::connect("ipv6:[::1]:" + std::to_string(port));
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 100ms);
  }

  ScriptedService service_;
  std::unique_ptr<grpc::Server> server_;
  std::optional<Client> client_;
};

// Every call reads the reply to its end, whoever answers: the first message is the reply,
// later ones are read and dropped unread, and a status after them still wins.
TEST_F(ScriptedPeer, AnswersWhatTheReplyHolds) {
  struct Case {
    const char* path;
    Code code;
    std::string message;
    std::string text;  // of the reply, when OK
  };
  const Case cases[] = {
      {"/raw/None", Code::Internal, "Missing response message.", ""},
      {"/raw/Empty", Code::Ok, "", ""},  // a message with no bytes is a message
      {"/raw/Garbage", Code::Internal, "failed to decode Protobuf message: invalid tag value: 0", ""},
      {"/raw/Late", Code::Aborted, "late", ""},
      {"/raw/Deadline", Code::DeadlineExceeded, "too slow", ""},
      {"/raw/Two", Code::Ok, "", "a"},
      {"/raw/ThenGarbage", Code::Ok, "", "a"},
      {"/raw/TwoThenStatus", Code::NotFound, "gone", ""},
  };
  for (const auto& c : cases) {
    // The callback form first, bounded, so that a call left unanswered fails the test instead
    // of hanging it; then the blocking form, which reads the same way.
    using Outcome = std::pair<CallStatus, std::unique_ptr<google::protobuf::Message>>;
    auto outcome = std::make_shared<std::promise<Outcome>>();
    auto future = outcome->get_future();
    CallHandle call = client_->call_async(
        c.path, named(""), std::make_unique<Text>(),
        [outcome](CallStatus s, std::unique_ptr<google::protobuf::Message> r) {
          outcome->set_value({std::move(s), std::move(r)});
        });
    ASSERT_EQ(future.wait_for(vek::testing::kPatience), std::future_status::ready) << c.path;
    auto [async_status, async_reply] = future.get();
    EXPECT_EQ(async_status.code, c.code) << c.path;
    EXPECT_EQ(async_status.message, c.message) << c.path;
    ASSERT_EQ(async_reply != nullptr, c.code == Code::Ok) << c.path;
    if (async_reply) { EXPECT_EQ(static_cast<Text&>(*async_reply).text(), c.text) << c.path; }

    Text reply;
    CallStatus status = client_->call(c.path, named(""), reply, vek::testing::StopAfter().token());
    EXPECT_EQ(status.code, c.code) << c.path;
    EXPECT_EQ(status.message, c.message) << c.path;
    if (c.code == Code::Ok) { EXPECT_EQ(reply.text(), c.text) << c.path; }
  }
}

// Whether gRPC refuses a compressed reply (identity is the only encoding our channel enables)
// or hands it over decompressed is a race inside gRPC; either way its bytes are never decoded
// as they came.
TEST_F(ScriptedPeer, ACompressedReplyIsRefusedOrReadDecompressed) {
  for (const char* path : {"/raw/Gzip", "/raw/Deflate"}) {
    const std::string name = std::string(path) == "/raw/Gzip" ? "gzip" : "deflate";
    for (int i = 0; i < 5; ++i) {
      Text reply;
      CallStatus status = client_->call(path, named(""), reply);
      if (status.ok()) {
        EXPECT_EQ(reply.text(), "a") << path;
      } else {
        EXPECT_EQ(status.code, Code::Unimplemented) << path;
        EXPECT_EQ(status.message, "Compression algorithm '" + name + "' is disabled.") << path;
      }
    }
  }
}

using vek::rpc::testing::SilentListener;

TEST(ClientCore, GivingUpWhileTheChannelConnects) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  Client client(Client::make_channel("ipv6:[::1]:" + std::to_string(listener.port())));

  for (GiveUp how : {GiveUp::Cancel, GiveUp::Drop}) {
    auto probe = std::make_shared<Probe>();
    std::optional<CallHandle> call;
    call.emplace(client.call_async<google::protobuf::Empty>("/vek.testing.Echo/Echo", named(""),
                                                            probe->done(probe)));
    EXPECT_EQ(probe->runs.load(), 0);
    give_up(call, how);
    CallStatus status = probe->first.get_future().get();
    EXPECT_EQ(status.code, Code::Cancelled);
    EXPECT_EQ(status.message, "Cancelled");
    EXPECT_EQ(probe->runs.load(), 1);
  }

  std::stop_source stop;
  auto answer = std::async(std::launch::async, [&] {
    return client.call<google::protobuf::Empty>("/vek.testing.Echo/Echo", named(""), stop.get_token());
  });
  stop.request_stop();
  auto result = answer.get();
  ASSERT_TRUE(std::holds_alternative<CallStatus>(result));
  EXPECT_EQ(std::get<CallStatus>(result).code, Code::Cancelled);
}

}  // namespace
}  // namespace vek::rpc
