/*
 * Tests the daemon at two levels against a scripted link. Worker tests queue a whole batch, close
 * the queue and call the worker's loop on the test thread, so every outcome is settled when the
 * loop returns. Handle tests start the real daemon thread and use the script's mutex and condition
 * variable to pin it at a known point, such as inside an exchange. The script is shared between
 * test and link: the test fills in answers beforehand and afterwards reads which frames went out
 * and in what order. The last daemon test swaps the scripted link for a real TCP connection to a
 * simulator process.
 */
#include "msp/daemon.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

#include "msp/testing/log_capture.hpp"
#include "msp/testing/sim_process.hpp"

namespace vek::msp {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// A reply frame from the flight controller ('>' direction, or '!').
Bytes reply_v1(std::uint8_t code, const Bytes& payload, char direction = '>') {
  // The layout is five header bytes, the payload and one checksum byte, hence the reserve of
  // payload size plus 6. The length is a single byte, so this helper suits payloads of at most 255
  // bytes.
  Bytes frame;
  frame.reserve(payload.size() + 6);
  for (std::uint8_t b : {std::uint8_t{'$'}, std::uint8_t{'M'}, static_cast<std::uint8_t>(direction),
                         static_cast<std::uint8_t>(payload.size()), code}) {
    frame.push_back(b);
  }
  for (std::uint8_t b : payload) frame.push_back(b);
  std::uint8_t checksum = 0;
  // The XOR starts at index 3, so it covers length, id and payload but not the two magic bytes or
  // the direction. For id 108 with payload {0x01} it is 1 ^ 108 ^ 1 = 108. A '!' frame therefore
  // has the same checksum as a '>' frame with the same content.
  for (std::size_t i = 3; i < frame.size(); ++i) checksum ^= frame[i];
  frame.push_back(checksum);
  return frame;
}

// What a scripted transmitter saw and what it answers; shared with the test because the
// transmitter itself moves into the daemon.
struct Script {
  struct Wire {
    char op;  // 'S' send, 'R' request
    Bytes frame;
  };

  // Guards the fields below once a daemon thread is running. Tests fill in replies, results and
  // the hold flag before they start the worker, which is why those writes take no lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Wire> wire;
  std::deque<IoResult<Bytes>> replies;  // taken in order; when empty, an echo of the request
  // Taken in order by the sends that reach the link; when empty, a send succeeds.
  std::deque<IoStatus> send_results;
  bool hold = false;  // requests wait while set
  // Counted on entry, before the hold, so a test can tell that the worker is stuck inside a
  // request.
  int requests_entered = 0;
  bool destroyed = false;

  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // Returns once the n-th request has been entered, which may be long before that request is
  // answered.
  void wait_requests(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return requests_entered >= n; });
  }
  // The only way to see the daemon thread finish with its link when the test has no handle left to
  // join.
  void wait_destroyed() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return destroyed; });
  }
  // Returns a copy, so the test can inspect the frames without holding the mutex.
  std::vector<Wire> seen() {
    std::lock_guard lock(mutex);
    return wire;
  }
};

