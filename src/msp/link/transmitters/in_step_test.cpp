// The link against flight controllers that answer late, stall or stop reading, over a serial
// line and over TCP (each connection served on its own, or one input behind TCP that answers
// on the newest connection): a late reply never answers a later request, SETs keep their
// order across a replaced connection, and a stalled peer never writes into a closed one.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "msp/link/codec/encoder.hpp"
#include "msp/link/transmitters/serial.hpp"
#include "msp/link/transmitters/tcp.hpp"
#include "msp/testing/link_exchange.hpp"
#include "msp/testing/sim_process.hpp"

namespace vek::msp {
namespace {

using namespace std::chrono_literals;
using testing::get_frame;
using testing::SimProcess;

enum class Peer { Serial, Tcp, TcpOneInput };

std::string peer_name(Peer peer) {
  switch (peer) {
    case Peer::Serial: return "Serial";
    case Peer::Tcp: return "Tcp";
    case Peer::TcpOneInput: return "TcpOneInput";
  }
  return "";
}

std::unique_ptr<SimProcess> sim_for(Peer peer, const std::vector<std::string>& faults) {
  std::vector<std::string> mode = {"--tcp", "0"};
  if (peer == Peer::Serial) mode = {"--pty"};
  if (peer == Peer::TcpOneInput) mode.push_back("--one-input");
  return testing::started_sim(mode, faults);
}

// The link with its real reply bounds (a late reply of 1.2 s and more is past them), except
// the first exchange's, which a loaded machine could otherwise miss.
std::unique_ptr<Transmitter> link_to(Peer peer, SimProcess& sim, TcpTiming timing = {}) {
  if (peer == Peer::Serial) {
    auto port = SerialTransmitter::open(sim.endpoint(), 115200);
    EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().text());
    return port.ok() ? std::unique_ptr<Transmitter>(std::move(port).value()) : nullptr;
  }
  timing.first_reply_timeout = 20s;
  auto link = TcpTransmitter::create(sim.endpoint(), timing);
  EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().text());
  return link.ok() ? std::unique_ptr<Transmitter>(std::move(link).value()) : nullptr;
}

// Writes a SET, trying again while the link is still out of step (a marker that went
// unanswered refuses the SET rather than write it).
bool send_soon(Transmitter& link, std::uint16_t code, const Bytes& payload) {
  Encoder encoder;
  for (int i = 0; i < 10; ++i) {
    if (link.send(encoder.encode_v2(code, payload, 1).value()).ok()) return true;
  }
  return false;
}

// The first answer to a request of this id within a generous while (each try fails within its
// bound, or at once while a reply of the id may still come, as long as the flight controller
// is busy).
std::optional<MSPMessage> answer_soon(Transmitter& link, std::uint16_t code) {
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    ReplyEnd reply;
    reply.expect(code);
    if (link.request(get_frame(code), reply).ok() && reply.answered()) return reply.answer();
  }
  return std::nullopt;
}

Bytes dxl_ping(std::uint8_t id) {
  const std::uint8_t checksum = static_cast<std::uint8_t>(~(id + 2 + 1));
  return Bytes{0xFF, 0xFF, id, 2, 1, checksum};
}

enum class Read { Msp, Dxl };

using LateCase = std::tuple<Peer, Read, int>;  // the peer, the read, how late in ms

class LateReply : public ::testing::TestWithParam<LateCase> {};

