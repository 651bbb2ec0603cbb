// The daemon over the real Transmitter and Ledger: the flight controller is a scripted peer in
// memory, so the daemon's confirmation and deadline rules are checked where they meet the
// link's own (markers before a command to a peer that has not answered lately, one marker after
// a pass's SETs, a stall when a marker goes unanswered).

#include "msp/link/daemon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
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
using Clock = std::chrono::steady_clock;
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

bool marker_code(std::uint16_t code) {
  return std::find(std::begin(Transmitter::kMarkerCodes), std::end(Transmitter::kMarkerCodes),
                   code) != std::end(Transmitter::kMarkerCodes);
}

// The flight controller: it answers the requests written to it in their order, each with an
// echo of its payload (or, for a read that is no marker, what the test queued), readable
// `delay` after it was written; commands ask for no reply. Shared with the test, because the
// link moves into the daemon.
struct Peer {
  struct Wire {
    char op;  // 'S' a command, 'M' a request of a marker id without payload, 'R' another request
    std::uint16_t code;
    Bytes frame;
    Clock::time_point at = Clock::now();  // when it was written
  };

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Wire> wire;
  // The replies on their way, in order, each readable from its time.
  std::deque<std::pair<Clock::time_point, IoResult<Bytes>>> on_way;
  std::deque<IoResult<Bytes>> replies;  // the next reads' replies (not markers'); else an echo
  std::deque<IoStatus> send_results;    // the commands' writes, in order; then written
  std::set<int> lose;                   // requests never answered, by number (1: the first)
  std::set<int> refuse;  // commands answered with an error reply of their id, by number
  Clock::duration delay{};  // for the requests from `slow_from` on (1: the first)
  int slow_from = 1;
  std::optional<Clock::duration> marker_delay;  // for markers instead, when set
  Clock::duration bound = 300ms;  // how long a read waits for its reply
  bool hold = false;              // reads past the first `pass_hold` requests wait while set
  int pass_hold = 0;
  bool hold_writes = false;  // commands wait while set
  bool down = false;         // the link is gone: everything fails, as after a failed reconnect
  int requests = 0;
  int writes = 0;
  bool destroyed = false;

  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    hold_writes = false;
    changed.notify_all();
  }
  // Waits (boundedly) for the n-th request or command written.
  bool wait_requests(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return requests >= n; });
  }
  bool wait_writes(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return writes >= n; });
  }
  bool wait_destroyed() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return destroyed; });
  }
  std::vector<Wire> seen() const {
    std::lock_guard lock(mutex);
    return wire;
  }
  std::string ops() const {
    std::string out;
    for (const auto& w : seen()) out += w.op;
    return out;
  }
};

const IoError kDown(IoErrorKind::NotConnected, "нет связи");

// The real link's rules over the peer: a Transmitter with markers, on one connection.
class PeerLink final : public Transmitter {
 public:
  explicit PeerLink(std::shared_ptr<Peer> peer) : Transmitter(Resync::Marker), peer_(std::move(peer)) {}
  ~PeerLink() override {
    std::lock_guard lock(peer_->mutex);
    peer_->destroyed = true;
    peer_->changed.notify_all();
  }

  bool reconnect_failed() const override {
    std::lock_guard lock(peer_->mutex);
    return peer_->down;
  }

 protected:
  IoStatus write_request(ByteView frame) override {
    std::lock_guard lock(peer_->mutex);
    Peer& p = *peer_;
    const auto code = request_code(frame).value_or(0);
    const bool marker = marker_code(code) && frame.size() == 6;
    p.wire.push_back({marker ? 'M' : 'R', code, Bytes(frame.begin(), frame.end())});
    const int number = ++p.requests;
    p.changed.notify_all();
    if (p.down) return kDown;
    if (p.lose.count(number) != 0) return {};
    // An echo: the request's own frame, turned round.
    IoResult<Bytes> reply = Bytes(frame.begin(), frame.end());
    (*reply)[2] = '>';
    if (!marker && !p.replies.empty()) {
      reply = std::move(p.replies.front());
      p.replies.pop_front();
    }
    auto delay = number >= p.slow_from ? p.delay : Clock::duration{};
    if (marker && p.marker_delay) delay = *p.marker_delay;
    p.on_way.emplace_back(Clock::now() + delay, std::move(reply));
    return {};
  }

  IoResult<Bytes> read_reply(ReplyEnd& reply, Reading how) override {
    std::unique_lock lock(peer_->mutex);
    Peer& p = *peer_;
    auto deadline = Clock::now() + p.bound;
    if (how == Reading::Discard) deadline = marker_deadline(deadline);
    const int number = p.requests;
    Bytes read;
    while (true) {
      if (p.hold && number > p.pass_hold) {
        p.changed.wait(lock);
        continue;
      }
      if (p.down) return kDown;
      const auto now = Clock::now();
      if (!p.on_way.empty() && p.on_way.front().first <= now) {
        IoResult<Bytes> next = std::move(p.on_way.front().second);
        p.on_way.pop_front();
        if (!next) return next.error();
        read.insert(read.end(), next->begin(), next->end());
        // A scripted reply is one read's worth, whole or not.
        if (reply.feed(*next) || how == Reading::Keep) return read;
        continue;
      }
      if (now >= deadline) return IoError(IoErrorKind::TimedOut, "Нет ответа в течение 300 мс");
      auto until = deadline;
      if (!p.on_way.empty()) until = std::min(until, p.on_way.front().first);
      p.changed.wait_until(lock, until);
    }
  }

  IoStatus write(ByteView frame) override {
    std::unique_lock lock(peer_->mutex);
    Peer& p = *peer_;
    const auto code = request_code(frame).value_or(0);
    p.wire.push_back({'S', code, Bytes(frame.begin(), frame.end())});
    if (p.refuse.count(++p.writes) != 0) {
      p.on_way.emplace_back(Clock::now(), reply_v1(static_cast<std::uint8_t>(code), {}, '!'));
    }
    p.changed.notify_all();
    p.changed.wait(lock, [&] { return !p.hold_writes; });
    if (p.down) return kDown;
    IoStatus result;
    if (!p.send_results.empty()) {
      result = std::move(p.send_results.front());
      p.send_results.pop_front();
    }
    return result;
  }