class FakeTransmitter final : public Transmitter {
 public:
  explicit FakeTransmitter(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // The lock is released at the end of the body, before the member pointer is dropped, so the
  // mutex still exists when it is unlocked even if this link holds the last reference to the
  // script.
  ~FakeTransmitter() override {
    std::lock_guard lock(script_->mutex);
    script_->destroyed = true;
    script_->changed.notify_all();
  }

  IoResult<Bytes> request(ByteView frame) override {
    std::unique_lock lock(script_->mutex);
    // The frame is copied because the view belongs to the caller. It is recorded before the hold
    // and before the answer is chosen, so requests that fail or are cut short still count as seen.
    script_->wire.push_back({'R', Bytes(frame.begin(), frame.end())});
    ++script_->requests_entered;
    script_->changed.notify_all();
    // Waiting releases the mutex, which lets the test call release() or seen() while the worker is
    // held here.
    script_->changed.wait(lock, [&] { return !script_->hold; });
    if (!script_->replies.empty()) {
      auto reply = std::move(script_->replies.front());
      script_->replies.pop_front();
      return reply;
    }
    // Echo: the requested V1 id with the request payload as reply payload.
    return reply_v1(frame[4], Bytes(frame.begin() + 5, frame.end() - 1));
  }

  IoStatus send(ByteView frame) override {
    std::lock_guard lock(script_->mutex);
    // Recorded ahead of the scripted result, so a send that fails still appears on the wire list.
    script_->wire.push_back({'S', Bytes(frame.begin(), frame.end())});
    if (script_->send_results.empty()) return {};
    auto result = std::move(script_->send_results.front());
    script_->send_results.pop_front();
    return result;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Builds a GET and hands its receiving end out through the reference, replacing whatever receiver
// the caller had there. The slot travels inside the command, so dropping the command closes the
// receiver.
MspCommand get(std::uint16_t code, Bytes payload, ReplyReceiver& answer) {
  auto [slot, receiver] = util::make_oneshot<MspResponse>();
  answer = std::move(receiver);
  return MspCommand{code, std::move(payload), false, std::move(slot)};
}

MspCommand set(std::uint16_t code, Bytes payload) {
  return MspCommand{code, std::move(payload), true, std::nullopt};
}

// Gives a receiver variable a value until get() overwrites it. Its sending end is destroyed at
// once, so no answer can arrive on it.
ReplyReceiver placeholder() { return util::make_oneshot<MspResponse>().second; }

// Runs a worker over commands that are all queued before it wakes, then a closed queue.
void run_worker(std::vector<MspCommand> commands, std::shared_ptr<Script> script) {
  auto [tx, rx] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  // Nothing drains the queue yet, so a batch must fit its capacity; try_send reports a full queue
  // where a blocking send would hang the test.
  for (auto& c : commands) ASSERT_EQ(tx.try_send(std::move(c)), util::SendStatus::Sent);
  // Dropping the only sender closes the queue. Without this the loop would serve the batch and
  // then wait for more commands forever.
  tx.reset();
  MspDaemonWorker worker(std::move(rx), std::make_unique<FakeTransmitter>(script),
                         std::make_shared<std::atomic<bool>>(true));
  worker.run();
}

// Six commands become four frames: both SETs in arrival order, then one request for 108 and one
// for 101. Id 108 goes before 101 because its first command arrived first, although two more GETs
// for it came later.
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
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[0].op, 'S');
  // A SET goes out as a V2 frame: flag, id low byte first (200, 0), length low byte first (2, 0),
  // then the payload. The last byte is taken from the frame itself, so the comparison covers
  // everything except the checksum.
  EXPECT_EQ(wire[0].frame, (Bytes{'$', 'X', '<', 1, 200, 0, 2, 0, 0xE8, 0x03, wire[0].frame.back()}));
  EXPECT_EQ(wire[1].op, 'S');
  EXPECT_EQ(wire[1].frame[4], 11);
  EXPECT_EQ(wire[1].frame[3], 1);  // flag 1: no reply wanted
  EXPECT_EQ(wire[2].op, 'R');
  // GETs use V1 here, which is what the echo in the scripted link relies on. The payload is that
  // of the first 108 in the batch.
  EXPECT_EQ(wire[2].frame, reply_v1(108, {0x01}, '<'));
  EXPECT_EQ(wire[3].op, 'R');
  EXPECT_EQ(wire[3].frame, reply_v1(101, {}, '<'));

  // All three waiters get {0x01}, the echo of the first command's payload, and not the {0x02} or
  // {0x03} that two of them passed. Callers of one id therefore share an answer whatever payload
  // they queued.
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

// Each case queues two GETs for the same id, so it also shows that a failure is delivered to every
// waiter of the group, with empty data and the requested id.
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
  // The header announces 9 payload bytes but only 2 follow, so no frame completes. The text
  // reports the 7 bytes received in total.
  cases.push_back({"no frame", 108, {}, IoResult<Bytes>(Bytes{'$', 'M', '>', 9, 108, 1, 2}),
                   "Не удалось декодировать ответ: code=108, 7 bytes", ""});
  auto bad = reply_v1(108, {1, 2});
  // Flipping every bit of the checksum guarantees a mismatch while length and id stay intact.
  bad.back() ^= 0xFF;
  cases.push_back({"checksum", 108, {}, IoResult<Bytes>(bad), "CRC/packet ошибка: code=108", ""});
  // A valid checksum with the '!' direction is reported with the same text as a damaged frame, so
  // callers cannot tell the two apart.
  cases.push_back({"error reply", 108, {}, IoResult<Bytes>(reply_v1(108, {}, '!')),
                   "CRC/packet ошибка: code=108", ""});
  // 65536 bytes is one more than a 16-bit length can express, so encoding fails and the link is
  // not touched.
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
    // Two waiters cost one exchange, or none when encoding already failed.
    EXPECT_EQ(script->seen().size(), c.reply ? 1u : 0u);
    for (auto* r : {&first, &second}) {
      auto got = r->try_recv();
      ASSERT_TRUE(got.ok());
      EXPECT_FALSE(got->success);
      EXPECT_EQ(got->code, c.code);
      EXPECT_TRUE(got->data.empty());
      EXPECT_EQ(got->error, c.answer);
    }
    if (!c.log_line.empty()) EXPECT_TRUE(log.contains(c.log_line)) << log.text();
  }
}

