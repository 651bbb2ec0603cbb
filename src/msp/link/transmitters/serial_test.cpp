#include "msp/link/transmitters/serial.hpp"

#include <gtest/gtest.h>

#include <string>

#include "msp/link/codec/decoder.hpp"
#include "msp/testing/link_exchange.hpp"
#include "msp/testing/sim_process.hpp"

namespace vek::msp {
namespace {

using namespace std::chrono_literals;
using testing::get_frame;
using testing::request;
using testing::SimProcess;

std::unique_ptr<SimProcess> pty_sim(const std::vector<std::string>& extra = {}) {
  return testing::started_sim({"--pty"}, extra);
}

std::vector<MSPMessage> frames(const Bytes& bytes) { return Decoder().decode_bytes(bytes); }

// Waits until the simulator has written the last byte of a frame of this code.
bool wait_sent(SimProcess& sim, std::uint16_t code) {
  const std::string line = "sent 0 " + std::to_string(code);
  return sim.wait_line([&](const std::string& l) { return l == line; });
}

TEST(SerialTransmitter, ReplyEndsAtSilence) {
  auto sim = pty_sim();
  ASSERT_TRUE(sim);
  auto port = SerialTransmitter::open(sim->endpoint(), 115200);
  ASSERT_TRUE(port.ok()) << port.error().text();
  auto reply = request(**port, get_frame(4));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  auto got = frames(*reply);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 4);
  EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.begin() + 4), "TZW9");
}

TEST(SerialTransmitter, ReplyEndsWithItsFrameOrAfterSilence) {
  struct Case {
    const char* fault;
    std::size_t size;    // bytes returned
    std::size_t frames;  // complete frames among them
  } cases[] = {
      // A frame that follows the answer 50 ms later is not waited for.
      {"108:unsolicited=109/0.05", 12, 1},
      // Pieces 50 ms apart: one reply, ended by its last byte.
      {"108:split=3/0.05", 12, 1},
      // A longer gap ends a reply that has not completed after the first piece.
      {"108:split=3/0.45", 3, 0},
      // A reply that never completes ends at silence, with what arrived.
      {"108:truncate=7", 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto sim = pty_sim({"--fault", c.fault});
    ASSERT_TRUE(sim);
    auto port = SerialTransmitter::open(sim->endpoint(), 115200);
    ASSERT_TRUE(port.ok());
    auto reply = request(**port, get_frame(108));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->size(), c.size);
    EXPECT_EQ(frames(*reply).size(), c.frames);
  }
}

TEST(SerialTransmitter, FrameOfAnotherIdIsReadPast) {
  // The reply to 101 comes first under id 109, then the 101 frame glued to it.
  auto sim = pty_sim({"--fault", "101:wrong_id=109", "--fault", "101:unsolicited=101"});
  ASSERT_TRUE(sim);
  auto port = SerialTransmitter::open(sim->endpoint(), 115200);
  ASSERT_TRUE(port.ok());
  ReplyEnd reply;
  reply.expect(101);
  auto bytes = (*port)->request(get_frame(101), reply);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 34u);
  ASSERT_TRUE(reply.answered());
  EXPECT_EQ(reply.answer()->code, 101);
  EXPECT_EQ(reply.skipped(), std::vector<std::uint16_t>{109});
}

TEST(SerialTransmitter, NoReplyIsTheFirstReadsTimeOut) {
  auto sim = pty_sim({"--fault", "108:silent"});
  ASSERT_TRUE(sim);
  auto port = SerialTransmitter::open(sim->endpoint(), 115200);
  ASSERT_TRUE(port.ok());
  auto reply = request(**port, get_frame(108));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(reply.error().text(), "Operation timed out");
  // The port stays usable.
  auto next = request(**port, get_frame(101));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(frames(*next).at(0).code, 101);
}

