// The DXL operations over the real daemon and the simulator's DXL devices.

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "dxl.pb.h"
#include "dxl/service.hpp"
#include "msp/testing/log_capture.hpp"
#include "msp/testing/service_over_sim.hpp"

namespace vek::dxl {
namespace {

// The daemon's queue, telling the test how many forwards and fetches have gone into it.
class QueueWatch final : public CommandQueue {
 public:
  explicit QueueWatch(std::shared_ptr<CommandQueue> inner) : inner_(std::move(inner)) {}

  void submit_get(std::uint16_t code, Bytes payload, OnReply on_reply, OnQueued on_queued,
                  msp::CommandTerms terms) override {
    inner_->submit_get(code, std::move(payload), std::move(on_reply), counted(code, std::move(on_queued)),
                       std::move(terms));
  }
  void submit_set(std::uint16_t code, Bytes payload, OnReply on_written, OnQueued on_queued,
                  msp::CommandTerms terms) override {
    inner_->submit_set(code, std::move(payload), std::move(on_written),
                       counted(code, std::move(on_queued)), std::move(terms));
  }

  bool wait_queued(std::uint16_t code, int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return queued_[code] >= n; });
  }

  int queued(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    return queued_[code];
  }

 private:
  OnQueued counted(std::uint16_t code, OnQueued on_queued) {
    return [this, code, on_queued = std::move(on_queued)](bool queued) mutable {
      on_queued(queued);
      if (!queued) return;
      std::lock_guard lock(mutex_);
      ++queued_[code];
      changed_.notify_all();
    };
  }

  std::shared_ptr<CommandQueue> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint16_t, int> queued_;
};

class DxlOverTheDaemon : public msp::testing::ServiceOverSim<DxlService> {
 protected:
  DxlAnswer run(std::string_view method, std::string_view text, std::stop_token stop = {}) {
    return run_on(*service_, method, text, std::move(stop));
  }

  static DxlAnswer run_on(const DxlService& service, std::string_view method,
                          std::string_view text, std::stop_token stop = {}) {
    const DxlRow* row = find_dxl(method);
    EXPECT_NE(row, nullptr) << method;
    if (row == nullptr) return rpc::CallStatus{rpc::Code::Unknown, "no row", std::nullopt};
    std::unique_ptr<google::protobuf::Message> request(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(row->request())->New());
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), request.get()));
    return service.dxl(*row, *request, std::move(stop));
  }

  // The reply's text form, or the status as "CODE text".
  static std::string show(const DxlAnswer& answer) {
    if (const auto* status = std::get_if<rpc::CallStatus>(&answer)) {
      return std::to_string(static_cast<int>(status->code)) + " " + status->message;
    }
    return std::get<DxlReply>(answer)->ShortDebugString();
  }

  // Waits for the instruction line of the last transaction and for its fetch frame after it,
  // so every line before has been seen; then gives every line that starts with the prefix.
  std::vector<std::string> lines_after(std::string_view awaited, std::string_view prefix) {
    bool seen = false;
    EXPECT_TRUE(sim_->wait_line([&](const std::string& l) {
      if (l == awaited) seen = true;
      return seen && l.rfind("frame ", 0) == 0 && l.find(" 12289 ") != std::string::npos;
    })) << awaited;
    std::vector<std::string> out;
    for (const std::string& line : sim_->lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  // The relay frames seen: "F <packet hex>" for a forward, "G" for a fetch.
  std::vector<std::string> relay_frames() const {
    std::vector<std::string> out;
    for (const std::string& line : sim_->lines()) {
      std::istringstream in(line);
      std::string word, connection, version, direction, flag, code, payload;
      in >> word >> connection >> version >> direction >> flag >> code >> payload;
      if (word != "frame") continue;
      if (code == "12288") out.push_back("F " + payload);
      if (code == "12289") out.push_back("G");
    }
    return out;
  }
};

// The fetch's own reply shows the forward read: no marker goes between them, whatever came
// before the transaction.
TEST_F(DxlOverTheDaemon, AForwardIsConfirmedByItsOwnFetch) {
  start({"--dxl-ids", "3"});
  EXPECT_EQ(show(run("WriteLed", "id: 3 value: 5")), "success: true");
  EXPECT_EQ(show(run("ReadTiltSensor", "id: 3")), "x: 5 y: 189");
  EXPECT_EQ(show(run("WriteDriverDc1Ch", "id: 3 power: -100 goal_speed: 10000")), "success: true");
  EXPECT_EQ(show(run("Ping", "id: 100")), "");
  (void)lines_after("dxl 100 1 -", "dxl ");
  // Each request frame the flight controller read, by its code.
  std::vector<std::string> codes;
  for (const std::string& line : sim_->lines()) {
    std::istringstream in(line);
    std::string word, connection, version, direction, flag, code;
    in >> word >> connection >> version >> direction >> flag >> code;
    if (word == "frame" && direction == "<") codes.push_back(code);
  }
  int forwards = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] != "12288") continue;
    ++forwards;
    ASSERT_LT(i + 1, codes.size());
    EXPECT_EQ(codes[i + 1], "12289") << "after forward " << forwards;
  }
  EXPECT_EQ(forwards, 5);
}

