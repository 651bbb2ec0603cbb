// Which reply answers which request, on a link whose replies are scripted: a request is written
// only when no reply of its id may still come, markers never carry such an id, and a damaged
// reply leaves its id owed until a later reply.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "msp/link/codec/crc8.hpp"
#include "msp/link/transmitters/transmitter.hpp"
#include "msp/testing/link_exchange.hpp"

namespace vek::msp {
namespace {

using testing::get_frame;

// A v1 reply frame; `damaged` spoils its checksum.
Bytes reply_frame(std::uint16_t code, Bytes payload = {}, bool damaged = false) {
  const auto size = static_cast<std::uint8_t>(payload.size());
  const auto id = static_cast<std::uint8_t>(code);
  Bytes frame;
  frame.reserve(payload.size() + 6);
  for (std::uint8_t b : {std::uint8_t('$'), std::uint8_t('M'), std::uint8_t('>'), size, id}) {
    frame.push_back(b);
  }
  std::uint8_t checksum = size ^ id;
  for (std::uint8_t b : payload) {
    checksum ^= b;
    frame.push_back(b);
  }
  frame.push_back(damaged ? static_cast<std::uint8_t>(checksum ^ 0xFF) : checksum);
  return frame;
}

// A v2 reply frame with no payload, for ids past one byte.
Bytes reply_frame_v2(std::uint16_t code) {
  const auto low = static_cast<std::uint8_t>(code);
  const auto high = static_cast<std::uint8_t>(code >> 8);
  Bytes frame = {'$', 'X', '>', 0, low, high, 0, 0};
  frame.push_back(crc8_dvb_s2(ByteView(frame).subspan(3)));
  return frame;
}

// A link on one connection whose reads get, in turn, the bytes the test queued: each read takes
// the next entry whole (nothing: the read times out).
class ScriptedLink final : public Transmitter {
 public:
  explicit ScriptedLink(std::chrono::milliseconds marker_bound = kMarkerBound)
      : Transmitter(Resync::Marker, marker_bound) {}

  std::deque<std::optional<Bytes>> reads;
  std::deque<Bytes> arriving;          // found waiting before the next write, all at once
  std::vector<std::uint16_t> written;  // the ids of the requests, in order

 protected:
  void read_waiting() override {
    for (const Bytes& bytes : arriving) absorb(bytes);
    arriving.clear();
  }
  IoStatus write_request(ByteView frame) override {
    written.push_back(request_code(frame).value_or(0));
    return {};
  }
  IoResult<Bytes> read_reply(ReplyEnd& reply, Reading) override {
    std::optional<Bytes> next;
    if (!reads.empty()) {
      next = std::move(reads.front());
      reads.pop_front();
      // A read queued as silent lasts until the end the link gives it, as a real one does.
      const auto end = marker_deadline(std::chrono::steady_clock::time_point::max());
      if (!next && end != std::chrono::steady_clock::time_point::max()) {
        std::this_thread::sleep_until(end);
      }
    }
    if (next && reply.feed(*next)) return *next;
    return IoError(IoErrorKind::TimedOut, "timed out");
  }
  IoStatus write(ByteView) override { return {}; }
};

std::optional<MSPMessage> ask(ScriptedLink& link, std::uint16_t code) {
  ReplyEnd reply;
  reply.expect(code);
  if (!link.request(get_frame(code), reply).ok() || !reply.answered()) return std::nullopt;
  return reply.answer();
}

Bytes joined(std::initializer_list<Bytes> frames) {
  Bytes out;
  for (const Bytes& f : frames) {
    for (std::uint8_t b : f) out.push_back(b);
  }
  return out;
}

// A flight controller stalled: each try writes one marker, of an id nothing owes, and reuses
// ids once every one is owed; no read carries an owed id. Its backlog, in order, settles them
// all, and the next attitude read is its own.
TEST(OwedReplies, AStallsMarkersNeverRunOutAndItsBacklogSettlesThem) {
  // In a silence's first seconds a fresh marker goes once a bound has passed since the last:
  // each try here comes a (short) bound after the one before.
  constexpr std::chrono::milliseconds bound{20};
  ScriptedLink link(bound);
  const auto markers = std::size(Transmitter::kMarkerCodes);
  EXPECT_FALSE(ask(link, 108));
  for (std::size_t i = 0; i < markers + 2; ++i) {
    std::this_thread::sleep_for(bound);
    EXPECT_FALSE(ask(link, 108));
    EXPECT_TRUE(link.stalled());
  }
  std::vector<std::uint16_t> expected = {108};
  for (std::uint16_t code : Transmitter::kMarkerCodes) {
    if (code != 108) expected.push_back(code);
  }
  // Then the id whose oldest marker is the newest, again and again.
  const auto last = Transmitter::kMarkerCodes[markers - 1];
  while (expected.size() < link.written.size()) expected.push_back(last);
  EXPECT_EQ(link.written, expected);

  // The backlog, then the answer to a read of a free id.
  Bytes backlog = reply_frame(108, {1});
  for (std::uint16_t code : link.written) {
    if (code != 108) backlog = joined({backlog, reply_frame(code)});
  }
  link.reads.push_back(joined({backlog, reply_frame(111, {7})}));
  auto status = ask(link, 111);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, Bytes{7});
  link.reads.push_back(reply_frame(108, {2}));
  auto attitude = ask(link, 108);
  ASSERT_TRUE(attitude);
  EXPECT_EQ(attitude->payload, Bytes{2});
  EXPECT_EQ(link.written.back(), 108);
  EXPECT_EQ(link.written[link.written.size() - 2], 111);  // no marker was needed
}

// Every version, board and identity id owed (their replies came damaged): any other read serves
// as a marker, so the link never stops writing because a fixed set of ids is owed.
TEST(OwedReplies, AnyFreeReadIsAMarker) {
  ScriptedLink link;
  std::vector<std::uint16_t> expected;
  for (std::uint16_t code : {1, 2, 3, 4, 5, 160}) {
    link.reads.push_back(reply_frame(code, {}, true));
    auto damaged = ask(link, code);
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->checksum_error);
    expected.push_back(code);
  }
  link.reads.push_back(reply_frame(10));
  link.reads.push_back(reply_frame(1, {5}));
  auto version = ask(link, 1);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->payload, Bytes{5});
  expected.insert(expected.end(), {10, 1});
  EXPECT_EQ(link.written, expected);
}