// A flight controller busy for a while (saving its settings, say) answers a request well
// after the link gave up on it. That answer must not be taken for a later request's: after
// the lost one, the link writes nothing until a marker has come back.
TEST_P(LateReply, NeverAnswersALaterRequest) {
  const auto [peer, read, late_ms] = GetParam();
  constexpr std::uint16_t kFetch = 0x3001;
  const std::uint16_t code = read == Read::Msp ? 108 : kFetch;
  auto sim = sim_for(peer, {"--fault", fmt::format("{}:delay={}*1", code, late_ms / 1000.0)});
  ASSERT_TRUE(sim);
  auto link = link_to(peer, *sim);
  ASSERT_TRUE(link);
  ASSERT_TRUE(answer_soon(*link, 101));  // the connection's first exchange, out of the way

  if (read == Read::Msp) {
    // The late answer says yaw 90; the heading SET after it makes every fresh one say 222.
    ReplyEnd lost;
    lost.expect(108);
    (void)link->request(get_frame(108), lost);
    ASSERT_TRUE(send_soon(*link, 211, Bytes{0xDE, 0x00}));
    auto fresh = answer_soon(*link, 108);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->payload, (Bytes{0, 0, 0, 0, 0xDE, 0x00}));
  } else {
    // The late fetch holds device 7's status; the next transaction is device 1's.
    ASSERT_TRUE(send_soon(*link, 0x3000, dxl_ping(7)));
    ReplyEnd lost;
    lost.expect(kFetch);
    (void)link->request(get_frame(kFetch), lost);
    ASSERT_TRUE(send_soon(*link, 0x3000, dxl_ping(1)));
    auto status = answer_soon(*link, kFetch);
    ASSERT_TRUE(status);
    ASSERT_GE(status->payload.size(), 3u);
    EXPECT_EQ(status->payload[2], 1) << "the status packet of device " << int(status->payload[2]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LatePeers, LateReply,
    ::testing::Combine(::testing::Values(Peer::Serial, Peer::Tcp, Peer::TcpOneInput),
                       ::testing::Values(Read::Msp, Read::Dxl),
                       ::testing::Values(1200, 1500, 1800)),
    [](const ::testing::TestParamInfo<LateCase>& info) {
      return fmt::format("{}_{}_{}ms", peer_name(std::get<0>(info.param)),
                         std::get<1>(info.param) == Read::Msp ? "Msp" : "Dxl",
                         std::get<2>(info.param));
    });

// The marker's reply must not be taken for the one still owed: when the lost request was
// itself the first marker's id (the API version read), the marker carries another id, which
// the flight controller answers (here, not knowing it, with an error frame of that id).
TEST(Marker, NeverCarriesTheIdOfAReplyStillOwed) {
  auto sim = sim_for(Peer::Tcp, {"--fault", "1:delay=0.45*1"});
  ASSERT_TRUE(sim);
  TcpTiming timing;
  timing.reply_timeout = 300ms;
  auto link = link_to(Peer::Tcp, *sim, timing);
  ASSERT_TRUE(link);
  ASSERT_TRUE(answer_soon(*link, 101));
  ReplyEnd lost;
  lost.expect(1);
  EXPECT_FALSE(link->request(get_frame(1), lost).ok());
  ASSERT_TRUE(answer_soon(*link, 1));
  EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "frame 1 1 < 0 2 -"; }));
  // The lost request and its answered one (the simulator's line may trail the answer).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sim->count_prefix("frame 1 1 < 0 1 -") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sim->count_prefix("frame 1 1 < 0 1 -"), 2u);
}

class StalledPeer : public ::testing::TestWithParam<Peer> {};

