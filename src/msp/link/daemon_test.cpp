#include "msp/link/daemon.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "msp/link/transmitters/transport.hpp"
#include "msp/testing/log_capture.hpp"
#include "msp/testing/reply_slot.hpp"
#include "msp/testing/sim_process.hpp"

namespace vek::msp {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ReplyReceiver;
using testing::reply_into;

// A reply frame from the flight controller ('>' direction, or '!').
Bytes reply_v1(std::uint8_t code, const Bytes& payload, char direction = '>') {
  Bytes frame;
  frame.reserve(payload.size() + 6);
  for (std::uint8_t b : {std::uint8_t{'$'}, std::uint8_t{'M'}, static_cast<std::uint8_t>(direction),
                         static_cast<std::uint8_t>(payload.size()), code}) {
    frame.push_back(b);
  }
  for (std::uint8_t b : payload) frame.push_back(b);
  std::uint8_t checksum = 0;
  for (std::size_t i = 3; i < frame.size(); ++i) checksum ^= frame[i];
  frame.push_back(checksum);
  return frame;
}

// What a scripted transmitter saw and what it answers; shared with the test because the
// transmitter itself moves into the daemon.
struct Script {
  struct Wire {
    char op;  // 'S' send, 'C' confirm, 'R' request
    Bytes frame;
  };

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Wire> wire;
  std::deque<IoResult<Bytes>> replies;  // taken in order; when empty, an echo of the request
  std::deque<IoStatus> send_results;
  std::deque<IoStatus> confirm_results;  // taken in order; when empty, confirmed
  bool down_on_failure = false;  // a failure leaves the link down, as a failed reconnect does
  bool link_down = false;
  bool stall_on_failure = false;  // a failure is a marker left unanswered
  bool stalled = false;
  bool hold = false;  // requests wait while set
  bool hold_writes = false;  // frames that ask for no reply wait while set
  int writes_entered = 0;
  int pass_hold = 0;  // this many first requests go by a hold
  int requests_entered = 0;
  bool destroyed = false;

  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    hold_writes = false;
    changed.notify_all();
  }
  // Waits for the n-th write (a generous bound: false when it does not come).
  bool wait_writes(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return writes_entered >= n; });
  }
  // Notes how an operation ended, as a link would.
  template <class R>
  void outcome(const R& result) {
    stalled = !result.ok() && stall_on_failure;
    if (!result.ok()) link_down = down_on_failure;
  }
  void wait_requests(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return requests_entered >= n; });
  }
  void wait_destroyed() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return destroyed; });
  }
  std::vector<Wire> seen() {
    std::lock_guard lock(mutex);
    return wire;
  }
};

class FakeTransmitter final : public Transmitter {
 public:
  explicit FakeTransmitter(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~FakeTransmitter() override {
    std::lock_guard lock(script_->mutex);
    script_->destroyed = true;
    script_->changed.notify_all();
  }

  IoResult<Bytes> exchange(ByteView frame, ReplyEnd& reply) override {
    std::unique_lock lock(script_->mutex);
    script_->wire.push_back({'R', Bytes(frame.begin(), frame.end())});
    ++script_->requests_entered;
    script_->changed.notify_all();
    script_->changed.wait(
        lock, [&] { return !script_->hold || script_->requests_entered <= script_->pass_hold; });
    IoResult<Bytes> answer = reply_v1(frame[4], Bytes(frame.begin() + 5, frame.end() - 1));
    if (!script_->replies.empty()) {
      answer = std::move(script_->replies.front());
      script_->replies.pop_front();
    }
    script_->outcome(answer);
    // As a real link does, every byte read back goes through the reply check.
    if (answer.ok()) reply.feed(*answer);
    return answer;
  }

  bool reconnect_failed() const override {
    std::lock_guard lock(script_->mutex);
    return script_->link_down;
  }

  bool stalled() const override {
    std::lock_guard lock(script_->mutex);
    return script_->stalled;
  }

  IoStatus write(ByteView frame) override {
    std::unique_lock lock(script_->mutex);
    script_->wire.push_back({'S', Bytes(frame.begin(), frame.end())});
    ++script_->writes_entered;
    script_->changed.notify_all();
    script_->changed.wait(lock, [&] { return !script_->hold_writes; });
    IoStatus result;
    if (!script_->send_results.empty()) {
      result = std::move(script_->send_results.front());
      script_->send_results.pop_front();
    }
    script_->outcome(result);
    return result;
  }

  IoStatus confirm() override {
    std::lock_guard lock(script_->mutex);
    script_->wire.push_back({'C', {}});
    IoStatus result;
    if (!script_->confirm_results.empty()) {
      result = std::move(script_->confirm_results.front());
      script_->confirm_results.pop_front();
    }
    script_->outcome(result);
    return result;
  }

 private:
  std::shared_ptr<Script> script_;
};

MspCommand get(std::uint16_t code, Bytes payload, ReplyReceiver& answer) {
  auto [slot, receiver] = util::make_oneshot<MspResponse>();
  answer = std::move(receiver);
  return MspCommand{code, std::move(payload), false, reply_into(std::move(slot))};
}

MspCommand set(std::uint16_t code, Bytes payload) {
  return MspCommand{code, std::move(payload), true, std::nullopt};
}

ReplyReceiver placeholder() { return util::make_oneshot<MspResponse>().second; }

MspCommand set(std::uint16_t code, Bytes payload, ReplyReceiver& answer) {
  auto [slot, receiver] = util::make_oneshot<MspResponse>();
  answer = std::move(receiver);
  return MspCommand{code, std::move(payload), true, reply_into(std::move(slot))};
}

// What one caller heard: "ok", "dropped", "unconfirmed" (failed, and may have acted), "none"
// yet, or the failure's text.
std::string heard(ReplyReceiver& answer) {
  auto got = answer.try_recv();
  if (!got.ok()) return got.status == util::RecvStatus::Closed ? "dropped" : "none";
  if (got->success) return "ok";
  if (got->maybe_applied) {
    return got->error == kUnconfirmedText ? "unconfirmed" : "maybe applied: " + got->error.value_or("");
  }
  return got->error.value_or("no text");
}

std::string ops(const std::vector<Script::Wire>& wire) {
  std::string out;
  for (const auto& w : wire) out += w.op;
  return out;
}

// Runs a worker over commands that are all queued before it wakes, then a closed queue.
void run_worker(std::vector<MspCommand> commands, std::shared_ptr<Script> script) {
  auto [tx, rx] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  for (auto& c : commands) ASSERT_EQ(tx.try_send(std::move(c)).status, util::SendStatus::Sent);
  tx.reset();
  MspDaemonWorker worker(std::move(rx), std::make_unique<FakeTransmitter>(script));
  worker.run();
}

TEST(DaemonWorker, SetsFirstThenOneExchangePerGetIdInArrivalOrder) {
  auto script = std::make_shared<Script>();
  ReplyReceiver a = placeholder(), b = placeholder(), c = placeholder(), d = placeholder();
  std::vector<MspCommand> batch;
  batch.push_back(get(108, {0x01}, a));
  batch.push_back(get(101, {}, b));
  batch.push_back(set(200, {0xE8, 0x03}));
  batch.push_back(get(108, {0x02}, c));  // coalesced: its payload is never sent
  batch.push_back(set(11, {'X'}));
  batch.push_back(get(108, {0x03}, d));
  LogCapture log;
  run_worker(std::move(batch), script);

  auto wire = script->seen();
  ASSERT_EQ(wire.size(), 5u);
  EXPECT_EQ(wire[0].op, 'S');
  EXPECT_EQ(wire[0].frame, (Bytes{'$', 'X', '<', 1, 200, 0, 2, 0, 0xE8, 0x03, wire[0].frame.back()}));
  EXPECT_EQ(wire[1].op, 'S');
  EXPECT_EQ(wire[1].frame[4], 11);
  EXPECT_EQ(wire[1].frame[3], 1);  // flag 1: no reply wanted
  EXPECT_EQ(wire[2].op, 'C');      // one confirmation for both
  EXPECT_EQ(wire[3].op, 'R');
  EXPECT_EQ(wire[3].frame, reply_v1(108, {0x01}, '<'));
  EXPECT_EQ(wire[4].op, 'R');
  EXPECT_EQ(wire[4].frame, reply_v1(101, {}, '<'));

  for (auto* r : {&a, &c, &d}) {
    auto got = r->try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->success);
    EXPECT_EQ(got->code, 108);
    EXPECT_EQ(got->data, Bytes{0x01});
    EXPECT_FALSE(got->error.has_value());
  }
  auto other = b.try_recv();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->code, 101);
  EXPECT_TRUE(other->data.empty());

  EXPECT_TRUE(log.contains("RTT code=108: "));
  EXPECT_TRUE(log.contains("Канал команд закрыт, daemon завершается"));
  EXPECT_TRUE(log.contains("MSP Daemon остановлен"));
}