TEST_F(DxlOverTheDaemon, PingFindsADeviceAndMissesAnEmptyId) {
  start({});
  EXPECT_EQ(show(run("Ping", "id: 1")), "found: true");
  EXPECT_EQ(show(run("Ping", "id: 5")), "");  // found: false
  auto pings = lines_after("dxl 5 1 -", "dxl ");
  EXPECT_EQ(pings, (std::vector<std::string>{"dxl 1 1 -", "dxl 5 1 -"}));
}

TEST_F(DxlOverTheDaemon, ScanAnswersInAscendingOrderAndAnEmptyRangeSendsNothing) {
  start({"--dxl-ids", "7,1,3"});
  EXPECT_EQ(show(run("Scan", "start_id: 0 end_id: 10")), "found_ids: 1 found_ids: 3 found_ids: 7");
  EXPECT_EQ(show(run("Scan", "start_id: 5 end_id: 5")), "");
  EXPECT_EQ(show(run("Scan", "start_id: 9 end_id: 3")), "");
  EXPECT_EQ(show(run("Ping", "id: 200")), "");  // the last line to wait for
  auto pings = lines_after("dxl 200 1 -", "dxl ");
  ASSERT_EQ(pings.size(), 11u);
  for (int id = 0; id < 10; ++id) EXPECT_EQ(pings[id], "dxl " + std::to_string(id) + " 1 -");
  EXPECT_EQ(relay_frames().size(), 22u);
}

// Each write's packets as the flight controller receives them, and the registers they set.
TEST_F(DxlOverTheDaemon, WritesPutTheirExactPacketsOnTheBus) {
  start({"--dxl-ids", "3"});
  struct Case {
    std::string_view method;
    std::string_view request;
    std::vector<std::string_view> packets;
  } cases[] = {
      {"WriteLed", "id: 3 value: 5", {"ffff0304031a05d6"}},
      {"WriteLedRgb", "id: 3 red: 10 green: 20 blue: 30", {"ffff0306031a140a1e9d"}},
      {"WriteBuzzer", "id: 3 frequency: 1000 power: 50", {"ffff0306031ae80332bc"}},
      {"WritePowerKey", "id: 3 frequency: 10000 power: 255", {"ffff0306031a1027ffa3"}},
      {"WriteDriverDc1Ch", "id: 3 power: -100 goal_speed: 10000",
       {"ffff0305031c9cff3d", "ffff0305032810279" "5"}},
      {"WriteDriverDc2Ch", "id: 3 m1_power: -1 m2_power: 65535 m1_goal_speed: 100 m2_goal_speed: -200",
       {"ffff0307031cffffffffda", "ffff030703286400" "38ff2f"}},
      {"WriteColorSensorConfig", "id: 3 light: 7 black_lvl: 1000 white_lvl: 200",
       {"ffff0304032a07c4", "ffff0305032ce803dd", "ffff0304032ec8ff"}},
      {"WriteNoiseSensorConfig", "id: 3 threshold: 7", {"ffff0304031e07d0"}},
      {"WriteIrEncoderReset", "id: 3", {"ffff0304031e01d6"}},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(show(run(c.method, c.request)), "success: true") << c.method;
    for (std::string_view packet : c.packets) {
      expected.push_back("F " + std::string(packet));
      expected.push_back("G");
    }
  }
  // The registers hold what was written last: the LED's value at 26, the power key's
  // frequency high byte at 27.
  EXPECT_EQ(show(run("WriteLed", "id: 3 value: 9")), "success: true");
  EXPECT_EQ(show(run("ReadTiltSensor", "id: 3")), "x: 9 y: 39");
  expected.insert(expected.end(), {"F ffff0304031a09d2", "G", "F ffff0304021a02da", "G"});
  (void)lines_after("dxl 3 2 1a02", "dxl ");
  EXPECT_EQ(relay_frames(), expected);
}