// A reply that arrives damaged answers its request with the damage, and its whole copy may
// follow, before the replies to later requests: the next read of its id goes after a marker,
// whose answer settles it, and then it is its own.
TEST(OwedReplies, ADamagedReplyIsSettledByTheNextMarker) {
  ScriptedLink link;
  link.reads.push_back(reply_frame(108, {1}, true));
  auto damaged = ask(link, 108);
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->checksum_error);
  link.reads.push_back(joined({reply_frame(108, {1}), reply_frame(1)}));  // the copy, then the marker
  link.reads.push_back(reply_frame(108, {2}));
  auto fresh = ask(link, 108);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->payload, Bytes{2});
  // Without a copy the marker's answer settles it all the same.
  link.reads.push_back(reply_frame(108, {3}, true));
  ASSERT_TRUE(ask(link, 108));
  link.reads.push_back(reply_frame(1));
  link.reads.push_back(reply_frame(108, {4}));
  auto next = ask(link, 108);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, Bytes{4});
  EXPECT_EQ(link.written, (std::vector<std::uint16_t>{108, 1, 108, 108, 1, 108}));
}

// A frame of an id that nothing asked for means an earlier read of it may have taken another's
// reply: the next read of that id goes after a marker, so that whatever came before is past.
TEST(OwedReplies, AnExtraFrameOfAnIdSendsAMarkerBeforeItsNextRead) {
  ScriptedLink link;
  link.reads.push_back(reply_frame(108, {1}));
  ASSERT_TRUE(ask(link, 108));
  link.reads.push_back(joined({reply_frame(108, {1}), reply_frame(101, {7})}));
  ASSERT_TRUE(ask(link, 101));
  link.reads.push_back(reply_frame(1));
  link.reads.push_back(reply_frame(108, {2}));
  auto next = ask(link, 108);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, Bytes{2});
  EXPECT_EQ(link.written, (std::vector<std::uint16_t>{108, 101, 1, 108}));
}

// Frames that came in the same read as an answer, behind it, are accounted for like any
// other: a frame of an id nothing asked for sends a marker before that id's next read, also
// when the read ended in the middle of it and the rest came later.
TEST(OwedReplies, FramesBehindAnAnswerReachTheLedger) {
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(cut == 0 ? "whole" : "cut short");
    ScriptedLink link;
    const Bytes stray = reply_frame(108, {1});
    const std::size_t in_read = cut == 0 ? stray.size() : cut;
    link.reads.push_back(
        joined({reply_frame(101, {7}), Bytes(stray.begin(), stray.begin() + in_read)}));
    auto status = ask(link, 101);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, Bytes{7});
    link.arriving.push_back(Bytes(stray.begin() + in_read, stray.end()));
    link.reads.push_back(reply_frame(1));
    link.reads.push_back(reply_frame(108, {2}));
    auto attitude = ask(link, 108);
    ASSERT_TRUE(attitude);
    EXPECT_EQ(attitude->payload, Bytes{2});
    EXPECT_EQ(link.written, (std::vector<std::uint16_t>{101, 1, 108}));
  }
}