// A flight controller that stalls for 10 s and then resumes still owes its replies on the
// connections it was asked on (here the stall outlasts the silence bound, so it has two): none
// of them may have been closed meanwhile (a firmware dies of SIGPIPE writing into one). Its
// reply goes out in pieces, as from a UART: a piece written into a connection closed here is
// answered with a reset, which fails the next piece, and the simulator records that write.
// With one input the stall is the lost request's delay, which holds every connection; a peer
// that serves each connection on its own is frozen whole, as a firmware is. (Such a peer whose
// one connection alone stalled while a later one answers is not covered: an answer on a later
// connection is taken to mean that nothing more is owed on the earlier ones.)
TEST_P(StalledPeer, IsNeverMadeToWriteIntoAClosedConnection) {
  const bool one_input = GetParam() == Peer::TcpOneInput;
  std::vector<std::string> args{"--fault", "108:split=4/0.05*1"};
  if (one_input) {
    args.insert(args.end(), {"--fault", "108:delay=10*1"});
  } else {
    args.push_back("--commands");
  }
  auto sim = sim_for(GetParam(), args);
  ASSERT_TRUE(sim);
  TcpTiming timing;
  timing.reply_timeout = 300ms;  // the markers' too
  timing.silence_before_replacing = 2s;  // the stall replaces the connection
  auto link = link_to(GetParam(), *sim, timing);
  ASSERT_TRUE(link);
  ASSERT_TRUE(answer_soon(*link, 101));
  if (!one_input) {
    ASSERT_TRUE(sim->command("stall 10"));
  }
  ReplyEnd lost;
  lost.expect(108);
  EXPECT_FALSE(link->request(get_frame(108), lost).ok());
  // Reads go on through the stall (failing while the link is out of step) until one is
  // answered; then the flight controller resumes and answers the lost one.
  ASSERT_TRUE(answer_soon(*link, 101) || answer_soon(*link, 101) || answer_soon(*link, 101));
  ASSERT_TRUE(sim->wait_line([](const std::string& l) { return l == "sent 1 108"; }, 40s));
  ASSERT_TRUE(answer_soon(*link, 101));
  // The stalled connection is closed once the flight controller has answered past it and it
  // has been quiet for a while (or by the peer).
  EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "closed 1"; }, 30s));
  EXPECT_EQ(sim->count_prefix("write-failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(TcpPeers, StalledPeer, ::testing::Values(Peer::Tcp, Peer::TcpOneInput),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                           return peer_name(info.param);
                         });

// A flight controller on a serial line busy for 8 s while reads go on: the lost request and a
// marker after it are owed; later reads wait for their replies rather than pile more markers
// on, each failing within its bound. Once it answers them in order, reads come back.
TEST(LongStall, ReadsComeBackOnceTheOwedRepliesCome) {
  auto sim = sim_for(Peer::Serial, {"--fault", "108:delay=8*1"});
  ASSERT_TRUE(sim);
  auto link = link_to(Peer::Serial, *sim);
  ASSERT_TRUE(link);
  ASSERT_TRUE(answer_soon(*link, 101));
  ReplyEnd lost;
  lost.expect(108);
  EXPECT_FALSE(link->request(get_frame(108), lost).ok());
  for (int i = 0; i < 3; ++i) {
    ReplyEnd reply;
    reply.expect(108);
    auto read = link->request(get_frame(108), reply);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(link->stalled());
  }
  EXPECT_TRUE(answer_soon(*link, 108));
}

// A peer that stops reading: the SETs the link writes pile up in the connection until a write
// cannot complete and the connection is replaced. What was still unsent in the old connection
// must never reach the peer after what the new one carried: it is dropped with a reset.
TEST(ReplacedConnection, BytesLeftUnsentNeverFollowTheReplacementsOnes) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  int small = 4096;  // the accepted connections inherit it: the old one fills quickly
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string endpoint = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));

  TcpTiming timing;
  timing.write_timeout = 300ms;
  auto link = TcpTransmitter::create(endpoint, timing);
  ASSERT_TRUE(link.ok());
  Fd old_connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(old_connection.valid());

  // SETs with large payloads, never read, until one cannot be written.
  Encoder encoder;
  const Bytes big(60000, 'A');
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !(*link)->send(encoder.encode_v2(200, big, 1).value()).ok();
  }
  ASSERT_TRUE(refused);
  // The peer may still read what the old connection took: B would overtake it.
  const auto b = encoder.encode_v2(200, Bytes{'B'}, 1).value();
  EXPECT_FALSE((*link)->send(b).ok());

  // The peer reads the old connection now: it may find what had reached it before B was
  // written, and nothing more.
  int arrived = 0;
  ASSERT_EQ(::ioctl(old_connection.get(), FIONREAD, &arrived), 0);
  std::size_t read_after = 0;
  std::uint8_t chunk[65536];
  while (true) {
    pollfd p{old_connection.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;  // nothing more comes: the old connection is still
    ssize_t n = ::recv(old_connection.get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    read_after += static_cast<std::size_t>(n);
  }
  EXPECT_LE(read_after, static_cast<std::size_t>(arrived));
}

}  // namespace
}  // namespace vek::msp
