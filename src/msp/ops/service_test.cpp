#include "msp/ops/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "msp/testing/fake_queue.hpp"
#include "msp/testing/log_capture.hpp"
#include "msp/testing/service_over_sim.hpp"
#include "util/hex.hpp"

namespace vek::msp {
namespace {

using testing::FakeQueue;
using testing::reply_with;

struct Captured {
  std::atomic<int> calls{0};
  std::optional<ReadAnswer> answer;
  std::thread::id thread;
};

MspServiceImpl::ReadDone capture(Captured& into) {
  return [&into](ReadAnswer answer) {
    into.answer = std::move(answer);
    into.thread = std::this_thread::get_id();
    into.calls.fetch_add(1);
  };
}

const rpc::CallStatus* status_of(const std::optional<ReadAnswer>& answer) {
  return answer ? std::get_if<rpc::CallStatus>(&*answer) : nullptr;
}

TEST(GetPattern, ClosedQueueAnswersDisconnectedAtOnce) {
  auto queue = std::make_shared<FakeQueue>();
  queue->close();
  MspServiceImpl service(queue);
  for (const ReadRow& row : read_rows()) {
    Captured got;
    service.get(row, capture(got));
    EXPECT_EQ(got.calls.load(), 1) << row.method;
    const rpc::CallStatus* status = status_of(got.answer);
    ASSERT_NE(status, nullptr) << row.method;
    EXPECT_EQ(status->code, rpc::Code::Internal);
    EXPECT_EQ(status->message, "sending on a disconnected channel");
  }
}

TEST(GetPattern, DroppedCommandAnswersChannelClosed) {
  auto queue = std::make_shared<FakeQueue>();
  MspServiceImpl service(queue);
  Captured got;
  service.get(*find_read("GetAttitude"), capture(got));
  EXPECT_EQ(got.calls.load(), 0);  // waiting, holding no thread
  ASSERT_TRUE(queue->reply(std::nullopt));
  EXPECT_EQ(got.calls.load(), 1);
  const rpc::CallStatus* status = status_of(got.answer);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, rpc::Code::DeadlineExceeded);
  EXPECT_EQ(status->message, "channel closed");
}

// The queue reports one outcome per GET; the read answers it once, whichever it is.
TEST(GetPattern, AnswersEachOutcomeOfTheQueueOnce) {
  struct Case {
    const char* name;
    std::optional<MspResponse> reply;  // nullopt: dropped by the daemon
    bool refused;
    rpc::Code code;  // of the status; Ok: the reply message
    const char* text;
  } cases[] = {
      {"answered", reply_with(util::from_hex<Bytes>("01 00 02 00 03 00"), 108), false,
       rpc::Code::Ok, "roll: 1 pitch: 2 yaw: 3"},
      {"dropped", std::nullopt, false, rpc::Code::DeadlineExceeded, "channel closed"},
      {"refused", std::nullopt, true, rpc::Code::Internal, "sending on a disconnected channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<FakeQueue>();
    if (c.refused) queue->close();
    MspServiceImpl service(queue);
    Captured got;
    service.get(*find_read("GetAttitude"), capture(got));
    if (!c.refused) {
      ASSERT_TRUE(queue->reply(c.reply));
    }
    EXPECT_EQ(got.calls.load(), 1);
    ASSERT_TRUE(got.answer);
    if (c.code == rpc::Code::Ok) {
      ASSERT_TRUE(std::holds_alternative<ReadReply>(*got.answer));
      EXPECT_EQ(std::get<ReadReply>(*got.answer)->ShortDebugString(), c.text);
    } else {
      const rpc::CallStatus* status = status_of(got.answer);
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->code, c.code);
      EXPECT_EQ(status->message, c.text);
    }
  }
}

// The answer completes the read on whichever thread delivers it, exactly once.
TEST(GetPattern, CompletesOnTheReplyingThread) {
  auto queue = std::make_shared<FakeQueue>();
  MspServiceImpl service(queue);
  constexpr int kReaders = 50;
  std::vector<Captured> got(kReaders);
  for (auto& g : got) service.get(*find_read("GetAttitude"), capture(g));
  EXPECT_EQ(queue->waiting(), static_cast<std::size_t>(kReaders));

  std::thread::id replier;
  std::thread daemon([&] {
    replier = std::this_thread::get_id();
    while (queue->reply(reply_with(util::from_hex<Bytes>("01 00 02 00 03 00"), 108))) {
    }
  });
  daemon.join();
  for (auto& g : got) {
    EXPECT_EQ(g.calls.load(), 1);
    EXPECT_EQ(g.thread, replier);
    ASSERT_TRUE(g.answer && std::holds_alternative<ReadReply>(*g.answer));
    EXPECT_EQ(std::get<ReadReply>(*g.answer)->ShortDebugString(), "roll: 1 pitch: 2 yaw: 3");
  }
}

// The GET submission hands on the daemon's response as it is, failure included.
TEST(GetPattern, SubmissionPassesTheResponseUnjudged) {
  auto queue = std::make_shared<FakeQueue>();
  MspServiceImpl service(queue);
  std::optional<rpc::Answer<MspResponse>> got;
  service.send_msp_get_command(0x3001, {1, 2, 3},
                               [&](rpc::Answer<MspResponse> a) { got = std::move(a); });
  auto queued = queue->queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].code, 0x3001);
  EXPECT_EQ(queued[0].payload, (Bytes{1, 2, 3}));
  EXPECT_FALSE(queued[0].is_set);
  queue->reply(MspResponse{{}, 0x3001, false, "CRC/packet ошибка: code=12289"});
  ASSERT_TRUE(got && std::holds_alternative<MspResponse>(*got));
  EXPECT_FALSE(std::get<MspResponse>(*got).success);
  EXPECT_EQ(std::get<MspResponse>(*got).error, "CRC/packet ошибка: code=12289");
}

