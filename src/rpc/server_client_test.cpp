// The server and client cores against each other, and each against plain gRPC on the other
// side where a peer must do what ours never does (several messages, no message, bad bytes).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "observer.pb.h"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace vek::rpc {
namespace {

using observer::ServiceRequest;
using namespace std::chrono_literals;

ServiceRequest named(std::string name) {
  ServiceRequest request;
  request.set_service_name(std::move(name));
  return request;
}

std::string frame_of(const std::string& name) { return named(name).SerializeAsString(); }

// A message of exactly `size` bytes on the wire: field 1 with a four-byte length prefix.
ServiceRequest of_wire_size(std::size_t size) { return named(std::string(size - 5, 'a')); }

// A callback-form call run to its end.
template <class Reply>
Answer<Reply> call_and_wait(const Client& client, std::string_view path,
                            const ServiceRequest& request) {
  std::promise<Answer<Reply>> answer;
  auto future = answer.get_future();
  CallHandle call = client.call_async<Reply>(
      path, request, [&answer](Answer<Reply> a) { answer.set_value(std::move(a)); });
  return future.get();
}

// What `done` of a callback-form call got, and how often it ran.
struct Probe {
  std::atomic<int> runs{0};
  std::optional<Status> status;  // read only once cancel() has returned
  std::function<void(Answer<google::protobuf::Empty>)> done() {
    return [this](Answer<google::protobuf::Empty> answer) {
      if (auto* s = std::get_if<Status>(&answer)) status = *s;
      ++runs;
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

  std::vector<Method> methods() {
    return {
        unary<ServiceRequest, ServiceRequest>(
            "/test.Echo/Echo",
            [this](const ServiceRequest& r, std::stop_token) -> Answer<ServiceRequest> {
              ++echo_calls;
              return r;
            }),
        unary<ServiceRequest, ServiceRequest>(
            "/test.Echo/Grow",
            [](const ServiceRequest& r, std::stop_token) -> Answer<ServiceRequest> {
              return of_wire_size(std::stoul(r.service_name()));
            }),
        unary<ServiceRequest, google::protobuf::Empty>(
            "/test.Echo/Fail",
            [](const ServiceRequest& r, std::stop_token) -> Answer<google::protobuf::Empty> {
              return Status{Code::InvalidArgument, "неизвестный сервис: " + r.service_name()};
            }),
        unary<ServiceRequest, google::protobuf::Empty>(
            "/test.Echo/Block",
            [this](const ServiceRequest&, std::stop_token stop) -> Answer<google::protobuf::Empty> {
              block_started.set_value();
              wait_for_stop(stop);
              block_stopped.set_value();
              return Status{Code::Cancelled, "stopped"};
            }),
    };
  }
};

struct RawResult {
  grpc::Status status;
  std::vector<std::string> replies;
};

// A call that sends exactly the given message frames, then ends its side of the stream.
class RawCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  RawCall(std::shared_ptr<grpc::Channel> channel, const std::string& path,
          std::vector<std::string> frames, std::optional<std::chrono::milliseconds> deadline) {
    for (auto& f : frames) {
      grpc::Slice slice(f);
      frames_.emplace_back(&slice, 1);
    }
    if (deadline) context_.set_deadline(std::chrono::system_clock::now() + *deadline);
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    next_write();
    StartRead(&incoming_);
    StartCall();
  }

  RawResult wait() { return done_.get_future().get(); }

  void OnWriteDone(bool ok) override {
    if (ok) next_write();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    std::vector<grpc::Slice> slices;
    incoming_.Dump(&slices);
    std::string bytes;
    for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    result_.replies.push_back(bytes);
    StartRead(&incoming_);
  }
  void OnDone(const grpc::Status& status) override {
    result_.status = status;
    done_.set_value(result_);
  }

 private:
  void next_write() {
    if (written_ < frames_.size()) {
      StartWrite(&frames_[written_++]);
    } else {
      StartWritesDone();
    }
  }

  grpc::ClientContext context_;
  std::vector<grpc::ByteBuffer> frames_;
  std::size_t written_ = 0;
  grpc::ByteBuffer incoming_;
  RawResult result_;
  std::promise<RawResult> done_;
};

RawResult raw_call(std::shared_ptr<grpc::Channel> channel, const std::string& path,
                   std::vector<std::string> frames,
                   std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  RawCall call(std::move(channel), path, std::move(frames), deadline);
  return call.wait();
}

class ServerCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::start({"[::1]:0", backend_.methods()});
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
  auto echo = client_->call<ServiceRequest>("/test.Echo/Echo", named("msp"));
  ASSERT_TRUE(std::holds_alternative<ServiceRequest>(echo));
  EXPECT_EQ(std::get<ServiceRequest>(echo).service_name(), "msp");