 private:
  std::shared_ptr<Peer> peer_;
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

// Its caller stops waiting this long after its issue.
MspCommand with_deadline(MspCommand command, Clock::duration after) {
  command.answer_by = command.issued + after;
  return command;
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

// Runs a worker over commands that are all queued before it wakes, then a closed queue.
void run_worker(std::vector<MspCommand> commands, std::shared_ptr<Peer> peer,
                std::stop_token stop = {}) {
  auto channel = make_command_channel(kCommandQueueCapacity);
  for (auto& c : commands) {
    ASSERT_EQ(channel.sender.try_send(std::move(c)).status, util::SendStatus::Sent);
  }
  channel.sender.reset();
  MspDaemonWorker worker(std::move(channel.receiver), channel.watch, std::make_unique<PeerLink>(peer),
                         std::move(stop));
  worker.run();
}

// A worker on its own thread, over commands queued before it wakes and those the test sends
// later. However the test ends, the peer is let go, the test's sender released and the thread
// joined.
class RunningWorker {
 public:
  RunningWorker(std::shared_ptr<Peer> peer, std::vector<MspCommand> first = {},
                std::stop_token stop = {})
      : peer_(peer) {
    auto channel = make_command_channel(kCommandQueueCapacity);
    sender = std::move(channel.sender);
    for (auto& c : first) EXPECT_EQ(sender.try_send(std::move(c)).status, util::SendStatus::Sent);
    thread_ = std::thread([rx = std::move(channel.receiver), watch = channel.watch, peer,
                           stop]() mutable {
      MspDaemonWorker(std::move(rx), std::move(watch), std::make_unique<PeerLink>(peer), stop).run();
    });
  }
  ~RunningWorker() { finish(); }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

  void finish() {
    peer_->release();
    sender.reset();
    if (thread_.joinable()) thread_.join();
  }

  CommandSender sender;

 private:
  std::shared_ptr<Peer> peer_;
  std::thread thread_;
};

// A command's fate from a table: which times it is written within, what its caller hears when
// each of the daemon and the watch looks at it, and that only the first of them answers.
TEST(CommandFate, EachCommandIsAnsweredOnceAsItsTimesSay) {
  const auto issued = Clock::now();
  struct Row {
    const char* what;
    bool is_set;
    std::optional<Clock::duration> deadline;  // after its issue
    bool gone;
    Clock::duration claimed_at;  // when the daemon would write it
    bool written;
    Clock::duration looked_at;  // when the watch looks
    std::string heard;          // what its caller hears in the end
  };
  const std::string late = "Transport error: команда не отправлена за ";
  // When the caller of a 1 s deadline is told.
  const auto told = std::chrono::milliseconds(1s - kAnswerMargin);
  const std::string late_told = late + std::to_string(told.count()) + " мс";
  const Row rows[] = {
      {"written in time, no deadline: the daemon's answer", true, std::nullopt, false, 1s, true, 3s, "daemon"},
      {"not written within 2.5 s", true, std::nullopt, false, 2500ms, false, 2500ms, late + "2500 мс"},
      {"the caller's deadline first", true, 1s, false, told, false, told, late_told},
      {"a deadline past 2.5 s: the 2.5 s bound", false, 10s, false, 2600ms, false, 2600ms, late + "2500 мс"},
      {"the caller gone: dropped", true, 10s, true, 0s, false, 3s, "dropped"},
      {"a written SET at its caller's deadline: unconfirmed", true, 1s, false, 100ms, true, told, "unconfirmed"},
      {"a written SET before it: the daemon's answer", true, 1s, false, 100ms, true, told - 100ms, "daemon"},
      {"a written GET at its caller's deadline: the exchange's answer", false, 1s, false, 100ms, true, told, "daemon"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ReplyReceiver answer = placeholder();
    MspCommand command = row.is_set ? set(200, {1}, answer) : get(111, {}, answer);
    command.issued = issued;
    if (row.deadline) command.answer_by = issued + *row.deadline;
    std::stop_source caller;
    command.caller_gone = caller.get_token();
    if (row.gone) caller.request_stop();
    CommandFate fate(command);
    EXPECT_EQ(fate.claim(issued + row.claimed_at), row.written);
    fate.look(issued + row.looked_at);
    // The daemon answers last, from the stage it left the command in: only when nobody has.
    const bool daemon = fate.answer_from(row.written ? CommandFate::Stage::Written : CommandFate::Stage::Waiting,
                                         [](ReplyTo& reply) { reply.deliver(MspResponse{{}, 0, true, std::nullopt}); });
    EXPECT_EQ(daemon, row.heard == "daemon");
    EXPECT_EQ(fate.stage(), CommandFate::Stage::Answered);
    if (row.heard != "daemon") { EXPECT_EQ(heard(answer), row.heard); }
    if (row.heard == "daemon") { EXPECT_EQ(heard(answer), "ok"); }
  }
}

TEST(DaemonWorker, SetsFirstThenOneExchangePerGetIdInArrivalOrder) {
  auto peer = std::make_shared<Peer>();
  ReplyReceiver a = placeholder(), b = placeholder(), c = placeholder(), d = placeholder();
  std::vector<MspCommand> batch;
  batch.push_back(get(111, {0x01}, a));
  batch.push_back(get(112, {}, b));
  batch.push_back(set(200, {0xE8, 0x03}));
  batch.push_back(get(111, {0x02}, c));  // coalesced: its payload is never sent
  batch.push_back(set(11, {'X'}));
  batch.push_back(get(111, {0x03}, d));
  LogCapture log;
  run_worker(std::move(batch), peer);

  // A marker first (the peer has not answered yet), the SETs, one marker confirming both.
  EXPECT_EQ(peer->ops(), "MSSMRR");
  auto wire = peer->seen();
  ASSERT_EQ(wire.size(), 6u);
  EXPECT_EQ(wire[1].frame, (Bytes{'$', 'X', '<', 1, 200, 0, 2, 0, 0xE8, 0x03, wire[1].frame.back()}));
  EXPECT_EQ(wire[2].frame[4], 11);
  EXPECT_EQ(wire[2].frame[3], 1);  // flag 1: no reply wanted
  EXPECT_EQ(wire[4].frame, reply_v1(111, {0x01}, '<'));
  EXPECT_EQ(wire[5].frame, reply_v1(112, {}, '<'));

  for (auto* r : {&a, &c, &d}) {
    auto got = r->try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->success);
    EXPECT_EQ(got->code, 111);
    EXPECT_EQ(got->data, Bytes{0x01});
    EXPECT_FALSE(got->error.has_value());
  }
  auto other = b.try_recv();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->code, 112);
  EXPECT_TRUE(other->data.empty());

  EXPECT_TRUE(log.contains("RTT code=111: "));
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
    auto peer = std::make_shared<Peer>();
    ReplyReceiver lone = placeholder();
    std::vector<MspCommand> batch;
    batch.push_back(gone(get(0x3001, {}, lone)));
    run_worker(std::move(batch), peer);
    EXPECT_EQ(peer->ops(), "");
    EXPECT_EQ(lone.try_recv().status, util::RecvStatus::Closed);
  }
  {
    SCOPED_TRACE("a pass");
    auto peer = std::make_shared<Peer>();
    ReplyReceiver fetch = placeholder(), first = placeholder(), live = placeholder();
    std::vector<MspCommand> batch;
    batch.push_back(gone(get(0x3001, {}, fetch)));
    batch.push_back(set(0x3000, {0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB}));
    batch.push_back(gone(get(111, {0x01}, first)));
    batch.push_back(get(111, {0x02}, live));  // still sent, with its own payload
    run_worker(std::move(batch), peer);
    auto wire = peer->seen();
    EXPECT_EQ(peer->ops(), "MSMR");
    ASSERT_EQ(wire.size(), 4u);
    EXPECT_EQ(wire[3].frame, reply_v1(111, {0x02}, '<'));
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
  cases.push_back({"transport", 111, {}, IoResult<Bytes>(IoError(IoErrorKind::TimedOut, "Operation timed out")),
                   "Transport error: Operation timed out",
                   "Oшибка передачи GET 111: Operation timed out"});
  cases.push_back({"no frame", 111, {}, IoResult<Bytes>(Bytes{'$', 'M', '>', 9, 111, 1, 2}),
                   "Не удалось декодировать ответ: code=111, 7 bytes", ""});
  auto bad = reply_v1(111, {1, 2});
  bad.back() ^= 0xFF;
  cases.push_back({"checksum", 111, {}, IoResult<Bytes>(bad), "CRC/packet ошибка: code=111", ""});
  cases.push_back({"error reply", 111, {}, IoResult<Bytes>(reply_v1(111, {}, '!')),
                   "CRC/packet ошибка: code=111", ""});
  cases.push_back({"encode", 111, Bytes(65536, 0), std::nullopt,
                   "Encode error: Size of data over that max of MSP v2 (65535 bytes)",
                   "Ошибка кодирования GET 111: Size of data over that max of MSP v2 (65535 bytes)"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<Peer>();
    if (c.reply) peer->replies.push_back(*c.reply);
    ReplyReceiver first = placeholder(), second = placeholder();
    std::vector<MspCommand> batch;
    batch.push_back(get(c.code, c.payload, first));
    batch.push_back(get(c.code, c.payload, second));
    LogCapture log;
    run_worker(std::move(batch), peer);
    EXPECT_EQ(peer->ops(), c.reply ? "R" : "");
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
      {"stray reply, then the answer", {reply_v1(113, {7, 7}), reply_v1(111, {8}), reply_v1(111, {9})},
       Bytes{8}, "", 1},
      {"only another id", {reply_v1(113, {7, 7})}, std::nullopt,
       "Не удалось декодировать ответ: code=111, 8 bytes", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<Peer>();
    Bytes reply;
    for (const auto& f : c.frames) reply.insert(reply.end(), f.begin(), f.end());
    peer->replies.push_back(reply);
    ReplyReceiver r = placeholder();
    std::vector<MspCommand> batch;
    batch.push_back(get(111, {}, r));
    LogCapture log;
    run_worker(std::move(batch), peer);
    auto got = r.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->success, c.answer.has_value());
    EXPECT_EQ(got->code, 111);
    if (c.answer) { EXPECT_EQ(got->data, *c.answer); }
    if (!c.answer) { EXPECT_EQ(got->error, c.failure); }
    EXPECT_EQ(log.count("WARN     Code mismatch: запросили 111 получили 113"), c.warnings) << log.text();
  }
}

TEST(DaemonWorker, AfterAFailedReconnectTheRestOfThePassFailsAtOnce) {
  struct Case {
    const char* name;
    bool set_first;  // else a GET exchange meets the failure first
  } cases[] = {{"SET write", true}, {"GET exchange", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<Peer>();
    peer->down = true;
    ReplyReceiver a = placeholder(), b = placeholder(), d = placeholder(), s = placeholder();
    std::vector<MspCommand> batch;
    if (c.set_first) batch.push_back(set(200, {1, 2}, s));
    batch.push_back(get(111, {}, a));
    batch.push_back(get(112, {}, b));
    batch.push_back(get(113, {}, d));
    LogCapture log;
    run_worker(std::move(batch), peer);

    // Only the first failure reached the link: the SET's marker, or the first read.
    EXPECT_EQ(peer->ops(), c.set_first ? "M" : "R");
    for (auto* r : {&a, &b, &d}) EXPECT_EQ(heard(*r), "Transport error: нет связи");
    if (c.set_first) { EXPECT_EQ(heard(s), "Transport error: нет связи"); }
    EXPECT_EQ(log.contains("Ошибка отправки SET 200: нет связи"), c.set_first);
    EXPECT_TRUE(log.contains("Oшибка передачи GET 113: нет связи"));
  }
}

TEST(DaemonWorker, ALinkThatRecoversIsTriedAgainInTheNextPass) {
  auto peer = std::make_shared<Peer>();
  peer->down = true;
  RunningWorker worker(peer);
  ReplyReceiver first = placeholder(), second = placeholder();
  ASSERT_EQ(worker.sender.send(get(111, {}, first)).status, util::SendStatus::Sent);
  auto failed = first.recv_for(10s);
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->success);
  {
    std::lock_guard lock(peer->mutex);
    peer->down = false;
  }
  ASSERT_EQ(worker.sender.send(get(112, {}, second)).status, util::SendStatus::Sent);
  auto again = second.recv_for(10s);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->success);
  worker.finish();
  EXPECT_EQ(peer->ops(), "RR");
}

TEST(DaemonWorker, SetFailuresAreLoggedAndLaterCommandsStillServed) {
  auto peer = std::make_shared<Peer>();
  peer->send_results.push_back(IoError::os(EPIPE));
  ReplyReceiver r = placeholder(), failed = placeholder(), written = placeholder(),
                oversized = placeholder();
  std::vector<MspCommand> batch;
  batch.push_back(set(200, Bytes(65536, 0), oversized));
  batch.push_back(set(11, {'A'}, failed));
  batch.push_back(set(68, {}, written));
  batch.push_back(get(111, {}, r));
  LogCapture log;
  run_worker(std::move(batch), peer);

  EXPECT_EQ(peer->ops(), "MSSMR");  // the oversized SET never reaches the link
  auto wire = peer->seen();
  EXPECT_EQ(wire[1].code, 11);
  EXPECT_EQ(wire[2].code, 68);
  EXPECT_TRUE(log.contains(
      "Ошибка кодирования SET 200: out of range integral type conversion attempted"));
  EXPECT_TRUE(log.contains("Ошибка отправки SET 11: Broken pipe (os error 32)"));
  EXPECT_EQ(heard(oversized),
            "Encode error: out of range integral type conversion attempted");
  EXPECT_EQ(heard(failed), "Transport error: Broken pipe (os error 32)");
  auto ok = written.try_recv();
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->code, 68);
  EXPECT_TRUE(ok->data.empty());
  EXPECT_EQ(heard(r), "ok");
}

