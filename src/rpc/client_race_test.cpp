// The client core against the moments its races need, made to happen every time: gRPC's C
// functions are stood in for in this test program (its own definitions win over the library's,
// which they call in turn), to hold a thread where a race needs it, to refuse a batch, and to
// keep a ledger of the references held on every call the client makes. A call cancelled while
// the client holds no reference of it is a call that may be gone.

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <google/protobuf/empty.pb.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "echo.pb.h"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "util/testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// What the stand-ins do, and what they saw. One per program: the stand-ins are plain functions.
struct Stage {
  enum class FirstBatch { AsIs, HeldUntilDone, Refused };

  std::mutex mutex;
  std::condition_variable changed;
  // Once, as the next call is made (before the library makes it).
  std::function<void()> before_create;
  // Once, for the next call's first batch (the request, its end and the first read).
  FirstBatch first_batch = FirstBatch::AsIs;
  bool done_ran = false;
  // References the client holds, by call; a call at 0 may be gone.
  std::unordered_map<grpc_call*, int> references;
  int touched_unheld = 0;

  // Under mutex: whether `call` may be cancelled, counting it when not. Only cancellations are
  // checked: the server's calls, which the ledger does not know, may come at the address of a
  // client call gone, and are never cancelled this way.
  bool may_cancel(grpc_call* call) {
    auto it = references.find(call);
    if (it == references.end() || it->second > 0) return true;
    ++touched_unheld;
    return false;
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool is_first_batch(const grpc_op* ops, std::size_t count) {
  return count == 5 && ops[0].op == GRPC_OP_SEND_INITIAL_METADATA &&
         ops[2].op == GRPC_OP_SEND_CLOSE_FROM_CLIENT;
}

}  // namespace

extern "C" {

grpc_call* grpc_channel_create_call(grpc_channel* channel, grpc_call* parent,
                                    uint32_t propagation_mask, grpc_completion_queue* queue,
                                    grpc_slice method, const grpc_slice* host,
                                    gpr_timespec deadline, void* reserved) {
  static const auto create = real<decltype(&grpc_channel_create_call)>("grpc_channel_create_call");
  std::function<void()> before;
  {
    std::lock_guard lock(stage().mutex);
    before = std::exchange(stage().before_create, nullptr);
  }
  if (before) before();
  grpc_call* call = create(channel, parent, propagation_mask, queue, method, host, deadline, reserved);
  std::lock_guard lock(stage().mutex);
  stage().references[call] = 1;
  return call;
}

void grpc_call_ref(grpc_call* call) {
  static const auto ref = real<decltype(&grpc_call_ref)>("grpc_call_ref");
  {
    std::lock_guard lock(stage().mutex);
    auto it = stage().references.find(call);
    if (it != stage().references.end()) ++it->second;
  }
  ref(call);
}

void grpc_call_unref(grpc_call* call) {
  static const auto unref = real<decltype(&grpc_call_unref)>("grpc_call_unref");
  {
    std::lock_guard lock(stage().mutex);
    auto it = stage().references.find(call);
    if (it != stage().references.end()) --it->second;
  }
  unref(call);
}

grpc_call_error grpc_call_cancel(grpc_call* call, void* reserved) {
  static const auto cancel = real<decltype(&grpc_call_cancel)>("grpc_call_cancel");
  {
    std::lock_guard lock(stage().mutex);
    // Counted and not passed on: the call may be gone, and the library would crash the test
    // program on it rather than fail the test.
    if (!stage().may_cancel(call)) return GRPC_CALL_OK;
  }
  return cancel(call, reserved);
}

grpc_call_error grpc_call_start_batch(grpc_call* call, const grpc_op* ops, size_t count, void* tag,
                                      void* reserved) {
  static const auto start = real<decltype(&grpc_call_start_batch)>("grpc_call_start_batch");
  Stage::FirstBatch what = Stage::FirstBatch::AsIs;
  {
    std::lock_guard lock(stage().mutex);
    if (is_first_batch(ops, count)) what = std::exchange(stage().first_batch, Stage::FirstBatch::AsIs);
  }
  if (what == Stage::FirstBatch::Refused) return GRPC_CALL_ERROR;
  grpc_call_error result = start(call, ops, count, tag, reserved);
  if (what == Stage::FirstBatch::HeldUntilDone) {
    // The starting thread is slow to return: the call may end meanwhile.
    std::unique_lock lock(stage().mutex);
    stage().changed.wait_for(lock, vek::testing::kPatience, [] { return stage().done_ran; });
  }
  return result;
}

}  // extern "C"

namespace vek::rpc {
namespace {

using vek::testing::Text;

class ClientRace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](const Text& r) -> Answer<Text> { return r; };
    auto empty = [](const Text&) -> Answer<google::protobuf::Empty> { return {}; };
    auto started = Server::start(
        {.address = "[::1]:0",
         .services = {{"vek.testing.Echo",
                       {row("Echo", Mode::Inline, echo), row("Grow", Mode::Inline, echo),
                        row("Fail", Mode::Inline, empty), row("Block", Mode::Inline, empty),
                        row("Later", Mode::Inline, echo)}}}});
    ASSERT_TRUE(started.ok()) << started.error().text;
    server_ = std::move(started.value());
    target_ = "ipv6:[::1]:" + std::to_string(server_->port());
    request_.set_text("ping");
    std::lock_guard lock(stage().mutex);
    stage().done_ran = false;
    stage().touched_unheld = 0;
  }