// A late reply that a read's end cut in two is taken whole once its rest comes: it settles its
// request, and the next read of its id needs no marker.
TEST(OwedReplies, AReplyCutByTheEndOfAReadIsTakenWhole) {
  ScriptedLink link;
  const Bytes late = reply_frame(108, {1});
  link.reads.push_back(Bytes(late.begin(), late.begin() + 4));
  EXPECT_FALSE(ask(link, 108));
  link.arriving.push_back(Bytes(late.begin() + 4, late.end()));
  link.reads.push_back(reply_frame(108, {2}));
  auto attitude = ask(link, 108);
  ASSERT_TRUE(attitude);
  EXPECT_EQ(attitude->payload, Bytes{2});
  EXPECT_EQ(link.written, (std::vector<std::uint16_t>{108, 108}));
}

// A link that owes replies to as many distinct requests as its ledger holds writes no more
// (neither a request nor a marker that would need an entry) and counts the flight controller as
// stalled; the reply to the last of them settles them all, and it goes on.
TEST(OwedReplies, ALinkOwingAllItCanHoldWritesNoMoreUntilItsBacklogComes) {
  ScriptedLink link;
  const auto last = static_cast<std::uint16_t>(2000 + Ledger::kCapacity - 1);
  for (std::uint16_t code = 2000; code <= last; ++code) EXPECT_FALSE(ask(link, code));
  ASSERT_EQ(link.written.size(), Ledger::kCapacity);
  EXPECT_FALSE(ask(link, 108));
  EXPECT_TRUE(link.stalled());
  EXPECT_FALSE(ask(link, 2000));
  EXPECT_TRUE(link.stalled());
  EXPECT_EQ(link.written.size(), Ledger::kCapacity);

  link.arriving.push_back(reply_frame_v2(last));
  link.reads.push_back(reply_frame(108, {4}));
  auto attitude = ask(link, 108);
  ASSERT_TRUE(attitude);
  EXPECT_EQ(attitude->payload, Bytes{4});
  EXPECT_EQ(link.written.back(), 108);
}

// A marker still within its bound, though written for an earlier wait (a confirmation its
// callers' end cut short), is waited for rather than doubled: its answer settles as much.
TEST(OwedReplies, AMarkerWithinItsBoundIsNotDoubled) {
  ScriptedLink link;
  Encoder encoder;
  const auto set = encoder.encode_v2(211, Bytes{1, 0}, 1).value();
  link.reads.push_back(reply_frame(1));
  ASSERT_TRUE(link.send(set).ok());    // after a first marker
  link.reads.push_back(std::nullopt);  // the confirmation's marker: not yet
  link.confirm_by(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_FALSE(link.confirm().ok());
  EXPECT_FALSE(link.stalled());
  link.reads.push_back(reply_frame(1));  // its answer, read by the next wait
  link.reads.push_back(reply_frame(108, {3}));
  EXPECT_TRUE(link.confirm().ok());
  auto attitude = ask(link, 108);
  ASSERT_TRUE(attitude);
  EXPECT_EQ(attitude->payload, Bytes{3});
  EXPECT_EQ(link.written, (std::vector<std::uint16_t>{1, 1, 108}));
}

// A command is written only to a flight controller that has answered lately, and confirmed by
// a marker written after it. A confirmation whose callers' end has come fails without taking
// the flight controller for stalled, and writes no marker nobody would wait for; silence over a
// marker's own bound is a stall.
TEST(OwedReplies, ACommandIsConfirmedByALaterMarkerAndACutShortWaitIsNoStall) {
  ScriptedLink link;
  Encoder encoder;
  const auto set = encoder.encode_v2(211, Bytes{1, 0}, 1).value();
  link.reads.push_back(reply_frame(1));  // nothing answered yet: a marker goes first
  link.reads.push_back(reply_frame(1));  // the confirmation's
  ASSERT_TRUE(link.send(set).ok());
  EXPECT_TRUE(link.confirm().ok());
  EXPECT_EQ(link.written, (std::vector<std::uint16_t>{1, 1}));  // the command has no reply id

  ASSERT_TRUE(link.send(set).ok());  // answered just now: no marker before it
  link.confirm_by(std::chrono::steady_clock::now());
  EXPECT_FALSE(link.confirm().ok());
  EXPECT_FALSE(link.stalled());
  EXPECT_FALSE(link.confirm().ok());
  EXPECT_TRUE(link.stalled());
  EXPECT_EQ(link.written, (std::vector<std::uint16_t>{1, 1, 1}));
}

}  // namespace
}  // namespace vek::msp