TEST(DaemonWorker, StoppedWorkerDropsTheCommandUnanswered) {
  auto peer = std::make_shared<Peer>();
  auto channel = make_command_channel(kCommandQueueCapacity);
  ReplyReceiver r = placeholder();
  ASSERT_EQ(channel.sender.send(get(111, {}, r)).status, util::SendStatus::Sent);
  std::stop_source stop;
  stop.request_stop();
  LogCapture log;
  {
    MspDaemonWorker worker(std::move(channel.receiver), channel.watch, std::make_unique<PeerLink>(peer),
                           stop.get_token());
    worker.run();
  }
  EXPECT_EQ(peer->ops(), "");
  EXPECT_EQ(r.try_recv().status, util::RecvStatus::Closed);
  EXPECT_TRUE(log.contains("MSP Daemon остановлен"));
  EXPECT_FALSE(log.contains("Канал команд закрыт"));
  EXPECT_EQ(channel.sender.send(set(11, {})).status, util::SendStatus::Disconnected);
}

// The SETs of a pass are written one after another and confirmed together; each is OK only
// once that confirmation has come. A SET whose confirmation fails may have acted, and says so;
// every other failure means it was never written. A stall fails the rest of the pass at once.
TEST(DaemonWorker, ThePassesSetsShareOneConfirmation) {
  const std::string stall = "Transport error: Нет ответа на маркер (code=1)";
  struct Row {
    const char* what;
    std::string commands;  // 'S' a SET, 'G' a GET of its own id, in the order queued
    std::vector<IoStatus> sends;  // the writes' outcomes in order; then written
    std::set<int> lose;           // requests the peer never answers
    std::string wire;
    std::vector<std::string> heard;  // per command, in the order queued
  };
  const Row rows[] = {
      {"confirmed", "SSG", {}, {}, "MSSMR", {"ok", "ok", "ok"}},
      {"SETs first, one confirmation", "GSGS", {}, {}, "MSSMRR", {"ok", "ok", "ok", "ok"}},
      {"confirmation lost: a stall, the read fails at once", "SSG", {}, {2}, "MSSM",
       {"unconfirmed", "unconfirmed", stall}},
      {"no answer before the first: nothing is written", "SSG", {}, {1}, "M", {stall, stall, stall}},
      {"a write failed, the link up: the others are confirmed", "SSSG",
       {IoStatus{}, IoError::os(EPIPE)}, {}, "MSSSMR",
       {"ok", "Transport error: Broken pipe (os error 32)", "ok", "ok"}},
      {"reads alone are not confirmed", "GG", {}, {}, "RR", {"ok", "ok"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto peer = std::make_shared<Peer>();
    peer->send_results.assign(row.sends.begin(), row.sends.end());
    peer->lose = row.lose;
    std::vector<ReplyReceiver> answers;
    std::vector<MspCommand> batch;
    for (std::size_t i = 0; i < row.commands.size(); ++i) {
      answers.push_back(placeholder());
      const auto code = static_cast<std::uint16_t>((row.commands[i] == 'S' ? 200 : 111) + i);
      batch.push_back(row.commands[i] == 'S' ? set(code, {1}, answers.back())
                                             : get(code, {}, answers.back()));
    }
    run_worker(std::move(batch), peer);
    EXPECT_EQ(peer->ops(), row.wire);
    std::vector<std::string> got;
    for (auto& a : answers) got.push_back(heard(a));
    EXPECT_EQ(got, row.heard);
  }
}

// A SET the flight controller refuses (an error reply of its id before the reply that confirms
// it) fails with its refusal: never OK, never the unconfirmed text. Of two SETs of one id, which
// it refused cannot be told: each may have acted. The next pass's SET is OK.
TEST(DaemonWorker, ASetTheFlightControllerRefusesFailsWithItsRefusal) {
  const std::string refusal = std::string(kRefusedText) + ": code=11";
  struct Row {
    const char* what;
    std::vector<std::uint16_t> sets;  // one pass's, in order
    std::set<int> refuse;             // by number among the link's commands
    std::vector<std::string> heard;
  };
  const Row rows[] = {
      {"refused alone", {11}, {1}, {refusal}},
      {"refused beside one taken", {211, 11, 47}, {2}, {"ok", refusal, "ok"}},
      {"two of its id", {11, 11}, {2}, {"unconfirmed", "unconfirmed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto peer = std::make_shared<Peer>();
    peer->refuse = row.refuse;
    std::vector<ReplyReceiver> answers;
    std::vector<MspCommand> pass;
    for (std::uint16_t code : row.sets) {
      answers.push_back(placeholder());
      pass.push_back(set(code, {1}, answers.back()));
    }
    RunningWorker worker(peer, std::move(pass));
    std::vector<std::string> got;
    for (auto& answer : answers) {
      auto one = answer.recv_for(20s);
      got.push_back(!one.ok() ? "none"
                    : one->success ? "ok"
                    : one->maybe_applied ? "unconfirmed"
                                         : one->error.value_or(""));
    }
    EXPECT_EQ(got, row.heard);
    ReplyReceiver next = placeholder();
    ASSERT_EQ(worker.sender.send(set(11, {2}, next)).status, util::SendStatus::Sent);
    auto answered = next.recv_for(20s);
    ASSERT_TRUE(answered.ok());
    EXPECT_TRUE(answered->success) << answered->error.value_or("");
  }
}

// A read whose id is still owed waits for a marker before it goes out. Claimed only right before
// its bytes do, it is never written after its time to be written, and a caller whose deadline
// comes while the link waits hears by then, from the watch, that it was not written.
TEST(DaemonWorker, AReadWaitingForItsIdIsClaimedOnlyRightBeforeItGoesOut) {
  struct Row {
    Clock::duration markers;   // how long the flight controller takes to answer a marker
    Clock::duration deadline;  // the caller's, after its issue
  };
  std::vector<Row> rows;
  for (auto markers : {900ms, 1500ms, 2000ms}) {
    for (auto deadline : {800ms, 1500ms, 3000ms}) rows.push_back({markers, deadline});
  }
  // How late a thread of this run wakes, the allowance for the times below.
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> late_us{0};
  std::thread probe([&] {
    while (!done) {
      const auto want = Clock::now() + 10ms;
      std::this_thread::sleep_until(want);
      const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - want);
      if (late.count() > late_us) late_us = late.count();
    }
  });
  struct Seen {
    std::string heard;
    Clock::time_point issued, answered;
    std::vector<Clock::time_point> written;  // the read's frames after the first, when written
  };
  std::vector<Seen> seen(rows.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    runs.emplace_back([&, i] {
      auto peer = std::make_shared<Peer>();
      peer->bound = 2500ms;  // a marker's reply is read however late it comes here
      peer->marker_delay = rows[i].markers;
      // The first read's reply comes damaged: its id stays owed until a marker is answered.
      Bytes damaged = reply_v1(111, {1});
      damaged.back() ^= 0xFF;
      peer->replies.push_back(damaged);
      ReplyReceiver first = placeholder();
      std::vector<MspCommand> pass;
      pass.push_back(get(111, {}, first));
      RunningWorker worker(peer, std::move(pass));
      if (!first.recv_for(20s).ok()) return;
      std::promise<std::string> heard;
      MspCommand read = with_deadline(get(111, {}, first), rows[i].deadline);
      read.reply = ReplyTo([&](std::optional<MspResponse> response) {
        seen[i].answered = Clock::now();
        heard.set_value(!response ? "dropped"
                        : response->success ? "ok"
                                            : response->error.value_or(""));
      });
      seen[i].issued = read.issued;
      if (worker.sender.send(std::move(read)).status != util::SendStatus::Sent) return;
      auto told = heard.get_future();
      if (told.wait_for(20s) != std::future_status::ready) return;
      seen[i].heard = told.get();
      worker.finish();
      int reads = 0;
      for (const auto& w : peer->seen()) {
        if (w.op == 'R' && ++reads > 1) seen[i].written.push_back(w.at);
      }
    });
  }
  for (auto& run : runs) run.join();
  done = true;
  probe.join();
  const auto allowance = 2 * std::chrono::microseconds(late_us.load()) + 20ms;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "markers answered after " << rows[i].markers / 1ms
                                      << " ms, deadline " << rows[i].deadline / 1ms << " ms");
    const Seen& s = seen[i];
    const auto deadline = s.issued + rows[i].deadline;
    const auto write_by = std::min(s.issued + kWriteWithin, deadline - kAnswerMargin);
    EXPECT_NE(s.heard, "") << "not answered";
    EXPECT_LE(s.answered, deadline + allowance)
        << "answered " << (s.answered - deadline) / 1ms << " ms after its deadline";
    EXPECT_LE(s.written.size(), 1u);
    for (auto at : s.written) {
      EXPECT_LE(at, write_by + allowance)
          << "written " << (at - write_by) / 1ms << " ms after its time to be written";
    }
    // Written in time: its own answer; else that it was not written.
    if (s.written.empty()) {
      EXPECT_TRUE(s.heard.starts_with("Transport error: команда не отправлена за")) << s.heard;
    } else {
      EXPECT_EQ(s.heard, "ok");
    }
  }
}

// Each caller is answered by its own deadline: one whose deadline comes while the pass's
// confirmation is still on its way is told that its SET may act (it was written), and the
// confirmation goes on for the callers who can wait, who hear OK.
TEST(DaemonWorker, EachCallerIsAnsweredByItsOwnDeadline) {
  struct Row {
    const char* what;
    Clock::duration confirmation;  // how long the flight controller takes to answer it
    Clock::duration brief;         // the deadline of one caller; the other's is 10 s
  } rows[] = {
      {"the confirmation comes after the brief caller's deadline", 1500ms, 1s},
      {"a brief and a 10 s SET, markers answered in 250 ms", 250ms, kAnswerMargin + 200ms},
  };
  for (const Row& row : rows) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(::testing::Message() << row.what << ", run " << run);
      auto peer = std::make_shared<Peer>();
      peer->slow_from = 2;  // the marker before the SETs is answered at once
      peer->delay = row.confirmation;
      peer->bound = 5s;  // within the marker's own bound
      ReplyReceiver brief = placeholder(), patient = placeholder();
      MspCommand brief_set = with_deadline(set(200, {1}, brief), row.brief);
      const auto brief_by = *brief_set.answer_by;
      auto answered_at = std::make_shared<std::atomic<Clock::rep>>(0);
      brief_set.reply = ReplyTo([inner = std::move(brief_set.reply),
                                 answered_at](std::optional<MspResponse> response) mutable {
        answered_at->store(Clock::now().time_since_epoch().count());
        if (response) {
          inner.deliver(std::move(*response));
        } else {
          inner.drop();
        }
      });
      std::vector<MspCommand> pass;
      pass.push_back(std::move(brief_set));
      pass.push_back(with_deadline(set(201, {2}, patient), 10s));
      run_worker(std::move(pass), peer);
      EXPECT_EQ(heard(patient), "ok");
      // Answered before its deadline: unconfirmed, never written on a machine too slow to write
      // it in time, or OK when the confirmation came first (a watch that woke late on a busy
      // machine); never dropped, never only that time ran out, never after it.
      const auto told = heard(brief);
      const bool not_written = told.starts_with("Transport error: команда не отправлена за");
      EXPECT_TRUE(told == "unconfirmed" || told == "ok" || not_written) << told;
      EXPECT_LT(answered_at->load(), brief_by.time_since_epoch().count()) << told;
      EXPECT_EQ(peer->ops(), not_written ? "MSM" : "MSSM");
    }
  }
}