  void TearDown() override {
    std::lock_guard lock(stage().mutex);
    stage().before_create = nullptr;
    stage().first_batch = Stage::FirstBatch::AsIs;
  }

  // The `done` of a call: records its status and thread, and lets a held batch go.
  Client::Done recorder() {
    return [this](CallStatus status, std::unique_ptr<google::protobuf::Message>) {
      std::lock_guard lock(stage().mutex);
      status_ = std::move(status);
      done_thread_ = std::this_thread::get_id();
      ++done_count_;
      stage().done_ran = true;
      stage().changed.notify_all();
    };
  }

  bool done() {
    std::lock_guard lock(stage().mutex);
    return stage().done_ran;
  }

  std::unique_ptr<Server> server_;
  std::string target_;
  Text request_;
  std::optional<CallStatus> status_;
  std::thread::id done_thread_;
  int done_count_ = 0;
};

// A cancel that comes as the call is being made (the channel has just become ready), while the
// thread that starts its batch is slow to return: the call is answered and gone by then.
TEST_F(ClientRace, ACancelAsTheCallStartsNeverTouchesTheCallAfterItsEnd) {
  Client client(Client::make_channel(target_));  // not connected: the call starts from the queue
  std::mutex handle_mutex;
  std::condition_variable handle_set;
  std::optional<CallHandle> handle;
  {
    std::lock_guard lock(stage().mutex);
    stage().first_batch = Stage::FirstBatch::HeldUntilDone;
    stage().before_create = [&] {
      std::unique_lock lock(handle_mutex);
      handle_set.wait(lock, [&] { return handle.has_value(); });
      handle->cancel();
    };
  }
  {
    std::lock_guard lock(handle_mutex);
    handle.emplace(client.call_async("/vek.testing.Echo/Echo", request_, std::make_unique<Text>(),
                                     recorder()));
    handle_set.notify_all();
  }
  ASSERT_TRUE(vek::testing::eventually([&] { return done(); }));
  std::lock_guard lock(stage().mutex);
  EXPECT_EQ(done_count_, 1);
  EXPECT_EQ(stage().touched_unheld, 0) << "a call was touched after its last reference went";
}

// A call whose first batch cannot start is answered from the queue, never inside call_async.
TEST_F(ClientRace, AStartRefusedIsAnsweredFromTheQueue) {
  auto client = Client::connect(target_, vek::testing::StopAfter().token());
  ASSERT_TRUE(client.ok());
  {
    std::lock_guard lock(stage().mutex);
    stage().first_batch = Stage::FirstBatch::Refused;
  }
  CallHandle handle =
      client.value().call_async("/vek.testing.Echo/Echo", request_, std::make_unique<Text>(), recorder());
  ASSERT_TRUE(vek::testing::eventually([&] { return done(); }));
  std::lock_guard lock(stage().mutex);
  EXPECT_NE(done_thread_, std::this_thread::get_id()) << "done ran inside call_async";
  ASSERT_TRUE(status_.has_value());
  EXPECT_EQ(display(*status_), display(internal("transport error")));
  EXPECT_EQ(done_count_, 1);
  EXPECT_EQ(stage().touched_unheld, 0);
}

}  // namespace
}  // namespace vek::rpc
