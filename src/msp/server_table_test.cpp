#include "msp/server_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dxl.pb.h"
#include "msp.pb.h"
#include "msp/testing/fake_queue.hpp"
#include "msp/testing/service_over_sim.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "util/hex.hpp"
#include "util/testing/eventually.hpp"

namespace vek::msp {
namespace {

using namespace std::chrono_literals;
using testing::FakeQueue;
using testing::reply_with;

constexpr std::string_view kPrefix = "/vek.msp.MspService/";

std::string path(std::string_view method) { return std::string(kPrefix) + std::string(method); }

// The MSP table served on an ephemeral loopback port over a given command queue.
class Served : public ::testing::Test {
 protected:
  void serve(std::shared_ptr<CommandQueue> queue) {
    auto service = std::make_shared<const MspServiceImpl>(std::move(queue));
    auto server = rpc::Server::start({"[::1]:0", {msp_service_table(service)}});
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(*server);
    auto client = rpc::Client::connect("ipv6:[::1]:" + std::to_string(server_->port()));
    ASSERT_TRUE(client.ok()) << client.error().text;
    client_.emplace(std::move(*client));
  }

  std::unique_ptr<rpc::Server> server_;
  std::optional<rpc::Client> client_;
};

TEST_F(Served, EveryMethodHasItsRowAndAReadAnswersTheDaemonsPayload) {
  auto queue = std::make_shared<FakeQueue>();
  queue->answer_with(reply_with(util::from_hex<Bytes>("fb ff 00 00 b4 00"), 108));
  serve(queue);  // the core refuses a table that misses or mistypes any method
  const auto* service = GetDataRequest::descriptor()->file()->FindServiceByName("MspService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(msp_service_table(nullptr).rows.size(), static_cast<std::size_t>(service->method_count()));

  auto attitude = client_->call<Attitude>(path("GetAttitude"), GetDataRequest{});
  ASSERT_TRUE(std::holds_alternative<Attitude>(attitude));
  EXPECT_EQ(std::get<Attitude>(attitude).ShortDebugString(), "roll: -5 yaw: 180");
  // A payload one byte short gives the read's text.
  queue->answer_with(reply_with(util::from_hex<Bytes>("fb ff 00 00 b4"), 108));
  auto short_answer = client_->call<Attitude>(path("GetAttitude"), GetDataRequest{});
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(short_answer));
  EXPECT_EQ(std::get<rpc::CallStatus>(short_answer).code, rpc::Code::Internal);
  EXPECT_EQ(std::get<rpc::CallStatus>(short_answer).message, "Invalid attitude data length");
  auto queued = queue->queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].code, 108);
  EXPECT_TRUE(queued[0].payload.empty());
}

// Many readers wait for one answer at once; each is answered when the daemon's reply comes,
// from the replying thread, and a caller that left meanwhile costs nothing.
TEST_F(Served, WaitingReadsCompleteFromTheReply) {
  auto queue = std::make_shared<FakeQueue>();
  serve(queue);
  // With the one that leaves, as many as one connection holds open at once.
  constexpr int kReaders = rpc::kStreamsPerConnection - 1;
  vek::testing::StopAfter bound;  // ends the calls should the test fail before their answer
  std::vector<std::future<rpc::Answer<Status>>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::async(std::launch::async, [this, &bound] {
      return client_->call<Status>(path("GetStatus"), GetDataRequest{}, bound.token());
    }));
  }
  vek::testing::StopAfter leaving;  // leaves when told, or at the bound should the test fail first
  auto left = std::async(std::launch::async, [this, &leaving] {
    return client_->call<Status>(path("GetStatus"), GetDataRequest{}, leaving.token());
  });
  ASSERT_TRUE(vek::testing::eventually([&] { return queue->waiting() >= kReaders + 1; }))
      << queue->waiting() << " reads reached the queue";
  leaving.request_stop();
  auto gone = left.get();
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(gone));
  EXPECT_EQ(std::get<rpc::CallStatus>(gone).code, rpc::Code::Cancelled);

  Bytes status = util::from_hex<Bytes>("e8 03 00 00 2f 00 00 00 00 00 00");
  while (queue->reply(reply_with(status, 101))) {
  }
  for (auto& reader : readers) {
    auto answer = reader.get();
    ASSERT_TRUE(std::holds_alternative<Status>(answer));
    EXPECT_EQ(std::get<Status>(answer).cycle_time(), 1000u);
  }
}

// A command is answered once the daemon has written its frame: while the queue is full the
// call waits without a thread, and it completes with the write's report, not before.
TEST_F(Served, CommandWaitsForRoomInTheDaemonsQueueThenForItsWrite) {
  auto [sender, receiver] = util::make_channel<MspCommand>(1);
  ASSERT_EQ(sender.try_send(MspCommand{68, {}, true, std::nullopt}).status, util::SendStatus::Sent);
  serve(std::make_shared<DaemonQueue>(sender));

  SetHead head;
  head.set_heading(300);
  auto call = std::async(std::launch::async, [this, &head] {
    return client_->call<SetDataStatus>(path("SetHeadCmd"), head);
  });
  EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
  // Further calls are served meanwhile: a refused one is answered at once.
  head.set_heading(70000);
  auto refused = client_->call<SetDataStatus>(path("SetHeadCmd"), head);
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(refused));
  EXPECT_EQ(std::get<rpc::CallStatus>(refused).code, rpc::Code::InvalidArgument);

  auto first = receiver.recv_for(5s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->code, 68);
  auto second = receiver.recv_for(5s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->code, 211);
  EXPECT_EQ(second->payload, util::from_hex<Bytes>("2c 01"));
  EXPECT_TRUE(second->is_set);
  EXPECT_FALSE(receiver.try_recv().ok());  // the refused command never reached the queue
  // Queued is not yet done.
  EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
  second->reply.deliver(MspResponse{{}, 211, true, std::nullopt});
  EXPECT_TRUE(std::holds_alternative<SetDataStatus>(call.get()));
}

TEST_F(Served, CommandsAreRefusedBeforeAnythingIsQueued) {
  auto queue = std::make_shared<FakeQueue>();
  serve(queue);
  SetName name;
  name.set_craft_name(std::string(70000, 'n'));  // no MSP frame carries it
  auto too_long = client_->call<SetDataStatus>(path("SetNameCmd"), name);
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(too_long));
  EXPECT_EQ(std::get<rpc::CallStatus>(too_long).code, rpc::Code::InvalidArgument);
  EXPECT_TRUE(queue->queued().empty());

  queue->close();
  auto ended = client_->call<SetDataStatus>(path("SetRebootCmd"), Reboot{});
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(ended));
  EXPECT_EQ(std::get<rpc::CallStatus>(ended).code, rpc::Code::Internal);
  EXPECT_EQ(std::get<rpc::CallStatus>(ended).message, "sending on a disconnected channel");
  auto read = client_->call<Status>(path("GetStatus"), GetDataRequest{});
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(read));
  EXPECT_EQ(std::get<rpc::CallStatus>(read).message, "sending on a disconnected channel");
}

}  // namespace
}  // namespace vek::msp