// A caller whose deadline comes before its command could be written, the flight controller
// stopped (its marker never answered), hears from the link that the command was not written,
// before its deadline: never only that time ran out. The command is never written.
TEST(DaemonWorker, ACommandNotWrittenByItsCallersDeadlineIsAnsweredSo) {
  auto peer = std::make_shared<Peer>();
  peer->hold = true;  // stopped: the marker before the first SET waits until the test ends
  std::vector<ReplyReceiver> answers;
  std::vector<MspCommand> pass;
  // Each deadline, and how long its command may wait to be written: until the caller is told,
  // at most the 2.5 s bound.
  auto not_written_within = [](Clock::duration within) {
    return "Transport error: команда не отправлена за " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(within).count()) + " мс";
  };
  const std::pair<Clock::duration, std::string> rows[] = {
      {kAnswerMargin + 200ms, not_written_within(200ms)},
      {1s, not_written_within(1s - kAnswerMargin)},
      {2s, not_written_within(2s - kAnswerMargin)},
      {10s, not_written_within(kWriteWithin)},
  };
  for (const auto& row : rows) {
    answers.push_back(placeholder());
    pass.push_back(with_deadline(set(200, {1}, answers.back()), row.first));
  }
  answers.push_back(placeholder());
  pass.push_back(with_deadline(get(300, {}, answers.back()), 1s));
  RunningWorker worker(peer, std::move(pass));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    auto got = answers[i].recv_for(20s);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->maybe_applied);
    EXPECT_EQ(got->error, rows[i].second);
  }
  worker.finish();
  EXPECT_EQ(peer->ops(), "M");  // the marker before the first SET, never answered
  EXPECT_EQ(heard(answers.back()), not_written_within(1s - kAnswerMargin));
}