// A command is answered with the outcome of its frame's write, never merely for being queued:
// a command the link could not write must not be reported done.
TEST(SetPattern, AnsweredWithTheOutcomeOfItsWrite) {
  struct Case {
    const char* what;
    std::optional<std::optional<MspResponse>> report;  // unset: written
    bool closed;
    std::optional<rpc::CallStatus> status;              // nullopt: done
  } cases[] = {
      {"written", std::nullopt, false, std::nullopt},
      {"not written",
       std::optional<MspResponse>(MspResponse{{}, 68, false, "Transport error: Connection refused"}),
       false, rpc::internal("Transport error: Connection refused")},
      {"not written, no text", std::optional<MspResponse>(MspResponse{{}, 68, false, std::nullopt}),
       false, rpc::internal("Unknown error")},
      {"written, never confirmed",
       std::optional<MspResponse>(
           MspResponse{{}, 68, false, std::string(kUnconfirmedText), 0, /*maybe_applied=*/true}),
       false, rpc::internal("Команда отправлена, подтверждения нет: может быть выполнена")},
      {"dropped unwritten", std::optional<MspResponse>(std::nullopt), false,
       rpc::make_status(rpc::Code::DeadlineExceeded, "channel closed")},
      {"daemon ended", std::nullopt, true, rpc::internal("sending on a disconnected channel")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto queue = std::make_shared<FakeQueue>();
    queue->writes_report(c.report);
    if (c.closed) queue->close();
    MspServiceImpl service(queue);
    auto sent = service.send_msp_set_command(68, {});
    if (!c.status) {
      EXPECT_TRUE(sent.ok()) << sent.error().message;
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().code, c.status->code);
      EXPECT_EQ(sent.error().message, c.status->message);
    }
    auto answer = service.set(*find_command("SetRebootCmd"), Reboot{});
    EXPECT_EQ(std::holds_alternative<SetDataStatus>(answer), !c.status.has_value());
    EXPECT_EQ(queue->queued().size(), c.closed ? 0u : 2u);
  }
}

TEST(BoardInfo, WaitsForTheAnswerAndGivesUpOnStop) {
  auto queue = std::make_shared<FakeQueue>();
  MspServiceImpl service(queue);
  std::stop_source stop;
  auto pending =
      std::async(std::launch::async, [&] { return service.get_board_info(stop.get_token()); });
  while (queue->waiting() == 0) std::this_thread::yield();
  queue->reply(reply_with(util::from_hex<Bytes>("51 44 56 36 00 00 00 00 04 46 37 32 32")));
  auto answer = pending.get();
  ASSERT_TRUE(std::holds_alternative<BoardInfo>(answer));
  EXPECT_EQ(std::get<BoardInfo>(answer).board_identifier(), "QDV6");
  EXPECT_EQ(std::get<BoardInfo>(answer).target_name(), "F722");

  auto abandoned =
      std::async(std::launch::async, [&] { return service.get_board_info(stop.get_token()); });
  while (queue->waiting() == 0) std::this_thread::yield();
  stop.request_stop();
  auto cancelled = abandoned.get();
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(cancelled));
  EXPECT_EQ(std::get<rpc::CallStatus>(cancelled).code, rpc::Code::Cancelled);
  // The late answer finds nobody waiting and is dropped.
  EXPECT_TRUE(queue->reply(reply_with(Bytes(13, 0))));
}