  auto failed = client_->call<google::protobuf::Empty>("/test.Echo/Fail", named("MSP"));
  ASSERT_TRUE(std::holds_alternative<Status>(failed));
  EXPECT_EQ(std::get<Status>(failed).code, Code::InvalidArgument);
  EXPECT_EQ(std::get<Status>(failed).message, "неизвестный сервис: MSP");
}

TEST_F(ServerCore, CallbackFormAnswersTheReplyOrStatus) {
  auto echo = call_and_wait<ServiceRequest>(*client_, "/test.Echo/Echo", named("msp"));
  ASSERT_TRUE(std::holds_alternative<ServiceRequest>(echo));
  EXPECT_EQ(std::get<ServiceRequest>(echo).service_name(), "msp");

  auto failed = call_and_wait<google::protobuf::Empty>(*client_, "/test.Echo/Fail", named("MSP"));
  ASSERT_TRUE(std::holds_alternative<Status>(failed));
  EXPECT_EQ(std::get<Status>(failed).code, Code::InvalidArgument);
  EXPECT_EQ(std::get<Status>(failed).message, "неизвестный сервис: MSP");

  // A `done` that throws stays inside the call.
  std::promise<void> ran;
  {
    CallHandle call = client_->call_async<ServiceRequest>(
        "/test.Echo/Echo", named("x"), [&ran](Answer<ServiceRequest>) {
          ran.set_value();
          throw std::runtime_error("caller bug");
        });
    ran.get_future().wait();
  }
  EXPECT_TRUE(std::holds_alternative<ServiceRequest>(
      call_and_wait<ServiceRequest>(*client_, "/test.Echo/Echo", named("y"))));
}

TEST_F(ServerCore, CallbackFormMayDropItsHandleInsideDone) {
  std::promise<void> handed_over;
  std::promise<void> ran;
  std::optional<CallHandle> call;
  call.emplace(client_->call_async<ServiceRequest>(
      "/test.Echo/Echo", named("x"), [&](Answer<ServiceRequest>) {
        handed_over.get_future().wait();
        call.reset();  // must neither wait for itself nor free the running call
        ran.set_value();
      }));
  handed_over.set_value();
  ran.get_future().wait();
}

TEST_F(ServerCore, MatchesPathsByteForByteWithoutTheQuery) {
  for (const char* path : {"/test.Echo/echo", "/test.Echo/Echo/", "/test.Echo/", "/test.Echo",
                           "/other.Service/Echo", "/test.Echo/Echo%20"}) {
    auto answer = client_->call<ServiceRequest>(path, named("x"));
    ASSERT_TRUE(std::holds_alternative<Status>(answer)) << path;
    EXPECT_EQ(std::get<Status>(answer).code, Code::Unimplemented) << path;
    EXPECT_EQ(std::get<Status>(answer).message, "") << path;
  }
  EXPECT_EQ(backend_.echo_calls.load(), 0);
  auto answer = client_->call<ServiceRequest>("/test.Echo/Echo?x=1", named("q"));
  ASSERT_TRUE(std::holds_alternative<ServiceRequest>(answer));
  EXPECT_EQ(std::get<ServiceRequest>(answer).service_name(), "q");
}

TEST_F(ServerCore, ReadsTheRequestStreamToItsEnd) {
  auto channel = Client::make_channel(target_);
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
    RawResult result = raw_call(channel, "/test.Echo/Echo", c.frames);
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
  auto at_limit = client_->call<ServiceRequest>("/test.Echo/Echo", of_wire_size(kMessageLimit));
  ASSERT_TRUE(std::holds_alternative<ServiceRequest>(at_limit));
  EXPECT_EQ(std::get<ServiceRequest>(at_limit).ByteSizeLong(), kMessageLimit);

  auto over = client_->call<ServiceRequest>("/test.Echo/Echo", of_wire_size(kMessageLimit + 1));
  ASSERT_TRUE(std::holds_alternative<Status>(over));
  EXPECT_EQ(std::get<Status>(over).code, Code::OutOfRange);
  EXPECT_EQ(std::get<Status>(over).message,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: "
            "4194304 bytes");

  auto big_reply = client_->call<ServiceRequest>("/test.Echo/Grow", named("4194305"));
  ASSERT_TRUE(std::holds_alternative<Status>(big_reply));
  EXPECT_EQ(std::get<Status>(big_reply).code, Code::OutOfRange);
  EXPECT_EQ(std::get<Status>(big_reply).message, too_large_text(4194305, kMessageLimit));
}

TEST_F(ServerCore, ClientStopCancelsTheOperation) {
  std::stop_source stop;
  auto answer = std::async(std::launch::async, [&] {
    return client_->call<google::protobuf::Empty>("/test.Echo/Block", named(""), stop.get_token());
  });
  backend_.block_started.get_future().wait();
  stop.request_stop();
  backend_.block_stopped.get_future().wait();
  auto result = answer.get();
  ASSERT_TRUE(std::holds_alternative<Status>(result));
  EXPECT_EQ(std::get<Status>(result).code, Code::Cancelled);
}

// One pending operation per fixture, as its start and stop signals fire once.
void give_up_pending_operation(Backend& backend, const Client& client, GiveUp how) {
  Probe probe;
  std::optional<CallHandle> call;
  call.emplace(client.call_async<google::protobuf::Empty>("/test.Echo/Block", named(""),
                                                          probe.done()));
  backend.block_started.get_future().wait();
  give_up(call, how);
  EXPECT_EQ(probe.runs.load(), 1);  // done has run by the time the handle lets go
  ASSERT_TRUE(probe.status);
  EXPECT_EQ(probe.status->code, Code::Cancelled);
  backend.block_stopped.get_future().wait();  // the server's operation saw the cancel
  if (call) call->cancel();                   // a second cancel does nothing
  EXPECT_EQ(probe.runs.load(), 1);
}

TEST_F(ServerCore, CancellingTheHandleCancelsTheOperation) {
  give_up_pending_operation(backend_, *client_, GiveUp::Cancel);
}

TEST_F(ServerCore, DroppingTheHandleCancelsTheOperation) {
  give_up_pending_operation(backend_, *client_, GiveUp::Drop);
}

TEST_F(ServerCore, ClientDeadlineCancelsTheOperation) {
  RawResult result = raw_call(Client::make_channel(target_), "/test.Echo/Block",
                              {frame_of("")}, std::chrono::milliseconds(100));
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  backend_.block_stopped.get_future().wait();
}

TEST_F(ServerCore, ShutdownStopsPendingOperations) {
  auto answer = std::async(std::launch::async, [&] {
    return client_->call<google::protobuf::Empty>("/test.Echo/Block", named(""));
  });
  backend_.block_started.get_future().wait();
  server_.reset();
  backend_.block_stopped.get_future().wait();
  EXPECT_TRUE(std::holds_alternative<Status>(answer.get()));

  // With nothing listening any more the next call is refused before anything is sent.
  auto refused = client_->call<ServiceRequest>("/test.Echo/Echo", named("x"));
  ASSERT_TRUE(std::holds_alternative<Status>(refused));
  EXPECT_EQ(display(std::get<Status>(refused)),
            "code: 'Unknown error', message: \"Service was not ready: transport error\"");
  auto refused_async = call_and_wait<ServiceRequest>(*client_, "/test.Echo/Echo", named("x"));
  ASSERT_TRUE(std::holds_alternative<Status>(refused_async));
  EXPECT_EQ(display(std::get<Status>(refused_async)), display(std::get<Status>(refused)));
  EXPECT_EQ(backend_.echo_calls.load(), 0);
}

TEST_F(ServerCore, ASecondServerOnTheSamePortFailsToBind) {
  auto second = Server::start({"[::1]:" + std::to_string(server_->port()), backend_.methods()});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
  // The first one is unaffected.
  EXPECT_TRUE(std::holds_alternative<ServiceRequest>(
      client_->call<ServiceRequest>("/test.Echo/Echo", named("x"))));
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
    Reactor(std::vector<std::string> messages, grpc::Status status) : status_(std::move(status)) {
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
    if (m == "/raw/None") return new Reactor({}, grpc::Status::OK);
    if (m == "/raw/Two") return new Reactor({frame_of("a"), frame_of("b")}, grpc::Status::OK);
    if (m == "/raw/Garbage") return new Reactor({std::string("\x00", 1)}, grpc::Status::OK);
    if (m == "/raw/Late") {
      return new Reactor({frame_of("a")}, grpc::Status(grpc::StatusCode::ABORTED, "late"));
    }
    return new Reactor({}, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }
};

TEST(ClientCore, ReadsTheReplyStreamToItsEnd) {
  ScriptedService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto client = Client::connect("ipv6:[::1]:" + std::to_string(port));
  ASSERT_TRUE(client.ok());

  struct Case {
    const char* path;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"/raw/None", Code::Internal, "Missing response message."},
      {"/raw/Two", Code::Ok, ""},
      {"/raw/Garbage", Code::Internal, "failed to decode Protobuf message: invalid tag value: 0"},
      {"/raw/Late", Code::Aborted, "late"},
  };
  for (const auto& c : cases) {
    ServiceRequest reply;
    Status status = client->call(c.path, named(""), reply);
    EXPECT_EQ(status.code, c.code) << c.path;
    EXPECT_EQ(status.message, c.message) << c.path;
    if (c.code == Code::Ok) EXPECT_EQ(reply.service_name(), "a");

    // The callback form reads the same way.
    std::promise<std::pair<Status, std::unique_ptr<google::protobuf::Message>>> outcome;
    auto future = outcome.get_future();
    CallHandle call = client->call_async(
        c.path, named(""), std::make_unique<ServiceRequest>(),
        [&outcome](Status s, std::unique_ptr<google::protobuf::Message> r) {
          outcome.set_value({std::move(s), std::move(r)});
        });
    auto [async_status, async_reply] = future.get();
    EXPECT_EQ(async_status.code, c.code) << c.path;
    EXPECT_EQ(async_status.message, c.message) << c.path;
    ASSERT_EQ(async_reply != nullptr, c.code == Code::Ok) << c.path;
    if (async_reply) EXPECT_EQ(static_cast<ServiceRequest&>(*async_reply).service_name(), "a");
  }
  server->Shutdown(std::chrono::system_clock::now() + 100ms);
}

// A listener that never accepts: the kernel completes the TCP handshake, the HTTP/2 one never
// comes, so a channel to it stays connecting.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin6_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ClientCore, GivingUpWhileTheChannelConnects) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  Client client(Client::make_channel("ipv6:[::1]:" + std::to_string(listener.port())));

  for (GiveUp how : {GiveUp::Cancel, GiveUp::Drop}) {
    Probe probe;
    std::optional<CallHandle> call;
    call.emplace(client.call_async<google::protobuf::Empty>("/test.Echo/Echo", named(""),
                                                            probe.done()));
    EXPECT_EQ(probe.runs.load(), 0);
    give_up(call, how);
    EXPECT_EQ(probe.runs.load(), 1);
    ASSERT_TRUE(probe.status);
    EXPECT_EQ(probe.status->code, Code::Cancelled);
    EXPECT_EQ(probe.status->message, "Cancelled");
  }

  std::stop_source stop;
  auto answer = std::async(std::launch::async, [&] {
    return client.call<google::protobuf::Empty>("/test.Echo/Echo", named(""), stop.get_token());
  });
  stop.request_stop();
  auto result = answer.get();
  ASSERT_TRUE(std::holds_alternative<Status>(result));
  EXPECT_EQ(std::get<Status>(result).code, Code::Cancelled);
}

}  // namespace
}  // namespace vek::rpc