TEST(DaemonWorker, OtherIdIsDeliveredWithAWarningAndOnlyTheFirstFrameCounts) {
  auto script = std::make_shared<Script>();
  // One reply holds two complete frames, the second of which matches the request. The first is
  // still the one delivered, as a success carrying its own id 109, so a caller that cares must
  // compare the returned code with the one it asked for.
  Bytes two = reply_v1(109, {7, 7});
  auto second = reply_v1(108, {8});
  two.insert(two.end(), second.begin(), second.end());
  script->replies.push_back(two);
  ReplyReceiver r = placeholder();
  std::vector<MspCommand> batch;
  batch.push_back(get(108, {}, r));
  LogCapture log;
  run_worker(std::move(batch), script);
  auto got = r.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->success);
  EXPECT_EQ(got->code, 109);
  EXPECT_EQ(got->data, (Bytes{7, 7}));
  EXPECT_TRUE(log.contains("WARN     Code mismatch: запросили 108 получили 109")) << log.text();
}

TEST(DaemonWorker, SetFailuresAreLoggedAndLaterCommandsStillServed) {
  auto script = std::make_shared<Script>();
  // Consumed by SET 11: SET 200 comes first in the batch but fails in encoding and does not reach
  // the link. SET 68 then finds the list empty and succeeds.
  script->send_results.push_back(IoError::os(EPIPE));
  ReplyReceiver r = placeholder();
  auto [slot, slot_receiver] = util::make_oneshot<MspResponse>();
  std::vector<MspCommand> batch;
  batch.push_back(set(200, Bytes(65536, 0)));
  batch.push_back(set(11, {'A'}));
  batch.push_back(MspCommand{68, {}, true, std::move(slot)});  // a slot on a SET is closed
  batch.push_back(get(101, {}, r));
  LogCapture log;
  run_worker(std::move(batch), script);

  auto wire = script->seen();
  ASSERT_EQ(wire.size(), 3u);  // the oversized SET never reaches the link
  // In these V2 frames index 4 is the low byte of the id, enough to tell ids below 256 apart. SET
  // 11 is listed although its send failed.
  EXPECT_EQ(wire[0].frame[4], 11);
  EXPECT_EQ(wire[1].frame[4], 68);
  EXPECT_EQ(wire[2].op, 'R');
  EXPECT_TRUE(log.contains(
      "Ошибка кодирования SET 200: out of range integral type conversion attempted"));
  EXPECT_TRUE(log.contains("Ошибка отправки SET 11: Broken pipe (os error 32)"));
  // The slot closes without a value even though the send succeeded, so a SET caller learns nothing
  // about the outcome this way.
  EXPECT_EQ(slot_receiver.try_recv().status, util::RecvStatus::Closed);
  EXPECT_TRUE(r.try_recv().ok());
}