TEST_F(DxlOverTheDaemon, SensorReadsUnpackKnownRegisters) {
  start({"--dxl-ids", "1,10,11,12,13", "--dxl-regs", "10:26=0a141e28323c", "--dxl-regs",
         "11:25=9934121027", "--dxl-regs", "12:24=2d0500001700030000000000", "--dxl-regs",
         "13:32=ffff6400"});
  EXPECT_EQ(show(run("ReadJoystick", "id: 10")),
            "pot_x0: 5130 pot_x1: 7700 pot_y0: 10270 pot_y1: 12840 button: 60");
  EXPECT_EQ(show(run("ReadUltrasonic", "id: 11")),
            "result_0: 4660 result_1: 18 measurement_timeout: 10000");
  EXPECT_EQ(show(run("ReadTemperatureSensor", "id: 12")),
            "humidity_int: 45 humidity_dec: 5 temp_int: 23 temp_dec: 3 temp16: 1325");
  EXPECT_EQ(show(run("ReadDriverDc1Ch", "id: 13")), "encoder: -1 preset_speed: 100");
  // Every read answers from a device's whole register bank.
  for (const DxlRow& row : dxl_rows()) {
    if (row.kind != DxlKind::Read) continue;
    auto answer = run(row.method, "id: 1");
    EXPECT_TRUE(std::holds_alternative<DxlReply>(answer)) << row.method << ": " << show(answer);
  }
  EXPECT_EQ(show(run("ReadButton", "id: 1")), "data: 189");  // register 27 holds 27 * 7
}

TEST_F(DxlOverTheDaemon, Id254IsRefusedBeforeAnyTraffic) {
  start({});
  for (auto [method, request] : {std::pair{"Ping", "id: 254"}, {"ReadButton", "id: 254"},
                                 {"WriteLed", "id: 300 value: 1"}, {"Scan", "start_id: 0 end_id: 254"}}) {
    EXPECT_EQ(show(run(method, request)), "3 DXL ID must be 0..253") << method;
  }
  EXPECT_EQ(show(run("Ping", "id: 1")), "found: true");
  (void)lines_after("dxl 1 1 -", "dxl ");
  EXPECT_EQ(relay_frames(), (std::vector<std::string>{"F ffff010201fb", "G"}));
}