// GETs whose callers have gone are dropped before anything is sent for them. A DXL fetch
// given up behind a busy link shares a pass with the next transaction's forward, which the
// pass writes first: sent after it, the fetch would take that transaction's status packet.
TEST(DaemonWorker, GetsWhoseCallersHaveGoneAreNotSent) {
  std::stop_source caller;
  caller.request_stop();
  auto gone = [&](MspCommand command) {
    command.caller_gone = caller.get_token();
    return command;
  };
  {
    SCOPED_TRACE("a lone GET");
    auto script = std::make_shared<Script>();
    ReplyReceiver lone = placeholder();
    std::vector<MspCommand> batch;
    batch.push_back(gone(get(0x3001, {}, lone)));
    run_worker(std::move(batch), script);
    EXPECT_TRUE(script->seen().empty());
    EXPECT_EQ(lone.try_recv().status, util::RecvStatus::Closed);
  }
  {
    SCOPED_TRACE("a pass");
    auto script = std::make_shared<Script>();
    ReplyReceiver fetch = placeholder(), first = placeholder(), live = placeholder();
    std::vector<MspCommand> batch;
    batch.push_back(gone(get(0x3001, {}, fetch)));
    batch.push_back(set(0x3000, {0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB}));
    batch.push_back(gone(get(108, {0x01}, first)));
    batch.push_back(get(108, {0x02}, live));  // still sent, with its own payload
    run_worker(std::move(batch), script);
    auto wire = script->seen();
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[0].op, 'S');
    EXPECT_EQ(wire[1].op, 'C');
    EXPECT_EQ(wire[2].op, 'R');
    EXPECT_EQ(wire[2].frame, reply_v1(108, {0x02}, '<'));
    EXPECT_EQ(fetch.try_recv().status, util::RecvStatus::Closed);
    EXPECT_EQ(first.try_recv().status, util::RecvStatus::Closed);
    auto answer = live.try_recv();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->data, Bytes{0x02});
  }
}

TEST(DaemonWorker, EveryFailureText) {
  struct Case {
    const char* name;
    std::uint16_t code;
    Bytes payload;
    std::optional<IoResult<Bytes>> reply;  // nothing: the request never reaches the link
    std::string answer;
    std::string log_line;  // empty: no log line of its own
  };
  std::vector<Case> cases;
  cases.push_back({"transport", 108, {}, IoResult<Bytes>(IoError(IoErrorKind::TimedOut, "Operation timed out")),
                   "Transport error: Operation timed out",
                   "Oшибка передачи GET 108: Operation timed out"});
  cases.push_back({"no frame", 108, {}, IoResult<Bytes>(Bytes{'$', 'M', '>', 9, 108, 1, 2}),
                   "Не удалось декодировать ответ: code=108, 7 bytes", ""});
  auto bad = reply_v1(108, {1, 2});
  bad.back() ^= 0xFF;
  cases.push_back({"checksum", 108, {}, IoResult<Bytes>(bad), "CRC/packet ошибка: code=108", ""});
  cases.push_back({"error reply", 108, {}, IoResult<Bytes>(reply_v1(108, {}, '!')),
                   "CRC/packet ошибка: code=108", ""});
  cases.push_back({"encode", 108, Bytes(65536, 0), std::nullopt,
                   "Encode error: Size of data over that max of MSP v2 (65535 bytes)",
                   "Ошибка кодирования GET 108: Size of data over that max of MSP v2 (65535 bytes)"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    if (c.reply) script->replies.push_back(*c.reply);
    ReplyReceiver first = placeholder(), second = placeholder();
    std::vector<MspCommand> batch;
    batch.push_back(get(c.code, c.payload, first));
    batch.push_back(get(c.code, c.payload, second));
    LogCapture log;
    run_worker(std::move(batch), script);
    EXPECT_EQ(script->seen().size(), c.reply ? 1u : 0u);
    for (auto* r : {&first, &second}) {
      auto got = r->try_recv();
      ASSERT_TRUE(got.ok());
      EXPECT_FALSE(got->success);
      EXPECT_EQ(got->code, c.code);
      EXPECT_TRUE(got->data.empty());
      EXPECT_EQ(got->error, c.answer);
    }
    if (!c.log_line.empty()) { EXPECT_TRUE(log.contains(c.log_line)) << log.text(); }
  }
}

TEST(DaemonWorker, FramesOfOtherIdsAreSkippedWithAWarning) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;  // the reply, frame after frame
    std::optional<Bytes> answer;
    std::string failure;
    std::size_t warnings;
  } cases[] = {
      {"late reply, then the answer", {reply_v1(109, {7, 7}), reply_v1(108, {8}), reply_v1(108, {9})},
       Bytes{8}, "", 1},
      {"only another id", {reply_v1(109, {7, 7})}, std::nullopt,
       "Не удалось декодировать ответ: code=108, 8 bytes", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    Bytes reply;
    for (const auto& f : c.frames) reply.insert(reply.end(), f.begin(), f.end());
    script->replies.push_back(reply);
    ReplyReceiver r = placeholder();
    std::vector<MspCommand> batch;
    batch.push_back(get(108, {}, r));
    LogCapture log;
    run_worker(std::move(batch), script);
    auto got = r.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->success, c.answer.has_value());
    EXPECT_EQ(got->code, 108);
    if (c.answer) { EXPECT_EQ(got->data, *c.answer); }
    if (!c.answer) { EXPECT_EQ(got->error, c.failure); }
    EXPECT_EQ(log.count("WARN     Code mismatch: запросили 108 получили 109"), c.warnings) << log.text();
  }
}