// The watch answers a command whose time to be written runs out while the link is busy with
// another, and the daemon then never writes it; nor a SET whose caller went meanwhile.
TEST(DaemonWorker, TheWatchAnswersAnOverdueCommandWhileTheLinkIsBusy) {
  auto peer = std::make_shared<Peer>();
  peer->hold_writes = true;
  RunningWorker worker(peer);
  ReplyReceiver busy = placeholder(), late_set = placeholder(), late_get = placeholder(),
                gone_set = placeholder();
  ASSERT_EQ(worker.sender.send(set(200, {1}, busy)).status, util::SendStatus::Sent);
  ASSERT_TRUE(peer->wait_writes(1));  // the link is busy with the first SET from here on
  // Issued long ago: due in a moment.
  const auto nearly_due = Clock::now() - 2400ms;
  auto overdue_soon = [&](MspCommand command) {
    command.issued = nearly_due;
    return command;
  };
  std::stop_source caller;
  MspCommand leaving = set(202, {3}, gone_set);
  leaving.caller_gone = caller.get_token();
  ASSERT_EQ(worker.sender.send(overdue_soon(set(201, {2}, late_set))).status, util::SendStatus::Sent);
  ASSERT_EQ(worker.sender.send(overdue_soon(get(301, {}, late_get))).status, util::SendStatus::Sent);
  ASSERT_EQ(worker.sender.send(std::move(leaving)).status, util::SendStatus::Sent);

  for (auto* r : {&late_set, &late_get}) {
    auto got = r->recv_for(5s);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->success);
    EXPECT_FALSE(got->maybe_applied);
    EXPECT_EQ(got->error, "Transport error: команда не отправлена за 2500 мс");
  }
  EXPECT_EQ(peer->ops(), "MS");  // still busy with the first SET
  caller.request_stop();
  worker.finish();

  EXPECT_EQ(peer->ops(), "MSM");  // neither late command, nor the one whose caller went
  EXPECT_EQ(heard(busy), "ok");
  EXPECT_EQ(heard(gone_set), "dropped");
}