TEST(DaemonWorker, ClearedRunningFlagDropsTheCommandUnanswered) {
  auto script = std::make_shared<Script>();
  auto [tx, rx] = util::make_channel<MspCommand>(kCommandQueueCapacity);
  ReplyReceiver r = placeholder();
  ASSERT_EQ(tx.send(get(101, {}, r)), util::SendStatus::Sent);
  // The default stop token never reports a stop, so the cleared flag alone must end the loop. The
  // sender stays alive as well, which rules out a closed queue as the reason.
  auto running = std::make_shared<std::atomic<bool>>(false);
  LogCapture log;
  {
    MspDaemonWorker worker(std::move(rx), std::make_unique<FakeTransmitter>(script), running);
    worker.run();
  }
  // The block above has destroyed the worker and with it the receiving end, which is why the
  // waiter sees Closed and the later send sees Disconnected.
  EXPECT_TRUE(script->seen().empty());
  EXPECT_EQ(r.try_recv().status, util::RecvStatus::Closed);
  EXPECT_TRUE(log.contains("MSP Daemon остановлен"));
  EXPECT_FALSE(log.contains("Канал команд закрыт"));
  EXPECT_EQ(tx.send(set(11, {})), util::SendStatus::Disconnected);
}

DaemonOptions fake_link(std::shared_ptr<Script> script) {
  DaemonOptions options;
  // The lambda holds its own reference to the script, so a daemon thread that outlives the test's
  // scope still has a valid one.
  options.make_transmitter = [script](const TransportConfig&, std::stop_token)
      -> IoResult<std::unique_ptr<Transmitter>> { return std::make_unique<FakeTransmitter>(script); };
  return options;
}

// Joins on another thread so that a daemon that fails to end shows as a failed check.
bool joins(MspDaemonHandle& handle) {
  auto done = std::async(std::launch::async, [&] { return handle.join(); });
  if (done.wait_for(10s) != std::future_status::ready) return false;
  // A daemon that ended in time but through a fault counts as a failure too, because join()
  // returns the fault as an error.
  return done.get().ok();
}

TEST(DaemonHandle, ServesThroughTheQueueAndStopsWhenIdle) {
  auto script = std::make_shared<Script>();
  LogCapture log;
  auto handle = MspDaemonHandle::start(TransportConfig::Tcp{"127.0.0.1:5760"}, fake_link(script));
  ASSERT_TRUE(handle.ok());
  EXPECT_TRUE(log.contains("Worker thread spawned, creating transmitter..."));
  EXPECT_TRUE(log.contains("TCP: 127.0.0.1:5760"));

  auto sender = handle->get_command_sender();
  ReplyReceiver r = placeholder();
  ASSERT_EQ(sender.send(get(108, {5}, r)), util::SendStatus::Sent);
  // The answer comes from another thread, so this waits, unlike the try_recv of the worker tests.
  auto got = r.recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->data, Bytes{5});

  // The queue is idle and senders remain (the handle's and this one): stop must still end it.
  handle->stop();
  EXPECT_TRUE(joins(*handle));
  // Read without the mutex: join() has returned, so the daemon thread's writes are visible here.
  EXPECT_TRUE(script->destroyed);
  EXPECT_EQ(sender.send(set(11, {})), util::SendStatus::Disconnected);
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
    // Set before the daemon starts, so the first request is certain to be held.
    script->hold = true;
    if (c.reply) script->replies.push_back(*c.reply);
    LogCapture log;
    auto handle = MspDaemonHandle::start(TransportConfig::Tcp{"127.0.0.1:5760"}, fake_link(script));
    ASSERT_TRUE(handle.ok());
    auto sender = handle->get_command_sender();
    ReplyReceiver busy = placeholder(), queued_a = placeholder(), queued_b = placeholder();
    ASSERT_EQ(sender.send(get(1, {}, busy)), util::SendStatus::Sent);
    // Without this wait the three GETs could land in one batch, and which of them the stop cuts
    // off would depend on timing.
    script->wait_requests(1);  // the worker is inside the first exchange
    ASSERT_EQ(sender.send(get(101, {}, queued_a)), util::SendStatus::Sent);
    ASSERT_EQ(sender.send(get(102, {}, queued_b)), util::SendStatus::Sent);
    // The stop must precede the release. In the other order the worker could finish the exchange
    // and start on 101 before the flag is cleared.
    handle->stop();
    script->release();

    EXPECT_EQ(busy.recv().ok(), c.under_way_answered);
    EXPECT_EQ(queued_a.recv().status, util::RecvStatus::Closed);
    EXPECT_EQ(queued_b.recv().status, util::RecvStatus::Closed);
    EXPECT_TRUE(joins(*handle));
    // Only the request for id 1 reached the link; 101 and 102 were dropped before any exchange.
    EXPECT_EQ(script->seen().size(), 1u);
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
  }
}