TEST(DaemonWorker, AfterAFailedReconnectTheRestOfThePassFailsAtOnce) {
  struct Case {
    const char* name;
    bool set_fails_first;  // else the first GET exchange fails
  } cases[] = {{"SET write", true}, {"GET exchange", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->down_on_failure = true;
    const IoError down(IoErrorKind::NotConnected, "нет связи");
    if (c.set_fails_first) {
      script->send_results.push_back(down);
    } else {
      script->replies.push_back(IoResult<Bytes>(down));
    }
    ReplyReceiver a = placeholder(), b = placeholder(), d = placeholder();
    std::vector<MspCommand> batch;
    if (c.set_fails_first) batch.push_back(set(200, {1, 2}));
    batch.push_back(get(101, {}, a));
    batch.push_back(set(211, {3, 4}));
    batch.push_back(get(102, {}, b));
    batch.push_back(get(103, {}, d));
    LogCapture log;
    run_worker(std::move(batch), script);

    // Only the first failure reached the link (SETs go first in a pass: the SET 211 frame
    // and its confirmation precede the failed GET exchange).
    EXPECT_EQ(script->seen().size(), c.set_fails_first ? 1u : 3u);
    for (auto* r : {&a, &b, &d}) {
      auto got = r->try_recv();
      ASSERT_TRUE(got.ok());
      EXPECT_FALSE(got->success);
      EXPECT_EQ(got->error, "Transport error: нет связи");
    }
    EXPECT_EQ(log.contains("Ошибка отправки SET 211: нет связи"), c.set_fails_first);
    EXPECT_TRUE(log.contains("Oшибка передачи GET 103: нет связи"));
  }
}

TEST(DaemonWorker, ALinkThatRecoversIsTriedAgainInTheNextPass) {
  auto script = std::make_shared<Script>();
  auto [tx, rx] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  script->down_on_failure = true;
  script->replies.push_back(IoResult<Bytes>(IoError(IoErrorKind::NotConnected, "нет связи")));
  ReplyReceiver first = placeholder(), second = placeholder();
  ASSERT_EQ(tx.send(get(101, {}, first)).status, util::SendStatus::Sent);
  std::thread worker([rx = std::move(rx), script]() mutable {
    MspDaemonWorker(std::move(rx), std::make_unique<FakeTransmitter>(script)).run();
  });
  EXPECT_FALSE(first.recv()->success);
  ASSERT_EQ(tx.send(get(102, {}, second)).status, util::SendStatus::Sent);
  EXPECT_TRUE(second.recv()->success);
  tx.reset();
  worker.join();
  EXPECT_EQ(script->seen().size(), 2u);
}

TEST(DaemonWorker, SetFailuresAreLoggedAndLaterCommandsStillServed) {
  auto script = std::make_shared<Script>();
  script->send_results.push_back(IoError::os(EPIPE));
  ReplyReceiver r = placeholder();
  // A SET that carries a slot is told how its write went.
  auto [failed, failed_report] = util::make_oneshot<MspResponse>();
  auto [slot, slot_receiver] = util::make_oneshot<MspResponse>();
  std::vector<MspCommand> batch;
  batch.push_back(set(200, Bytes(65536, 0)));
  batch.push_back(MspCommand{11, {'A'}, true, reply_into(std::move(failed))});
  batch.push_back(MspCommand{68, {}, true, reply_into(std::move(slot))});
  batch.push_back(get(101, {}, r));
  LogCapture log;
  run_worker(std::move(batch), script);

  auto wire = script->seen();
  ASSERT_EQ(wire.size(), 4u);  // the oversized SET never reaches the link
  EXPECT_EQ(wire[0].frame[4], 11);
  EXPECT_EQ(wire[1].frame[4], 68);
  EXPECT_EQ(wire[2].op, 'C');
  EXPECT_EQ(wire[3].op, 'R');
  EXPECT_TRUE(log.contains(
      "Ошибка кодирования SET 200: out of range integral type conversion attempted"));
  EXPECT_TRUE(log.contains("Ошибка отправки SET 11: Broken pipe (os error 32)"));
  auto failed_write = failed_report.try_recv();
  ASSERT_TRUE(failed_write.ok());
  EXPECT_FALSE(failed_write->success);
  EXPECT_EQ(failed_write->error, "Transport error: Broken pipe (os error 32)");
  auto written = slot_receiver.try_recv();
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(written->success);
  EXPECT_EQ(written->code, 68);
  EXPECT_TRUE(written->data.empty());
  EXPECT_TRUE(r.try_recv().ok());
}

TEST(DaemonWorker, StoppedWorkerDropsTheCommandUnanswered) {
  auto script = std::make_shared<Script>();
  auto [tx, rx] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  ReplyReceiver r = placeholder();
  ASSERT_EQ(tx.send(get(101, {}, r)).status, util::SendStatus::Sent);
  std::stop_source stop;
  stop.request_stop();
  LogCapture log;
  {
    MspDaemonWorker worker(std::move(rx), std::make_unique<FakeTransmitter>(script), stop.get_token());
    worker.run();
  }
  EXPECT_TRUE(script->seen().empty());
  EXPECT_EQ(r.try_recv().status, util::RecvStatus::Closed);
  EXPECT_TRUE(log.contains("MSP Daemon остановлен"));
  EXPECT_FALSE(log.contains("Канал команд закрыт"));
  EXPECT_EQ(tx.send(set(11, {})).status, util::SendStatus::Disconnected);
}

// The daemon's link: the script's fake, logged as the TCP link to 127.0.0.1:5760.
TransmitterFactory fake_link(std::shared_ptr<Script> script) {
  return transmitter_factory(TransportConfig::Tcp{"127.0.0.1:5760"},
                             [script](std::stop_token) -> IoResult<std::unique_ptr<Transmitter>> {
                               return std::make_unique<FakeTransmitter>(script);
                             });
}

// Joins on another thread so that a daemon that fails to end shows as a failed check.
bool joins(MspDaemonHandle& handle) {
  auto done = std::async(std::launch::async, [&] { return handle.join(); });
  if (done.wait_for(10s) != std::future_status::ready) return false;
  return done.get().ok();
}

// What one caller heard, in order, from callbacks on whichever thread.
struct CallerLog {
  std::mutex mutex;
  std::vector<std::string> reports;

  ReplyTo reply_to(std::string name, std::function<void()> before = {}) {
    return ReplyTo([this, name = std::move(name), before = std::move(before)](
                       std::optional<MspResponse> response) {
      if (before) before();
      std::lock_guard lock(mutex);
      reports.push_back(name + (!response ? " dropped" : response->success ? " ok" : " failed"));
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return reports;
  }
};

// Waits for the link to start its n-th exchange; false when it does not within a generous
// bound, which only a daemon that waits for its callers before going on would exceed.
bool exchange_started(Script& script, int n) {
  std::unique_lock lock(script.mutex);
  return script.changed.wait_for(lock, 10s, [&] { return script.requests_entered >= n; });
}

// A worker on its own thread over a link held busy by the script. However the test ends, the
// link is let go, the test's sender released and the thread joined.
class BusyWorker {
 public:
  BusyWorker(CommandReceiver rx, std::shared_ptr<Script> script, CommandSender& tx)
      : script_(script), tx_(tx), thread_([rx = std::move(rx), script]() mutable {
          MspDaemonWorker(std::move(rx), std::make_unique<FakeTransmitter>(script)).run();
        }) {}
  ~BusyWorker() { finish(); }
  BusyWorker(const BusyWorker&) = delete;
  BusyWorker& operator=(const BusyWorker&) = delete;

  void finish() {
    script_->release();
    tx_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<Script> script_;
  CommandSender& tx_;
  std::thread thread_;
};

// The SETs of a pass are written one after another and confirmed together; each is OK only
// once that confirmation has come. A SET whose confirmation fails may have acted, and says so;
// every other failure means it was never written. A stall fails the rest of the pass at once.
TEST(DaemonWorker, ThePassesSetsShareOneConfirmation) {
  const IoError lost(IoErrorKind::TimedOut, "Нет ответа на маркер");
  const std::string lost_text = "Transport error: Нет ответа на маркер";
  struct Row {
    const char* what;
    std::string commands;  // 'S' a SET, 'G' a GET of its own id, in the order queued
    std::vector<IoStatus> sends;  // the writes' outcomes in order; then written
    std::vector<IoStatus> confirms;
    std::vector<IoResult<Bytes>> replies;
    bool stall;  // each failure is a marker left unanswered
    std::string wire;
    std::vector<std::string> heard;  // per command, in the order queued
  };
  const Row rows[] = {
      {"confirmed", "SSG", {}, {}, {}, false, "SSCR", {"ok", "ok", "ok"}},
      {"SETs first, one confirmation", "GSGS", {}, {}, {}, false, "SSCRR", {"ok", "ok", "ok", "ok"}},
      {"confirmation lost", "SSG", {}, {lost}, {}, false, "SSCR", {"unconfirmed", "unconfirmed", "ok"}},
      {"confirmation stalled: the read fails at once", "SSG", {}, {lost}, {}, true, "SSC",
       {"unconfirmed", "unconfirmed", lost_text}},
      {"a write stalled: the rest is never written, the one before unconfirmed", "SSSG",
       {IoStatus{}, lost}, {}, {}, true, "SS", {"unconfirmed", lost_text, lost_text, lost_text}},
      {"a write failed, the link up: the others are confirmed", "SSSG",
       {IoStatus{}, IoError::os(EPIPE)}, {}, {}, false, "SSSCR",
       {"ok", "Transport error: Broken pipe (os error 32)", "ok", "ok"}},
      {"reads alone are not confirmed", "GG", {}, {}, {}, false, "RR", {"ok", "ok"}},
      {"a read stalled: the next read fails at once", "GG", {}, {}, {IoResult<Bytes>(lost)}, true, "R",
       {lost_text, lost_text}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto script = std::make_shared<Script>();
    script->send_results.assign(row.sends.begin(), row.sends.end());
    script->confirm_results.assign(row.confirms.begin(), row.confirms.end());
    script->replies.assign(row.replies.begin(), row.replies.end());
    script->stall_on_failure = row.stall;
    std::vector<ReplyReceiver> answers;
    std::vector<MspCommand> batch;
    for (std::size_t i = 0; i < row.commands.size(); ++i) {
      answers.push_back(placeholder());
      const auto code = static_cast<std::uint16_t>((row.commands[i] == 'S' ? 200 : 101) + i);
      batch.push_back(row.commands[i] == 'S' ? set(code, {1}, answers.back())
                                             : get(code, {}, answers.back()));
    }
    run_worker(std::move(batch), script);
    EXPECT_EQ(ops(script->seen()), row.wire);
    std::vector<std::string> got;
    for (auto& a : answers) got.push_back(heard(a));
    EXPECT_EQ(got, row.heard);
  }
}

// A SET whose caller stops waiting before its confirmation could come is never written (its
// caller could only hear that time ran out, not whether it acts); the others of the pass are.
TEST(DaemonWorker, ASetWhoseCallerCannotWaitForItsConfirmationIsNeverWritten) {
  auto script = std::make_shared<Script>();
  std::vector<ReplyReceiver> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(placeholder());
  std::vector<MspCommand> batch;
  const auto now = std::chrono::steady_clock::now();
  batch.push_back(set(200, {1}, answers[0]));
  batch.back().answer_by = now + std::chrono::milliseconds(20);
  batch.push_back(set(201, {1}, answers[1]));
  batch.back().answer_by = now + std::chrono::seconds(30);
  batch.push_back(set(202, {1}, answers[2]));  // no deadline
  run_worker(std::move(batch), script);
  EXPECT_EQ(ops(script->seen()), "SSC");
  std::vector<std::string> got;
  for (auto& a : answers) got.push_back(heard(a));
  EXPECT_EQ(got, (std::vector<std::string>{"dropped", "ok", "ok"}));
}

// The watch answers a command whose time to be written runs out while the link is busy with
// another, and the daemon then never writes it; nor a SET whose caller went meanwhile.
TEST(DaemonWorker, TheWatchAnswersAnOverdueCommandWhileTheLinkIsBusy) {
  auto script = std::make_shared<Script>();
  script->hold_writes = true;
  auto [tx, rx] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  BusyWorker worker(std::move(rx), script, tx);
  ReplyReceiver busy = placeholder(), late_set = placeholder(), late_get = placeholder(),
                gone_set = placeholder();
  ASSERT_EQ(tx.send(set(200, {1}, busy)).status, util::SendStatus::Sent);
  ASSERT_TRUE(script->wait_writes(1));  // the link is busy with the first SET from here on
  // Issued long ago: due in a moment.
  const auto nearly_due = std::chrono::steady_clock::now() - 2400ms;
  auto overdue_soon = [&](MspCommand command) {
    command.issued = nearly_due;
    return command;
  };
  std::stop_source caller;
  MspCommand leaving = set(202, {3}, gone_set);
  leaving.caller_gone = caller.get_token();
  ASSERT_EQ(tx.send(overdue_soon(set(201, {2}, late_set))).status, util::SendStatus::Sent);
  ASSERT_EQ(tx.send(overdue_soon(get(101, {}, late_get))).status, util::SendStatus::Sent);
  ASSERT_EQ(tx.send(std::move(leaving)).status, util::SendStatus::Sent);

  for (auto* r : {&late_set, &late_get}) {
    auto got = r->recv_for(5s);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->success);
    EXPECT_FALSE(got->maybe_applied);
    EXPECT_EQ(got->error, "Transport error: команда не отправлена за 2500 мс");
  }
  EXPECT_EQ(ops(script->seen()), "S");  // still busy with the first SET
  caller.request_stop();
  worker.finish();

  EXPECT_EQ(ops(script->seen()), "SC");  // neither late command, nor the one whose caller went
  EXPECT_EQ(heard(busy), "ok");
  EXPECT_EQ(heard(gone_set), "dropped");
}

// A stall fails the commands that had waited through the failed wait, at once, and only those:
// one that came during the wait, and those that come while they are being failed, are served,
// as the flight controller may answer again.
TEST(DaemonWorker, AStallFailsOnlyTheCommandsWaitingWhenItWasSeen) {
  auto script = std::make_shared<Script>();
  script->hold = true;
  script->stall_on_failure = true;
  script->replies.push_back(IoResult<Bytes>(IoError(IoErrorKind::TimedOut, "Нет ответа на маркер")));
  auto [tx, rx] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  BusyWorker worker(std::move(rx), script, tx);
  ReplyReceiver stalled = placeholder();
  ASSERT_EQ(tx.send(get(1, {}, stalled)).status, util::SendStatus::Sent);
  ASSERT_TRUE(exchange_started(*script, 1));
  // Each waiting caller asks again as soon as it hears of the stall.
  constexpr std::size_t kWaiting = 90;
  std::vector<ReplyReceiver> waiting, again;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(placeholder());
    again.push_back(placeholder());
  }
  for (std::size_t i = 0; i < kWaiting; ++i) {
    auto [slot, receiver] = util::make_oneshot<MspResponse>();
    waiting[i] = std::move(receiver);
    ReplyTo reply([slot = reply_into(std::move(slot)), more = tx, &again, i](
                      std::optional<MspResponse> response) mutable {
      EXPECT_EQ(more.send(get(static_cast<std::uint16_t>(150 + i), {}, again[i])).status,
                util::SendStatus::Sent);
      more.reset();
      if (response) {
        slot.deliver(std::move(*response));
      } else {
        slot.drop();
      }
    });
    MspCommand command{static_cast<std::uint16_t>(10 + i), {}, false, std::move(reply)};
    command.issued -= 1s;  // before the wait began
    ASSERT_EQ(tx.send(std::move(command)).status, util::SendStatus::Sent);
  }
  ReplyReceiver during = placeholder();
  ASSERT_EQ(tx.send(get(250, {}, during)).status, util::SendStatus::Sent);
  // Issued long ago, it is answered by the watch as soon as the watch has taken it, and so
  // everything queued before it: from then on all of them are waiting.
  ReplyReceiver sentinel = placeholder();
  MspCommand expired = get(299, {}, sentinel);
  expired.issued -= 10s;
  ASSERT_EQ(tx.send(std::move(expired)).status, util::SendStatus::Sent);
  ASSERT_TRUE(sentinel.recv_for(10s).ok());
  worker.finish();

  const std::string stall_text = "Transport error: Нет ответа на маркер";
  EXPECT_EQ(heard(stalled), stall_text);
  for (std::size_t i = 0; i < kWaiting; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard(waiting[i]), stall_text);
    EXPECT_EQ(heard(again[i]), "ok");
  }
  EXPECT_EQ(heard(during), "ok");
  // The stalled read, the one that came during it, then each asked again.
  EXPECT_EQ(script->seen().size(), 2 + kWaiting);
}

TEST(DaemonWorker, CallersSlowToTakeTheirAnswerDoNotHoldUpTheNextExchange) {
  auto script = std::make_shared<Script>();
  CallerLog heard;
  std::atomic<int> saw_next_exchange{0};
  std::vector<MspCommand> batch;
  // Eight waiters of one read, each taking its answer only once the link has moved on.
  for (int i = 0; i < 8; ++i) {
    batch.push_back(MspCommand{101, {}, false, heard.reply_to("101", [&] {
                                 if (exchange_started(*script, 2)) ++saw_next_exchange;
                               })});
  }
  batch.push_back(MspCommand{102, {}, false, heard.reply_to("102")});
  run_worker(std::move(batch), script);

  EXPECT_EQ(saw_next_exchange.load(), 8);
  std::vector<std::string> expected(8, "101 ok");
  expected.push_back("102 ok");
  EXPECT_EQ(heard.all(), expected);  // every answer once, in the order of the exchanges
}

TEST(DaemonWorker, CallersCutShortByAStopHearAfterTheAnswersBeforeThem) {
  auto script = std::make_shared<Script>();
  std::stop_source stop;
  script->hold = true;
  script->pass_hold = 1;  // the exchange of 101 goes through; that of 102 waits
  script->replies.push_back(reply_v1(101, {}));
  script->replies.push_back(IoResult<Bytes>(IoError(IoErrorKind::Interrupted, "interrupted")));
  CallerLog heard;
  auto [tx, rx] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  // The answer to 101 is being delivered while the exchange of 102 runs; it stops the daemon
  // and lets that exchange end as a stop ends it.
  ASSERT_EQ(tx.send(MspCommand{101, {}, false, heard.reply_to("101", [&] {
                                 EXPECT_TRUE(exchange_started(*script, 2));
                                 stop.request_stop();
                                 script->release();
                               })}).status,
            util::SendStatus::Sent);
  ASSERT_EQ(tx.send(MspCommand{102, {}, false, heard.reply_to("102")}).status, util::SendStatus::Sent);
  ASSERT_EQ(tx.send(MspCommand{103, {}, false, heard.reply_to("103")}).status, util::SendStatus::Sent);
  {
    MspDaemonWorker worker(std::move(rx), std::make_unique<FakeTransmitter>(script), stop.get_token());
    worker.run();
    EXPECT_EQ(heard.all(), (std::vector<std::string>{"101 ok", "102 dropped", "103 dropped"}));
  }
  EXPECT_EQ(script->seen().size(), 2u);
}

TEST(DaemonHandle, ServesThroughTheQueueAndStopsWhenIdle) {
  auto script = std::make_shared<Script>();
  LogCapture log;
  auto handle = MspDaemonHandle::start(fake_link(script));
  ASSERT_TRUE(handle.ok());
  EXPECT_TRUE(log.contains("Worker thread spawned, creating transmitter..."));
  EXPECT_TRUE(log.contains("TCP: 127.0.0.1:5760"));

  auto sender = handle->get_command_sender();
  ReplyReceiver r = placeholder();
  ASSERT_EQ(sender.send(get(108, {5}, r)).status, util::SendStatus::Sent);
  auto got = r.recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->data, Bytes{5});

  // The queue is idle and senders remain (the handle's and this one): stop must still end it.
  handle->stop();
  EXPECT_TRUE(joins(*handle));
  EXPECT_TRUE(script->destroyed);
  EXPECT_EQ(sender.send(set(11, {})).status, util::SendStatus::Disconnected);
  EXPECT_TRUE(log.contains("MSP Daemon остановлен"));
}

TEST(DaemonHandle, StopAnswersQueuedCommandsAsDroppedAndStartsNoNewExchange) {
  struct Case {
    const char* name;
    std::optional<IoResult<Bytes>> reply;  // of the exchange under way; nothing: an echo
    bool under_way_answered;
  } cases[] = {
      {"exchange finishes", std::nullopt, true},
      // The link gave up because of the stop: its callers are dropped, nothing is logged.
      {"exchange cut by the stop", IoResult<Bytes>(IoError(IoErrorKind::Interrupted, "interrupted")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->hold = true;
    if (c.reply) script->replies.push_back(*c.reply);
    LogCapture log;
    auto handle = MspDaemonHandle::start(fake_link(script));
    ASSERT_TRUE(handle.ok());
    auto sender = handle->get_command_sender();
    ReplyReceiver busy = placeholder(), queued_a = placeholder(), queued_b = placeholder();
    ASSERT_EQ(sender.send(get(1, {}, busy)).status, util::SendStatus::Sent);
    script->wait_requests(1);  // the worker is inside the first exchange
    ASSERT_EQ(sender.send(get(101, {}, queued_a)).status, util::SendStatus::Sent);
    ASSERT_EQ(sender.send(get(102, {}, queued_b)).status, util::SendStatus::Sent);
    handle->stop();
    script->release();

    EXPECT_EQ(busy.recv().ok(), c.under_way_answered);
    EXPECT_EQ(queued_a.recv().status, util::RecvStatus::Closed);
    EXPECT_EQ(queued_b.recv().status, util::RecvStatus::Closed);
    EXPECT_TRUE(joins(*handle));
    EXPECT_EQ(script->seen().size(), 1u);
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
  }
}

TEST(DaemonHandle, FullQueueRefusesUntilTheWorkerTakesABatch) {
  auto script = std::make_shared<Script>();
  script->hold = true;
  auto handle = MspDaemonHandle::start(fake_link(script));
  ASSERT_TRUE(handle.ok());
  auto sender = handle->get_command_sender();
  std::vector<ReplyReceiver> answers;
  answers.push_back(placeholder());
  ASSERT_EQ(sender.send(get(1, {}, answers.back())).status, util::SendStatus::Sent);
  script->wait_requests(1);
  // The watch takes as many as it holds from the queue; the queue holds as many again.
  for (std::size_t i = 0; i < kCommandQueueCapacity + kWatchedCapacity; ++i) {
    answers.push_back(placeholder());
    ASSERT_EQ(sender.send_until(get(101, {}, answers.back()), std::chrono::steady_clock::now() + 10s)
                  .status,
              util::SendStatus::Sent)
        << i;
  }
  ReplyReceiver extra = placeholder();
  EXPECT_EQ(sender.try_send(get(101, {}, extra)).status, util::SendStatus::Full);

  auto blocked = std::async(std::launch::async, [&sender, &extra] {
    return sender.send(get(102, {}, extra)).status;
  });
  script->release();
  EXPECT_EQ(blocked.get(), util::SendStatus::Sent);
  for (auto& a : answers) EXPECT_TRUE(a.recv().ok());
  EXPECT_TRUE(extra.recv().ok());
  // 1, then one exchange for the 101s the watch held and one for those queued behind them,
  // then 102 (it may share the last 101 batch or not).
  EXPECT_LE(script->seen().size(), 4u);
  handle->stop();
  EXPECT_TRUE(joins(*handle));
}

TEST(DaemonHandle, StartReportsTheLinkError) {
  LogCapture log;
  auto tcp = MspDaemonHandle::start(transmitter_factory(
      TransportConfig::Tcp{"127.0.0.1:5760"},
      [](std::stop_token) -> IoResult<std::unique_ptr<Transmitter>> {
        return IoError(IoErrorKind::NotConnected, "нет связи");
      }));
  ASSERT_FALSE(tcp.ok());
  EXPECT_EQ(tcp.error().kind(), IoErrorKind::NotConnected);
  EXPECT_EQ(tcp.error().text(), "нет связи");
  EXPECT_TRUE(log.contains("Не удалось создать TCP передатчик: нет связи"));

  auto serial = MspDaemonHandle::start(
      transmitter_factory(TransportConfig::Serial{"/nonexistent/ttyACM9", 115200}));
  ASSERT_FALSE(serial.ok());
  EXPECT_EQ(serial.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(serial.error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(log.contains("ERROR    Не удалось создать Serial передатчик: No such file or directory (os error 2)"));

  auto bad_address = MspDaemonHandle::start(transmitter_factory(TransportConfig::Tcp{"fc.local:5760"}));
  ASSERT_FALSE(bad_address.ok());
  EXPECT_EQ(bad_address.error().kind(), IoErrorKind::InvalidInput);
}

// A link that is still being built when the start gives up: it waits for the stop, as the
// TCP connect and the reconnect schedule do, and notes that it has ended.
struct SlowLink {
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  TransmitterFactory factory() const {
    return transmitter_factory(TransportConfig::Tcp{"127.0.0.1:5760"}, [ended = ended](std::stop_token stop)
        -> IoResult<std::unique_ptr<Transmitter>> {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
      ended->store(true);
      return IoError(IoErrorKind::Interrupted, "interrupted");
    });
  }
};

TEST(DaemonHandle, AStartThatGivesUpLeavesNoThreadBehind) {
  struct Case {
    const char* name;
    bool caller_stops;
    IoErrorKind kind;
  } cases[] = {{"start wait over", false, IoErrorKind::TimedOut},
               {"caller stopped", true, IoErrorKind::Interrupted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowLink link;
    std::stop_source caller;
    if (c.caller_stops) caller.request_stop();
    LogCapture log;
    auto handle = MspDaemonHandle::start(link.factory(), DaemonOptions{c.caller_stops ? 30s : 100ms},
                                         caller.get_token());
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().kind(), c.kind);
    if (!c.caller_stops) {
      EXPECT_EQ(handle.error().text(), "Timeout waiting for transmitter initialization");
    }
    EXPECT_TRUE(link.ended->load());  // stopped and joined before the start returned
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
  }
}

TEST(DaemonHandle, ThreadEndingWithoutReportFailsTheStartAtOnce) {
  auto handle = MspDaemonHandle::start(
      [](std::stop_token) -> IoResult<std::unique_ptr<Transmitter>> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().text(), "Timeout waiting for transmitter initialization");
}

TEST(DaemonHandle, DroppedHandleStopsAndJoinsItsThread) {
  auto script = std::make_shared<Script>();
  std::optional<CommandSender> sender;
  {
    auto handle = MspDaemonHandle::start(fake_link(script));
    ASSERT_TRUE(handle.ok());
    sender = handle->get_command_sender();  // a sender outliving the handle keeps nothing alive
  }
  EXPECT_TRUE(script->destroyed);
  ReplyReceiver r = placeholder();
  EXPECT_EQ(sender->send(get(101, {}, r)).status, util::SendStatus::Disconnected);
  EXPECT_EQ(r.try_recv().status, util::RecvStatus::Closed);
}

TEST(DaemonHandle, JoinWithoutStopEndsOnceTheOtherSendersAreGone) {
  auto script = std::make_shared<Script>();
  auto handle = MspDaemonHandle::start(fake_link(script));
  ASSERT_TRUE(handle.ok());
  std::optional<CommandSender> sender = handle->get_command_sender();
  auto joined = std::async(std::launch::async, [&] { return handle->join(); });
  ReplyReceiver r = placeholder();
  ASSERT_EQ(sender->send(get(101, {}, r)).status, util::SendStatus::Sent);
  EXPECT_TRUE(r.recv().ok());  // still serving while a sender remains
  sender.reset();
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(joined.get().ok());
  EXPECT_TRUE(script->destroyed);
}

TEST(ReplyTo, EveryCallbackHearsExactlyOnce) {
  struct Heard {
    std::mutex mutex;
    std::vector<std::optional<MspResponse>> reports;
  };
  auto heard = std::make_shared<Heard>();
  auto callback = [heard](std::optional<MspResponse> response) {
    std::lock_guard lock(heard->mutex);
    heard->reports.push_back(std::move(response));
  };
  auto script = std::make_shared<Script>();
  script->hold = true;
  auto handle = MspDaemonHandle::start(fake_link(script));
  ASSERT_TRUE(handle.ok());
  auto sender = handle->get_command_sender();
  ASSERT_EQ(sender.send(MspCommand{108, {4}, false, ReplyTo(callback)}).status, util::SendStatus::Sent);
  script->wait_requests(1);
  // Behind the exchange under way: a SET that carries a callback, and a GET the stop drops.
  ASSERT_EQ(sender.send(MspCommand{11, {}, true, ReplyTo(callback)}).status, util::SendStatus::Sent);
  ASSERT_EQ(sender.send(MspCommand{101, {}, false, ReplyTo(callback)}).status, util::SendStatus::Sent);
  {
    ReplyTo unsent(callback);  // destroyed undelivered
    ReplyTo replaced(callback);
    replaced = ReplyTo(callback);  // the replaced one reports its drop
  }
  handle->stop();
  script->release();
  EXPECT_TRUE(joins(*handle));
  // Once the daemon has ended, a send fails and its command reports the drop as well.
  EXPECT_EQ(sender.send(MspCommand{101, {}, false, ReplyTo(callback)}).status, util::SendStatus::Disconnected);

  std::lock_guard lock(heard->mutex);
  std::size_t answered = 0, dropped = 0;
  for (const auto& report : heard->reports) {
    if (!report) {
      ++dropped;
      continue;
    }
    ++answered;
    EXPECT_TRUE(report->success);
    EXPECT_EQ(report->data, Bytes{4});
  }
  EXPECT_EQ(answered, 1u);  // the exchange under way when the stop came
  EXPECT_EQ(dropped, 6u);   // SET, queued GET, unsent, replaced, its successor, refused send
}

TEST(DaemonOverTcp, ReadsTheBoardFromTheSimulator) {
  auto sim = testing::SimProcess::start({"--tcp", "0", "--quiet"});
  ASSERT_TRUE(sim.ok()) << sim.error().text;
  LogCapture log;
  auto handle = MspDaemonHandle::start(transmitter_factory(TransportConfig::Tcp{(*sim)->endpoint()}));
  ASSERT_TRUE(handle.ok()) << handle.error().text();
  EXPECT_TRUE(log.contains("TCP: " + (*sim)->endpoint()));
  auto sender = handle->get_command_sender();
  ReplyReceiver board = placeholder();
  ASSERT_EQ(sender.send(get(4, {}, board)).status, util::SendStatus::Sent);
  auto got = board.recv();
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->success) << got->error.value_or("");
  ASSERT_GE(got->data.size(), 18u);
  EXPECT_EQ(std::string(got->data.begin(), got->data.begin() + 4), "TZW9");
  handle->stop();
  EXPECT_TRUE(joins(*handle));
}

// The real schedule scaled down. The first reply on a connection gets a short bound, which a
// test measures with a peer that answers well past it; later replies get one that a loaded
// machine cannot miss.
TcpTiming fast_tcp() {
  TcpTiming t;
  t.connect_timeout = 500ms;
  t.reconnect = {{{200ms, 20ms}, {200ms, 30ms}, {200ms, 40ms}}};
  t.reply_timeout = 20s;
  t.first_reply_timeout = 400ms;
  t.write_timeout = 400ms;
  return t;
}

// Runs a worker over a real TCP link: the commands are all queued before it wakes, so they
// form one pass; then the queue closes.
void run_worker_over_tcp(const std::string& address, std::vector<MspCommand> commands,
                         const std::function<void()>& before_run = {}) {
  auto link = TcpTransmitter::create(address, fast_tcp());
  ASSERT_TRUE(link.ok()) << link.error().text();
  if (before_run) before_run();
  auto [tx, rx] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  for (auto& c : commands) ASSERT_EQ(tx.try_send(std::move(c)).status, util::SendStatus::Sent);
  tx.reset();
  MspDaemonWorker worker(std::move(rx), std::move(link).value());
  worker.run();
}

TEST(DaemonOverTcp, ALateReplyIsReadPastByAMarkerAndTheNextRequestGetsItsOwn) {
  // Board info answers after 600 ms, past its 400 ms bound, while attitude would be read on
  // the same connection: a marker goes first and the late reply is discarded on the way to
  // its answer; attitude is read on the same connection.
  auto sim = testing::SimProcess::start({"--tcp", "0", "--quiet", "--fault", "4:delay=0.6*1"});
  ASSERT_TRUE(sim.ok()) << sim.error().text;
  ReplyReceiver board = placeholder(), attitude = placeholder();
  std::vector<MspCommand> pass;
  pass.push_back(get(4, {}, board));
  pass.push_back(get(108, {}, attitude));
  LogCapture log;
  run_worker_over_tcp((*sim)->endpoint(), std::move(pass));

  auto late = board.try_recv();
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->success);
  EXPECT_EQ(late->error, "Transport error: Нет ответа в течение 400 мс");
  auto own = attitude.try_recv();
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(own->success) << own->error.value_or("");
  EXPECT_EQ(own->code, 108);
  EXPECT_EQ(own->data, (Bytes{0, 0, 0, 0, 90, 0}));
  EXPECT_FALSE(log.contains("Code mismatch")) << log.text();
  EXPECT_EQ(log.count("Подключение установлено"), 0u) << log.text();
}

TEST(DaemonOverTcp, AnOutageFailsTheRestOfThePassAtOnce) {
  auto sim = testing::SimProcess::start({"--tcp", "0", "--quiet"});
  ASSERT_TRUE(sim.ok()) << sim.error().text;
  const std::string address = (*sim)->endpoint();
  std::vector<ReplyReceiver> answers;
  std::vector<MspCommand> pass;
  pass.push_back(set(200, {0xDC, 0x05}));
  for (std::uint16_t code : {101, 102, 108, 109, 110}) {
    answers.push_back(placeholder());
    pass.push_back(get(code, {}, answers.back()));
  }
  LogCapture log;
  run_worker_over_tcp(address, std::move(pass), [&] { sim->reset(); });  // the link goes away

  const std::string down = "Не удалось установить подключение по адресу (" + address + ") за 3 попытки";
  EXPECT_TRUE(log.contains("Ошибка отправки SET 200: " + down)) << log.text();
  for (auto& a : answers) {
    auto got = a.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->error, "Transport error: " + down);
  }
  // One reconnect schedule for the whole pass, not one per command.
  EXPECT_EQ(log.count("Reconnect attempt 1 failed"), 1u);
}

TEST(DaemonOverTcp, StopEndsAWriteToAPeerThatStoppedReading) {
  auto sim = testing::SimProcess::start({"--tcp", "0", "--fault", "11:deaf"});
  ASSERT_TRUE(sim.ok()) << sim.error().text;
  TcpTiming tcp = fast_tcp();
  tcp.write_timeout = 60s;  // only the stop can end the write in time
  auto handle = MspDaemonHandle::start(transmitter_factory(TransportConfig::Tcp{(*sim)->endpoint()}, tcp));
  ASSERT_TRUE(handle.ok()) << handle.error().text();
  auto sender = handle->get_command_sender();
  ASSERT_EQ(sender.send(set(11, {'A'})).status, util::SendStatus::Sent);
  ASSERT_TRUE((*sim)->wait_line([](const std::string& l) { return l == "deaf 1"; }));

  // More than the socket buffers hold, and a read behind it.
  std::atomic<int> queued{0};
  ReplyReceiver read = placeholder();
  std::thread producer([&] {
    for (int i = 0; i < 150; ++i) {
      if (sender.send(set(200, Bytes(Encoder::kMaxPayload, 0))).status != util::SendStatus::Sent) return;
      ++queued;
    }
    (void)sender.send(get(101, {}, read));
  });
  while (queued.load() < 120) std::this_thread::yield();  // the daemon is busy writing
  handle->stop();
  EXPECT_TRUE(joins(*handle));
  producer.join();
  EXPECT_NE(read.try_recv().status, util::RecvStatus::Ok);
}

TEST(CompactDuration, ShortestDecimalInTheLargestUnit) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {12'500'000, "12.5ms"}, {1'000'000'000, "1s"},    {1'500'000'001, "1.500000001s"},
      {150'000, "150µs"},     {7, "7ns"},               {1'234, "1.234µs"},
      {0, "0ns"},             {2'000'000, "2ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_duration(std::chrono::nanoseconds(c.nanos)), c.text);
  }
}

}  // namespace
}  // namespace vek::msp