// A stall fails the commands that had waited through the failed wait, at once, and only those:
// one that came during the wait, and those that come while they are being failed, are served,
// as the flight controller may answer again.
TEST(DaemonWorker, AStallFailsOnlyTheCommandsWaitingWhenItWasSeen) {
  auto peer = std::make_shared<Peer>();
  peer->hold = true;
  peer->lose = {1};  // the marker before the first SET: the stall
  RunningWorker worker(peer);
  ReplyReceiver stalled = placeholder();
  ASSERT_EQ(worker.sender.send(set(200, {1}, stalled)).status, util::SendStatus::Sent);
  ASSERT_TRUE(peer->wait_requests(1));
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
    ReplyTo reply([slot = reply_into(std::move(slot)), more = worker.sender, &again, i](
                      std::optional<MspResponse> response) mutable {
      EXPECT_EQ(more.send(get(static_cast<std::uint16_t>(400 + i), {}, again[i])).status,
                util::SendStatus::Sent);
      more.reset();
      if (response) {
        slot.deliver(std::move(*response));
      } else {
        slot.drop();
      }
    });
    MspCommand command{static_cast<std::uint16_t>(300 + i), {}, false, std::move(reply)};
    command.issued -= 1s;  // before the wait began
    ASSERT_EQ(worker.sender.send(std::move(command)).status, util::SendStatus::Sent);
  }
  ReplyReceiver during = placeholder();
  ASSERT_EQ(worker.sender.send(get(500, {}, during)).status, util::SendStatus::Sent);
  peer->release();
  const std::string stall_text = "Transport error: Нет ответа на маркер (code=1)";
  for (std::size_t i = 0; i < kWaiting; ++i) {
    SCOPED_TRACE(i);
    auto failed = waiting[i].recv_for(20s);  // its caller has asked again by then
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed->error, stall_text);
    auto served = again[i].recv_for(20s);
    ASSERT_TRUE(served.ok());
    EXPECT_TRUE(served->success);
  }
  auto served = during.recv_for(20s);
  ASSERT_TRUE(served.ok());
  EXPECT_TRUE(served->success);
  worker.finish();
  EXPECT_EQ(heard(stalled), stall_text);
  // The stalled marker, the read that came during it, then each asked again.
  EXPECT_EQ(peer->seen().size(), 2 + kWaiting);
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