TEST(DaemonHandle, FullQueueRefusesUntilTheWorkerTakesABatch) {
  auto script = std::make_shared<Script>();
  script->hold = true;
  auto handle = MspDaemonHandle::start(TransportConfig::Tcp{"127.0.0.1:5760"}, fake_link(script));
  ASSERT_TRUE(handle.ok());
  auto sender = handle->get_command_sender();
  std::vector<ReplyReceiver> answers;
  answers.push_back(placeholder());
  ASSERT_EQ(sender.send(get(1, {}, answers.back())), util::SendStatus::Sent);
  // Once the worker is inside the exchange, command 1 has left the queue and all 100 places are
  // free. The loop below fills exactly those, so the next try_send must report Full.
  script->wait_requests(1);
  for (std::size_t i = 0; i < kCommandQueueCapacity; ++i) {
    answers.push_back(placeholder());
    ASSERT_EQ(sender.try_send(get(101, {}, answers.back())), util::SendStatus::Sent) << i;
  }
  ReplyReceiver extra = placeholder();
  EXPECT_EQ(sender.try_send(get(101, {}, extra)), util::SendStatus::Full);

  // A blocking send waits for room where try_send refuses. The lambda writes the new receiver into
  // extra on its own thread, so the test reads extra only after blocked.get() has returned.
  auto blocked = std::async(std::launch::async, [&sender, &extra] {
    return sender.send(get(102, {}, extra));
  });
  script->release();
  EXPECT_EQ(blocked.get(), util::SendStatus::Sent);
  // The hundred waiters for 101 are all answered from a single exchange.
  for (auto& a : answers) EXPECT_TRUE(a.recv().ok());
  EXPECT_TRUE(extra.recv().ok());
  // 1, then one exchange for the hundred 101s, then 102 (it may share the 101 batch or not).
  EXPECT_LE(script->seen().size(), 3u);
  handle->stop();
  EXPECT_TRUE(joins(*handle));
}

TEST(DaemonHandle, StartReportsTheLinkError) {
  LogCapture log;
  DaemonOptions options;
  options.make_transmitter = [](const TransportConfig&, std::stop_token)
      -> IoResult<std::unique_ptr<Transmitter>> {
    return IoError(IoErrorKind::NotConnected, "нет связи");
  };
  auto tcp = MspDaemonHandle::start(TransportConfig::Tcp{"127.0.0.1:5760"}, options);
  ASSERT_FALSE(tcp.ok());
  EXPECT_EQ(tcp.error().kind(), IoErrorKind::NotConnected);
  EXPECT_EQ(tcp.error().text(), "нет связи");
  // The log line names the kind of link from the configuration, even though a custom factory made
  // the error.
  EXPECT_TRUE(log.contains("Не удалось создать TCP передатчик: нет связи"));

  // Default options, so the real serial transmitter is built and fails to open a device path that
  // does not exist.
  auto serial = MspDaemonHandle::start(TransportConfig::Serial{"/nonexistent/ttyACM9", 115200});
  ASSERT_FALSE(serial.ok());
  EXPECT_EQ(serial.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(serial.error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(log.contains("ERROR    Не удалось создать Serial передатчик: No such file or directory (os error 2)"));

  // A host name is not resolved: the address must be an IP literal with a port, and anything else
  // is an InvalidInput.
  auto bad_address = MspDaemonHandle::start(TransportConfig::Tcp{"fc.local:5760"});
  ASSERT_FALSE(bad_address.ok());
  EXPECT_EQ(bad_address.error().kind(), IoErrorKind::InvalidInput);
}

TEST(DaemonHandle, StartTimesOutAndTheLateThreadEndsOnItsOwn) {
  auto script = std::make_shared<Script>();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  DaemonOptions options;
  options.start_wait = 100ms;
  // Captured by value because the thread is still inside this factory after start() has given up.
  // It stays blocked until the test opens the gate, so the 100 ms wait is certain to expire.
  options.make_transmitter = [script, opened](const TransportConfig&, std::stop_token)
      -> IoResult<std::unique_ptr<Transmitter>> {
    opened.wait();
    return std::make_unique<FakeTransmitter>(script);
  };
  LogCapture log;
  auto handle = MspDaemonHandle::start(TransportConfig::Tcp{"127.0.0.1:5760"}, options);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(handle.error().text(), "Timeout waiting for transmitter initialization");
  // Opened only after the failed start was checked. The late thread then gets its link, finds no
  // sender left and shuts down as it would for any closed queue.
  gate->set_value();
  script->wait_destroyed();  // the worker found its queue closed and released the link
  EXPECT_TRUE(log.contains("Канал команд закрыт, daemon завершается"));
}

TEST(DaemonHandle, ThreadEndingWithoutReportFailsTheStartAtOnce) {
  DaemonOptions options;
  // The exception ends the thread before it can report a link or an error. The start then fails
  // with the same text as an expired wait, so the text alone does not tell the two causes apart.
  options.make_transmitter = [](const TransportConfig&, std::stop_token)
      -> IoResult<std::unique_ptr<Transmitter>> { throw std::runtime_error("boom"); };
  auto handle = MspDaemonHandle::start(TransportConfig::Tcp{"127.0.0.1:5760"}, options);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().text(), "Timeout waiting for transmitter initialization");
}

TEST(DaemonHandle, CallerStopEndsTheStartWait) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  DaemonOptions options;
  options.make_transmitter = [opened](const TransportConfig&, std::stop_token)
      -> IoResult<std::unique_ptr<Transmitter>> {
    opened.wait();
    return IoError(IoErrorKind::Interrupted, "interrupted");
  };
  std::stop_source stop;
  // Requested before the start, while the factory ignores its token and blocks on the gate. The
  // Interrupted error can therefore only come from the start's own wait, not from the factory's
  // return value.
  stop.request_stop();
  auto handle = MspDaemonHandle::start(TransportConfig::Tcp{"127.0.0.1:5760"}, options, stop.get_token());
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().kind(), IoErrorKind::Interrupted);
  // Lets the thread leave the factory; without it the thread would stay blocked there.
  gate->set_value();
}