// The service over the real daemon and the simulator, through the daemon queue.
class OverTheDaemon : public testing::ServiceOverSim<> {
 protected:
  ReadAnswer read(std::string_view method) {
    std::promise<ReadAnswer> answer;
    auto future = answer.get_future();
    service_->get(*find_read(method), [&answer](ReadAnswer a) { answer.set_value(std::move(a)); });
    return future.get();
  }
};

TEST_F(OverTheDaemon, EveryReadAnswersTheSimulatorsData) {
  start({});
  for (const ReadRow& row : read_rows()) {
    ReadAnswer answer = read(row.method);
    const auto* status = std::get_if<rpc::CallStatus>(&answer);
    EXPECT_EQ(status, nullptr) << row.method << ": " << (status ? status->message : "");
  }
  auto attitude = read("GetAttitude");
  ASSERT_TRUE(std::holds_alternative<ReadReply>(attitude));
  EXPECT_EQ(std::get<ReadReply>(attitude)->ShortDebugString(), "yaw: 90");
  auto rc = read("GetRC");
  ASSERT_TRUE(std::holds_alternative<ReadReply>(rc));
  EXPECT_EQ(static_cast<const RC&>(*std::get<ReadReply>(rc)).rc_channels(2), 1500);
  EXPECT_EQ(static_cast<const RC&>(*std::get<ReadReply>(rc)).rc_channels(3), 1000);
}

// Reads that wait for the same exchange share the next one: the service holds no lock of its
// own between queueing and the answer.
TEST_F(OverTheDaemon, ConcurrentIdenticalReadsShareOneExchange) {
  start({"--fault", "108:delay=0.5*1"});
  auto first = std::async(std::launch::async, [&] { return read("GetAttitude"); });
  ASSERT_TRUE(
      sim_->wait_line([](const std::string& l) { return l.rfind("frame 1 1 < 0 108", 0) == 0; }));
  // While the first exchange is held up, nine more readers queue behind it.
  std::vector<std::future<ReadAnswer>> others;
  for (int i = 0; i < 9; ++i) {
    others.push_back(std::async(std::launch::async, [&] { return read("GetAttitude"); }));
  }
  EXPECT_TRUE(std::holds_alternative<ReadReply>(first.get()));
  for (auto& other : others) EXPECT_TRUE(std::holds_alternative<ReadReply>(other.get()));
  // The simulator's lines arrive in order: once a later read's frame shows, every attitude
  // frame before it has been counted.
  EXPECT_TRUE(std::holds_alternative<ReadReply>(read("GetStatus")));
  ASSERT_TRUE(
      sim_->wait_line([](const std::string& l) { return l.rfind("frame 1 1 < 0 101", 0) == 0; }));
  EXPECT_EQ(sim_->count_prefix("frame 1 1 < 0 108"), 2u);
}

// A flight controller with a short target name answers 13 bytes; the service still learns
// its board.
TEST_F(OverTheDaemon, ShortTargetNameStillGivesTheBoard) {
  start({"--reply", "4=514456360000000004463732320000"});
  auto board = service_->get_board_info({});
  ASSERT_TRUE(std::holds_alternative<BoardInfo>(board)) << std::get<rpc::CallStatus>(board).message;
  EXPECT_EQ(std::get<BoardInfo>(board).board_identifier(), "QDV6");
  EXPECT_EQ(std::get<BoardInfo>(board).target_name(), "F722");
}

TEST_F(OverTheDaemon, CommandGoesOutAsANoReplyV2Frame) {
  start({});
  SetHead head;
  head.set_heading(300);
  auto answer = service_->set(*find_command("SetHeadCmd"), head);
  EXPECT_TRUE(std::holds_alternative<SetDataStatus>(answer));
  EXPECT_TRUE(sim_->wait_line([](const std::string& l) { return l == "frame 1 2 < 1 211 2c01"; }));
}