TEST_F(DxlOverTheDaemon, StatusPacketFaultsAnswerTheirTexts) {
  start({"--dxl-ids", "20,21,22,23,24,25,26,27,28", "--fault", "12289:error*1",
         "--dxl-fault", "21:error=4", "--dxl-fault", "22:bad_checksum", "--dxl-fault", "23:short=3",
         "--dxl-fault", "24:malformed=header", "--dxl-fault", "25:malformed=overlong",
         "--dxl-fault", "26:silent", "--dxl-fault", "27:params=5", "--dxl-fault",
         "28:malformed=length"});
  struct Case {
    std::string_view method;
    std::string_view request;
    std::string_view answer;
  } cases[] = {
      // The flight controller refuses the first fetch.
      {"ReadButton", "id: 20", "13 DXL read failed"},
      {"ReadButton", "id: 20", "data: 189"},
      {"ReadButton", "id: 21", "13 DXL: StatusError(4)"},
      {"WriteLed", "id: 21 value: 1", "13 DXL: StatusError(4)"},
      {"ReadButton", "id: 22", "13 DXL: ChecksumError"},
      {"ReadButton", "id: 23", "13 DXL: EmptyResponse"},
      {"ReadButton", "id: 24", "13 DXL: BadPacket"},
      {"ReadButton", "id: 25", "13 DXL: BadPacket"},
      {"ReadButton", "id: 26", "5 DXL: empty response"},
      {"WriteLed", "id: 26 value: 1", "5 DXL: empty response"},
      {"ReadJoystick", "id: 27", "13 DXL: BadPacket"},
      // Five bytes are enough for this one: registers 26 to 29 hold n * 7.
      {"ReadIrEncoder", "id: 27", "count: 3418668470"},
      {"ReadButton", "id: 28", "13 DXL: BadPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(run(c.method, c.request)), c.answer) << c.method << " " << c.request;
  }
  for (int id : {21, 22, 23, 24, 25, 26, 28}) {
    EXPECT_EQ(show(run("Ping", "id: " + std::to_string(id))), "") << id;  // not found
  }
}

// Operations of several callers at once: each transaction's fetch follows its own forward,
// and every caller gets its own device's answer.
TEST_F(DxlOverTheDaemon, ConcurrentOperationsNeverInterleaveOnTheBus) {
  start({"--dxl-ids", "1,2,3,4", "--dxl-regs", "1:27=01", "--dxl-regs", "2:27=02", "--dxl-regs",
         "3:27=03", "--dxl-regs", "4:27=04", "--dxl-fault", "1:hold=0.2*1"});
  constexpr int kRounds = 5;
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int id = 1; id <= 4; ++id) {
    callers.push_back(std::async(std::launch::async, [this, id] {
      std::vector<std::string> answers;
      std::string device = "id: " + std::to_string(id);
      for (int i = 0; i < kRounds; ++i) {
        answers.push_back(show(run("ReadButton", device)));
        answers.push_back(show(run("WriteLed", device + " value: 1")));
      }
      return answers;
    }));
  }
  for (int id = 1; id <= 4; ++id) {
    auto answers = callers[static_cast<std::size_t>(id - 1)].get();
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(answers[2 * i], "data: " + std::to_string(id));
      EXPECT_EQ(answers[2 * i + 1], "success: true");
    }
  }
  EXPECT_EQ(show(run("Ping", "id: 100")), "");
  (void)lines_after("dxl 100 1 -", "dxl ");
  auto frames = relay_frames();
  ASSERT_EQ(frames.size(), 2u * (4 * 2 * kRounds + 1));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i][0], i % 2 == 0 ? 'F' : 'G') << i;
  }
}

// The caller of a long scan goes away while one ping waits for its fetch: no further id is
// pinged.
TEST_F(DxlOverTheDaemon, CancelledScanStopsWithinOneTransaction) {
  start({"--dxl-ids", "1,5", "--dxl-fault", "5:hold=0.3*1"});
  std::stop_source caller;
  auto scan = std::async(std::launch::async, [&] {
    return show(run("Scan", "start_id: 0 end_id: 200", caller.get_token()));
  });
  ASSERT_TRUE(sim_->wait_line([](const std::string& l) { return l == "dxl-hold 5"; }));
  caller.request_stop();
  EXPECT_EQ(scan.get(), "1 ");
  EXPECT_EQ(show(run("Ping", "id: 1")), "found: true");
  // "dxl 1 1 -" is also the scan's own ping of id 1: wait for its second time and that fetch.
  int id1_pings = 0;
  ASSERT_TRUE(sim_->wait_line([&](const std::string& l) {
    if (l == "dxl 1 1 -") ++id1_pings;
    return id1_pings == 2 && l.rfind("frame ", 0) == 0 && l.find(" 12289 ") != std::string::npos;
  }));
  auto pings = lines_after("dxl 1 1 -", "dxl ");
  // Ids 0 to 5, then the ping after the scan.
  ASSERT_EQ(pings.size(), 7u) << pings.back();
  EXPECT_EQ(pings[5], "dxl 5 1 -");
  EXPECT_EQ(pings[6], "dxl 1 1 -");
}

