// Which reply answers which request, on a link whose replies are scripted: a request is written
// only when no reply of its id may still come, markers never carry such an id, and a damaged
// reply leaves its id owed.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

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

// A link on one connection whose reads get, in turn, the bytes the test queued: each read takes
// the next entry whole (nothing: the read times out).
class ScriptedLink final : public Transmitter {
 public:
  ScriptedLink() : Transmitter(Resync::Marker) {}

  std::deque<std::optional<Bytes>> reads;
  std::vector<std::uint16_t> written;  // the ids of the requests, in order

 protected:
  IoStatus write_request(ByteView frame) override {
    written.push_back(request_code(frame).value_or(0));
    return {};
  }
  IoResult<Bytes> read_reply(ReplyEnd& reply, Reading) override {
    std::optional<Bytes> next;
    if (!reads.empty()) {
      next = std::move(reads.front());
      reads.pop_front();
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

// A flight controller stalled past every marker: each marker carries an id no reply is owed
// for, none twice, and once every marker id is owed nothing more is written. Its backlog, in
// order, then frees every id, and the next attitude read is its own.
TEST(OwedReplies, MarkersNeverCarryAnOwedIdAndTheBacklogFreesThem) {
  ScriptedLink link;
  EXPECT_FALSE(ask(link, 108));
  const auto markers = std::size(Transmitter::kMarkerCodes);
  for (std::size_t i = 0; i <= markers; ++i) {
    EXPECT_FALSE(ask(link, 108));
    EXPECT_TRUE(link.stalled());
  }
  std::vector<std::uint16_t> expected = {108};
  expected.insert(expected.end(), std::begin(Transmitter::kMarkerCodes),
                  std::end(Transmitter::kMarkerCodes));
  EXPECT_EQ(link.written, expected);

  // The backlog, then the answer to a read of a free id.
  Bytes backlog = reply_frame(108, {1});
  for (std::uint16_t code : Transmitter::kMarkerCodes) backlog = joined({backlog, reply_frame(code)});
  link.reads.push_back(joined({backlog, reply_frame(101, {7})}));
  auto status = ask(link, 101);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, Bytes{7});
  link.reads.push_back(reply_frame(108, {2}));
  auto attitude = ask(link, 108);
  ASSERT_TRUE(attitude);
  EXPECT_EQ(attitude->payload, Bytes{2});
  EXPECT_EQ(link.written.back(), 108);
  EXPECT_EQ(link.written[link.written.size() - 2], 101);  // no marker was needed
}

// A reply that arrives damaged answers its request with the damage, and its whole copy may
// follow even after the replies to later requests: the id stays owed until that copy has come
// (a marker's answer does not free it), and then the next read of it is its own.
TEST(OwedReplies, ADamagedReplyLeavesItsIdOwedUntilItsCopyComes) {
  ScriptedLink link;
  link.reads.push_back(reply_frame(108, {1}, true));
  auto damaged = ask(link, 108);
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->checksum_error);
  EXPECT_FALSE(ask(link, 108));  // refused unwritten
  link.reads.push_back(joined({reply_frame(108, {1}), reply_frame(101, {7})}));  // the copy, late
  ASSERT_TRUE(ask(link, 101));
  link.reads.push_back(reply_frame(108, {2}));
  auto fresh = ask(link, 108);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->payload, Bytes{2});
  EXPECT_EQ(link.written, (std::vector<std::uint16_t>{108, 101, 108}));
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

}  // namespace
}  // namespace vek::msp