TEST(DaemonWorker, CallersSlowToTakeTheirAnswerDoNotHoldUpTheNextExchange) {
  auto peer = std::make_shared<Peer>();
  CallerLog heard;
  std::atomic<int> saw_next_exchange{0};
  std::vector<MspCommand> batch;
  // Eight waiters of one read, each taking its answer only once the link has moved on.
  for (int i = 0; i < 8; ++i) {
    batch.push_back(MspCommand{111, {}, false, heard.reply_to("111", [&] {
                                 if (peer->wait_requests(2)) ++saw_next_exchange;
                               })});
  }
  batch.push_back(MspCommand{112, {}, false, heard.reply_to("112")});
  run_worker(std::move(batch), peer);

  EXPECT_EQ(saw_next_exchange.load(), 8);
  std::vector<std::string> expected(8, "111 ok");
  expected.push_back("112 ok");
  EXPECT_EQ(heard.all(), expected);  // every answer once, in the order of the exchanges
}

TEST(DaemonWorker, CallersCutShortByAStopHearAfterTheAnswersBeforeThem) {
  auto peer = std::make_shared<Peer>();
  std::stop_source stop;
  peer->hold = true;
  peer->pass_hold = 1;  // the exchange of 111 goes through; that of 112 waits
  peer->replies.push_back(reply_v1(111, {}));
  peer->replies.push_back(IoResult<Bytes>(IoError(IoErrorKind::Interrupted, "interrupted")));
  CallerLog heard;
  std::vector<MspCommand> first;
  // The answer to 111 is being delivered while the exchange of 112 runs; it stops the daemon
  // and lets that exchange end as a stop ends it.
  first.push_back(MspCommand{111, {}, false, heard.reply_to("111", [&] {
                               EXPECT_TRUE(peer->wait_requests(2));
                               stop.request_stop();
                               peer->release();
                             })});
  first.push_back(MspCommand{112, {}, false, heard.reply_to("112")});
  first.push_back(MspCommand{113, {}, false, heard.reply_to("113")});
  run_worker(std::move(first), peer, stop.get_token());
  EXPECT_EQ(heard.all(), (std::vector<std::string>{"111 ok", "112 dropped", "113 dropped"}));
  EXPECT_EQ(peer->ops(), "RR");
}

// The daemon's link: the peer's, logged as the TCP link to 127.0.0.1:5760.
TransmitterFactory peer_link(std::shared_ptr<Peer> peer) {
  return transmitter_factory(TransportConfig::Tcp{"127.0.0.1:5760"},
                             [peer](std::stop_token) -> IoResult<std::unique_ptr<Transmitter>> {
                               return std::make_unique<PeerLink>(peer);
                             });
}

// Joins on another thread so that a daemon that fails to end shows as a failed check.
bool joins(MspDaemonHandle& handle) {
  auto done = std::async(std::launch::async, [&] { return handle.join(); });
  if (done.wait_for(10s) != std::future_status::ready) return false;
  return done.get().ok();
}