// Reads asked for while a scan's ping waits for its fetch go on the bus right after that
// ping, before the scan's next id: the bus is taken in the order it was asked for.
TEST_F(DxlOverTheDaemon, ReadsDuringAScanWaitOnlyForTheTransactionOnTheBus) {
  start({"--dxl-ids", "1,5", "--dxl-fault", "5:hold=0.7*1"});
  auto scan =
      std::async(std::launch::async, [&] { return show(run("Scan", "start_id: 0 end_id: 40")); });
  ASSERT_TRUE(sim_->wait_line([](const std::string& l) { return l == "dxl-hold 5"; }));
  auto button = std::async(std::launch::async, [&] { return show(run("ReadButton", "id: 1")); });
  auto tilt = std::async(std::launch::async, [&] { return show(run("ReadTiltSensor", "id: 1")); });
  EXPECT_EQ(button.get(), "data: 189");
  EXPECT_EQ(tilt.get(), "x: 182 y: 189");
  EXPECT_EQ(scan.get(), "found_ids: 1 found_ids: 5");
  auto bus = lines_after("dxl 39 1 -", "dxl ");
  auto held = std::find(bus.begin(), bus.end(), "dxl 5 1 -");
  ASSERT_LE(held + 4, bus.end());
  std::vector<std::string> reads(held + 1, held + 3);
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"dxl 1 2 1a02", "dxl 1 2 1b01"}));
  EXPECT_EQ(*(held + 3), "dxl 6 1 -");
}

// The flight controller stops answering while it holds device 7's fetch: once a transaction's
// step finds it stalled, the transactions that waited for the bus through that step fail at
// once, "DXL read failed", their forwards never sent, rather than each waiting its own turn.
TEST_F(DxlOverTheDaemon, AStallFailsTheTransactionsWaitingForTheBus) {
  start({"--dxl-ids", "1,2,3,4,5,7", "--dxl-fault", "7:hold=8*1"});
  EXPECT_EQ(show(run("Ping", "id: 1")), "found: true");
  msp::testing::LogCapture log;
  auto held = std::async(std::launch::async, [&] { return show(run("ReadButton", "id: 7")); });
  ASSERT_TRUE(sim_->wait_line([](const std::string& l) { return l == "dxl-hold 7"; }));
  std::vector<std::future<std::string>> waiting;
  for (int id = 1; id <= 5; ++id) {
    waiting.push_back(std::async(std::launch::async, [this, id] {
      return show(run("WriteLed", "id: " + std::to_string(id) + " value: 9"));
    }));
  }
  EXPECT_EQ(held.get(), "13 DXL read failed");
  for (auto& w : waiting) EXPECT_EQ(w.get(), "13 DXL read failed");
  // After the held fetch, a forward or two found the flight controller silent; the other
  // transactions never submitted theirs.
  EXPECT_LE(log.count("Ошибка отправки SET 12288"), 2u) << log.text();
}

// Transactions that arrive from several clients while the flight controller stays stalled do
// not wait for each other through it: the first to take the bus tries the link, and once its
// step finds it stalled the others, which arrived during that step, fail at once, "DXL read
// failed", their forwards never sent.
TEST_F(DxlOverTheDaemon, TransactionsArrivingInAStallWaitForOneTryAtMost) {
  start({"--dxl-ids", "1,2,3,4,5,7", "--dxl-fault", "7:hold=20*1"});
  auto watch =
      std::make_shared<QueueWatch>(std::make_shared<msp::DaemonQueue>(daemon_->get_command_sender()));
  DxlService dxl(watch);
  EXPECT_EQ(show(run_on(dxl, "Ping", "id: 1")), "found: true");
  // The flight controller stops answering as it holds this fetch.
  EXPECT_EQ(show(run_on(dxl, "ReadButton", "id: 7")), "13 DXL read failed");
  std::vector<std::future<DxlAnswer>> arriving;
  auto arrive = [&](std::uint64_t client) {
    WriteLedRequest led;
    led.set_id(static_cast<std::uint32_t>(client));
    led.set_value(9);
    auto promise = std::make_shared<std::promise<DxlAnswer>>();
    arriving.push_back(promise->get_future());
    dxl.dxl(*find_dxl("WriteLed"), led, BusClient{client, 0}, {},
            [promise](DxlAnswer a) { promise->set_value(std::move(a)); });
  };
  arrive(1);
  ASSERT_TRUE(watch->wait_queued(kDxlForward, 3));  // the first one's forward is on its way
  for (std::uint64_t client = 2; client <= 5; ++client) arrive(client);
  for (auto& a : arriving) EXPECT_EQ(show(a.get()), "13 DXL read failed");
  EXPECT_EQ(watch->queued(kDxlForward), 3);
}