// A reply that comes after its request gave up must not answer the next request of the same
// id: before its next write a marker brings the line back in step, the late bytes discarded.
TEST(SerialTransmitter, ALateReplyIsDiscardedBeforeTheNextWrite) {
  // The attitude answer (yaw 90) comes 350 ms after the request, 150 ms after it gave up.
  auto sim = pty_sim({"--fault", "108:delay=0.35*1"});
  ASSERT_TRUE(sim);
  // A marker bound that takes in the late reply on a loaded machine.
  auto port = SerialTransmitter::open(sim->endpoint(), 115200, SerialTiming{5000ms});
  ASSERT_TRUE(port.ok());
  auto late = request(**port, get_frame(108));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), IoErrorKind::TimedOut);
  ASSERT_TRUE((*port)->send(Encoder().encode_v2(211, Bytes{0xDE, 0x00}, 1).value()).ok());
  ReplyEnd reply;
  reply.expect(108);
  auto next = (*port)->request(get_frame(108), reply);
  ASSERT_TRUE(next.ok()) << next.error().text();
  ASSERT_TRUE(reply.answered());
  EXPECT_EQ(reply.answer()->payload, (Bytes{0, 0, 0, 0, 0xDE, 0x00}));  // yaw 222
  EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "frame 0 1 < 0 1 -"; }));
}

TEST(SerialTransmitter, BytesWaitingBeforeARequestAreDiscarded) {
  auto sim = pty_sim({"--fault", "108:unsolicited=109/0.05"});
  ASSERT_TRUE(sim);
  auto port = SerialTransmitter::open(sim->endpoint(), 115200);
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(request(**port, get_frame(108)).ok());
  ASSERT_TRUE(wait_sent(*sim, 109));  // the unsolicited frame waits in the input
  auto next = request(**port, get_frame(101));
  ASSERT_TRUE(next.ok());
  auto got = frames(*next);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 101);
}

TEST(SerialTransmitter, LongReplyIsCutAt2048AndTheRestDiscarded) {
  // A 3000-byte payload without '$' bytes: a V1 jumbo reply of 3007 bytes.
  auto sim = pty_sim({"--reply", "46=" + std::string(6000, '5')});
  ASSERT_TRUE(sim);
  auto port = SerialTransmitter::open(sim->endpoint(), 115200);
  ASSERT_TRUE(port.ok());
  auto big = request(**port, get_frame(46));
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->size(), 2048u);
  // The simulator has written the rest, so that it lies in the input the next request clears
  // rather than arriving after the clearing.
  ASSERT_TRUE(wait_sent(*sim, 46));
  auto next = request(**port, get_frame(101));
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->front(), '$');  // nothing of the long reply is left before it
  auto got = frames(*next);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 101);
}

TEST(SerialTransmitter, SendWritesWithoutReading) {
  auto sim = pty_sim();
  ASSERT_TRUE(sim);
  auto port = SerialTransmitter::open(sim->endpoint(), 115200);
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE((*port)->send(Encoder().encode_v2(11, Bytes{'F', 'C'}, 1).value()).ok());
  EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "frame 0 2 < 1 11 4643"; }));
}

TEST(SerialTransmitter, NonStandardRateGoesThroughTermios2) {
  auto sim = pty_sim();
  ASSERT_TRUE(sim);
  auto port = SerialTransmitter::open(sim->endpoint(), 250000);
  ASSERT_TRUE(port.ok()) << port.error().text();
  EXPECT_TRUE(request(**port, get_frame(1)).ok());
}

TEST(SerialTransmitter, OpenFailuresAreKindOther) {
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"/nonexistent/ttyUSB7", "No such file or directory (os error 2)"},
      {"/dev/null", "Inappropriate ioctl for device (os error 25)"},
  };
  for (const auto& c : cases) {
    auto port = SerialTransmitter::open(c.path, 115200);
    ASSERT_FALSE(port.ok()) << c.path;
    EXPECT_EQ(port.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(port.error().text(), c.text);
  }
}

}  // namespace
}  // namespace vek::msp