// The attitude answer (yaw 90) comes 1.5 s late, past the daemon's 1 s bound: it must not
// answer the attitude read after the heading SET, which gets the current yaw.
TEST_F(OverTheDaemon, ALateReplyNeverAnswersTheNextReadOfTheSameId) {
  start({"--fault", "108:delay=1.5*1"});
  // The first exchange on a connection has a longer bound; this one is not the late one.
  ASSERT_TRUE(std::holds_alternative<ReadReply>(read("GetStatus")));
  auto late = read("GetAttitude");
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(late));
  EXPECT_EQ(std::get<rpc::CallStatus>(late).message,
            "Transport error: Нет ответа в течение 1000 мс");
  SetHead head;
  head.set_heading(222);
  ASSERT_TRUE(
      std::holds_alternative<SetDataStatus>(service_->set(*find_command("SetHeadCmd"), head)));
  auto attitude = read("GetAttitude");
  ASSERT_TRUE(std::holds_alternative<ReadReply>(attitude));
  EXPECT_EQ(std::get<ReadReply>(attitude)->ShortDebugString(), "yaw: 222");
}

// A flight controller that stops reading leaves the marker after the lost read unanswered: the
// command behind it is refused, never written into the deaf connection; once the peer has been
// silent for the bound the connection is replaced, the next commands reach the wire, and reads
// are answered again.
TEST_F(OverTheDaemon, ADeafPeerIsReplacedAndTheCommandsAfterItReachTheWire) {
  TcpTiming tcp;
  tcp.silence_before_replacing = std::chrono::milliseconds(1500);
  start({"--fault", "108:deaf*1"}, tcp);
  ASSERT_TRUE(std::holds_alternative<ReadReply>(read("GetStatus")));
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(read("GetAttitude")));
  std::vector<bool> written;
  for (int heading : {301, 302, 303}) {
    SetHead head;
    head.set_heading(heading);
    written.push_back(
        std::holds_alternative<SetDataStatus>(service_->set(*find_command("SetHeadCmd"), head)));
  }
  EXPECT_EQ(written, (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(sim_->wait_line([](const std::string& l) { return l == "frame 2 2 < 1 211 2f01"; }));
  EXPECT_EQ(sim_->count_prefix("frame 1 2 < 1 211"), 0u);
  auto attitude = read("GetAttitude");
  ASSERT_TRUE(std::holds_alternative<ReadReply>(attitude));
  EXPECT_EQ(std::get<ReadReply>(attitude)->ShortDebugString(), "yaw: 303");
}

// With the flight controller gone (connection refused), a command is answered with the link's
// error once the reconnect schedule has failed, and the log says so; none is answered done.
TEST_F(OverTheDaemon, CommandToAnUnreachableFlightControllerAnswersTheLinksError) {
  TcpTiming tcp;
  tcp.reconnect = {{{std::chrono::milliseconds(200), std::chrono::milliseconds(10)},
                    {std::chrono::milliseconds(200), std::chrono::milliseconds(10)},
                    {std::chrono::milliseconds(200), std::chrono::milliseconds(10)}}};
  start({}, tcp);
  const std::string address = sim_->endpoint();
  SetHead head;
  head.set_heading(300);
  ASSERT_TRUE(std::holds_alternative<SetDataStatus>(service_->set(*find_command("SetHeadCmd"), head)));
  sim_.reset();  // nothing listens any more
  const std::string down =
      "Transport error: Не удалось установить подключение по адресу (" + address + ") за 3 попытки";
  for (int heading : {301, 302}) {
    testing::LogCapture log;
    head.set_heading(heading);
    auto answer = service_->set(*find_command("SetHeadCmd"), head);
    ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(answer)) << heading;
    EXPECT_EQ(std::get<rpc::CallStatus>(answer).code, rpc::Code::Internal);
    EXPECT_EQ(std::get<rpc::CallStatus>(answer).message, down);
    EXPECT_TRUE(log.contains("Ошибка отправки SET 211: ")) << log.text();
  }
}

TEST_F(OverTheDaemon, EndedDaemonRefusesReadsAndCommands) {
  start({});
  daemon_->stop();
  (void)daemon_->join();
  daemon_.reset();
  ReadAnswer answer = read("GetAttitude");
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(answer));
  EXPECT_EQ(std::get<rpc::CallStatus>(answer).message, "sending on a disconnected channel");
  auto set = service_->set(*find_command("SetRebootCmd"), Reboot{});
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(set));
  EXPECT_EQ(std::get<rpc::CallStatus>(set).code, rpc::Code::Internal);
  EXPECT_EQ(std::get<rpc::CallStatus>(set).message, "sending on a disconnected channel");
}

}  // namespace
}  // namespace vek::msp