TEST(DaemonHandle, ServesThroughTheQueueAndStopsWhenIdle) {
  auto peer = std::make_shared<Peer>();
  LogCapture log;
  auto handle = MspDaemonHandle::start(peer_link(peer));
  ASSERT_TRUE(handle.ok());
  EXPECT_TRUE(log.contains("Worker thread spawned, creating transmitter..."));
  EXPECT_TRUE(log.contains("TCP: 127.0.0.1:5760"));

  auto sender = handle->get_command_sender();
  ReplyReceiver r = placeholder();
  ASSERT_EQ(sender.send(get(111, {5}, r)).status, util::SendStatus::Sent);
  auto got = r.recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->data, Bytes{5});

  // The queue is idle and senders remain (the handle's and this one): stop must still end it.
  handle->stop();
  EXPECT_TRUE(joins(*handle));
  EXPECT_TRUE(peer->destroyed);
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
    auto peer = std::make_shared<Peer>();
    peer->hold = true;
    if (c.reply) peer->replies.push_back(*c.reply);
    LogCapture log;
    auto handle = MspDaemonHandle::start(peer_link(peer));
    ASSERT_TRUE(handle.ok());
    auto sender = handle->get_command_sender();
    ReplyReceiver busy = placeholder(), queued_a = placeholder(), queued_b = placeholder();
    ASSERT_EQ(sender.send(get(111, {}, busy)).status, util::SendStatus::Sent);
    peer->wait_requests(1);  // the worker is inside the first exchange
    ASSERT_EQ(sender.send(get(112, {}, queued_a)).status, util::SendStatus::Sent);
    ASSERT_EQ(sender.send(get(113, {}, queued_b)).status, util::SendStatus::Sent);
    handle->stop();
    peer->release();

    EXPECT_EQ(busy.recv().ok(), c.under_way_answered);
    EXPECT_EQ(queued_a.recv().status, util::RecvStatus::Closed);
    EXPECT_EQ(queued_b.recv().status, util::RecvStatus::Closed);
    EXPECT_TRUE(joins(*handle));
    EXPECT_EQ(peer->ops(), "R");
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
  }
}

TEST(DaemonHandle, FullQueueRefusesUntilTheWorkerTakesABatch) {
  auto peer = std::make_shared<Peer>();
  peer->hold = true;
  auto handle = MspDaemonHandle::start(peer_link(peer));
  ASSERT_TRUE(handle.ok());
  auto sender = handle->get_command_sender();
  std::vector<ReplyReceiver> answers;
  answers.push_back(placeholder());
  ASSERT_EQ(sender.send(get(111, {}, answers.back())).status, util::SendStatus::Sent);
  ASSERT_TRUE(peer->wait_requests(1));
  // Commands go straight to the daemon's queue, which holds this many.
  for (std::size_t i = 0; i < kCommandQueueCapacity; ++i) {
    answers.push_back(placeholder());
    ASSERT_EQ(sender.send_until(get(112, {}, answers.back()), std::chrono::steady_clock::now() + 10s)
                  .status,
              util::SendStatus::Sent)
        << i;
  }
  ReplyReceiver extra = placeholder();
  EXPECT_EQ(sender.try_send(get(112, {}, extra)).status, util::SendStatus::Full);

  auto blocked = std::async(std::launch::async, [&sender, &extra] {
    return sender.send(get(113, {}, extra)).status;
  });
  peer->release();
  EXPECT_EQ(blocked.get(), util::SendStatus::Sent);
  for (auto& a : answers) EXPECT_TRUE(a.recv().ok());
  EXPECT_TRUE(extra.recv().ok());
  // 111, then one exchange for the 112s, then 113 (it may share their batch or not).
  EXPECT_LE(peer->seen().size(), 3u);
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
  auto peer = std::make_shared<Peer>();
  std::optional<CommandSender> sender;
  {
    auto handle = MspDaemonHandle::start(peer_link(peer));
    ASSERT_TRUE(handle.ok());
    sender = handle->get_command_sender();  // a sender outliving the handle keeps nothing alive
  }
  EXPECT_TRUE(peer->destroyed);
  ReplyReceiver r = placeholder();
  EXPECT_EQ(sender->send(get(101, {}, r)).status, util::SendStatus::Disconnected);
  EXPECT_EQ(r.try_recv().status, util::RecvStatus::Closed);
}

TEST(DaemonHandle, JoinWithoutStopEndsOnceTheOtherSendersAreGone) {
  auto peer = std::make_shared<Peer>();
  auto handle = MspDaemonHandle::start(peer_link(peer));
  ASSERT_TRUE(handle.ok());
  std::optional<CommandSender> sender = handle->get_command_sender();
  auto joined = std::async(std::launch::async, [&] { return handle->join(); });
  ReplyReceiver r = placeholder();
  ASSERT_EQ(sender->send(get(101, {}, r)).status, util::SendStatus::Sent);
  EXPECT_TRUE(r.recv().ok());  // still serving while a sender remains
  sender.reset();
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(joined.get().ok());
  EXPECT_TRUE(peer->destroyed);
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
  auto peer = std::make_shared<Peer>();
  peer->hold = true;
  auto handle = MspDaemonHandle::start(peer_link(peer));
  ASSERT_TRUE(handle.ok());
  auto sender = handle->get_command_sender();
  ASSERT_EQ(sender.send(MspCommand{108, {4}, false, ReplyTo(callback)}).status, util::SendStatus::Sent);
  peer->wait_requests(1);
  // Behind the exchange under way: a SET that carries a callback, and a GET the stop drops.
  ASSERT_EQ(sender.send(MspCommand{11, {}, true, ReplyTo(callback)}).status, util::SendStatus::Sent);
  ASSERT_EQ(sender.send(MspCommand{101, {}, false, ReplyTo(callback)}).status, util::SendStatus::Sent);
  {
    ReplyTo unsent(callback);  // destroyed undelivered
    ReplyTo replaced(callback);
    replaced = ReplyTo(callback);  // the replaced one reports its drop
  }
  handle->stop();
  peer->release();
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
  auto channel = make_command_channel(kCommandQueueCapacity);
  for (auto& c : commands) {
    ASSERT_EQ(channel.sender.try_send(std::move(c)).status, util::SendStatus::Sent);
  }
  channel.sender.reset();
  MspDaemonWorker worker(std::move(channel.receiver), channel.watch, std::move(link).value());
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