// The link is down: a transaction whose forward could not be written answers at once with
// the failed exchange's text and fetches nothing, so the outage costs one reconnect, not two.
TEST_F(DxlOverTheDaemon, ForwardThatWasNotWrittenSendsNoFetch) {
  msp::TcpTiming tcp;
  tcp.reconnect = {{{std::chrono::milliseconds(200), std::chrono::milliseconds(10)},
                            {std::chrono::milliseconds(200), std::chrono::milliseconds(10)},
                            {std::chrono::milliseconds(200), std::chrono::milliseconds(10)}}};
  start({}, tcp);
  EXPECT_EQ(show(run("Ping", "id: 1")), "found: true");
  sim_.reset();  // nothing listens any more
  // Whichever step of this one finds the connection gone, the link is down after it.
  (void)run("Ping", "id: 1");
  for (auto [method, request, answer] : {std::tuple{"ReadButton", "id: 1", "13 DXL read failed"},
                                         {"WriteLed", "id: 1 value: 3", "13 DXL read failed"},
                                         {"Ping", "id: 1", ""}}) {
    msp::testing::LogCapture log;
    EXPECT_EQ(show(run(method, request)), answer) << method;
    EXPECT_EQ(log.count("Ошибка отправки SET 12288"), 1u) << method << log.text();
    EXPECT_FALSE(log.contains("GET 12289")) << method << log.text();
  }
}

// A transaction's caller goes while its fetch waits in the queue behind a slow read, and the
// next transaction's forward joins it there. The daemon writes a pass's SETs first, so the
// given-up fetch, sent after that forward, would take the next device's status packet: it is
// not sent, and the next transaction gets its own device's registers.
TEST_F(DxlOverTheDaemon, AnAbandonedFetchIsNeverSent) {
  start({"--dxl-regs", "1:26=0102", "--dxl-regs", "7:26=0b16", "--fault", "108:delay=0.6*2"});
  auto watch =
      std::make_shared<QueueWatch>(std::make_shared<msp::DaemonQueue>(daemon_->get_command_sender()));
  DxlService dxl(watch);
  auto slow_read = [&] {
    watch->submit_get(108, {}, [](std::optional<MspResponse>) {}, [](bool) {}, {});
  };
  slow_read();
  ASSERT_TRUE(
      sim_->wait_line([](const std::string& l) { return l.rfind("frame 1 1 < 0 108", 0) == 0; }));
  // The daemon is held up: the forward waits in the queue, and a second slow read behind it.
  std::stop_source caller;
  auto abandoned = std::async(std::launch::async, [&] {
    return show(run_on(dxl, "ReadTiltSensor", "id: 7", caller.get_token()));
  });
  ASSERT_TRUE(watch->wait_queued(kDxlForward, 1));
  slow_read();
  // The next pass writes the forward and holds up on the second slow read; the fetch is
  // queued meanwhile, and then its caller goes.
  ASSERT_TRUE(watch->wait_queued(kDxlFetch, 1));
  caller.request_stop();
  EXPECT_EQ(abandoned.get(), "1 ");  // Cancelled
  EXPECT_EQ(show(run_on(dxl, "ReadTiltSensor", "id: 1")), "x: 1 y: 2");
  EXPECT_EQ(show(run("Ping", "id: 100")), "");
  (void)lines_after("dxl 100 1 -", "dxl ");
  EXPECT_EQ(relay_frames(), (std::vector<std::string>{"F ffff0704021a02d6", "F ffff0104021a02dc",
                                                      "G", "F ffff64020198", "G"}));
}

// Every fetch is the same command 0x3001: a fetch reply that comes after its transaction gave
// up must not answer the next transaction, which gets its own device's registers.
TEST_F(DxlOverTheDaemon, ALateFetchNeverAnswersTheNextTransaction) {
  start({"--dxl-regs", "1:26=0102", "--dxl-regs", "7:26=0b16", "--dxl-fault", "7:hold=1.5*1"});
  // The first exchange on a connection has a longer bound; this one is not the late one.
  EXPECT_EQ(show(run("ReadTiltSensor", "id: 1")), "x: 1 y: 2");
  EXPECT_EQ(show(run("ReadTiltSensor", "id: 7")), "13 DXL read failed");
  EXPECT_EQ(show(run("ReadTiltSensor", "id: 1")), "x: 1 y: 2");
}

}  // namespace
}  // namespace vek::dxl