TEST(DaemonHandle, DroppedHandleLeavesTheThreadToEndWithTheLastSender) {
  auto script = std::make_shared<Script>();
  // Optional so that it can outlive the handle's block and be dropped at a chosen moment further
  // down.
  std::optional<CommandSender> sender;
  {
    auto handle = MspDaemonHandle::start(TransportConfig::Tcp{"127.0.0.1:5760"}, fake_link(script));
    ASSERT_TRUE(handle.ok());
    sender = handle->get_command_sender();
  }
  ReplyReceiver r = placeholder();
  // Destroying the handle is not a stop: the worker goes on serving as long as this sender exists.
  ASSERT_EQ(sender->send(get(101, {}, r)), util::SendStatus::Sent);
  EXPECT_TRUE(r.recv().ok());
  // The last sender goes, the queue closes, and the worker ends and destroys its link.
  sender.reset();
  script->wait_destroyed();
}

TEST(DaemonOverTcp, ReadsTheBoardFromTheSimulator) {
  auto sim = testing::SimProcess::start({"--tcp", "0", "--quiet"});
  ASSERT_TRUE(sim.ok()) << sim.error().text;
  LogCapture log;
  // The address is asked of the running simulator, so the link and the log check above use the
  // same one.
  auto handle = MspDaemonHandle::start(TransportConfig::Tcp{(*sim)->endpoint()});
  ASSERT_TRUE(handle.ok()) << handle.error().text();
  EXPECT_TRUE(log.contains("TCP: " + (*sim)->endpoint()));
  auto sender = handle->get_command_sender();
  ReplyReceiver board = placeholder();
  ASSERT_EQ(sender.send(get(4, {}, board)), util::SendStatus::Sent);
  auto got = board.recv();
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->success) << got->error.value_or("");
  // Has to hold before the next check, which reads the first four bytes of the payload.
  ASSERT_GE(got->data.size(), 18u);
  EXPECT_EQ(std::string(got->data.begin(), got->data.begin() + 4), "TZW9");
  handle->stop();
  EXPECT_TRUE(joins(*handle));
}

// The unit is the largest one that gives at least 1, and trailing zeros are dropped: 12,500,000 ns
// is under a second, so it becomes 12.5ms. No digit is rounded away, as 1.500000001s shows, and
// zero is written in ns.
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
