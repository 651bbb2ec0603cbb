#include "msp/link/transmitters/tcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "msp/link/codec/decoder.hpp"
#include "msp/testing/link_exchange.hpp"
#include "msp/testing/log_capture.hpp"
#include "msp/testing/sim_process.hpp"

namespace vek::msp {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::get_frame;
using testing::request;
using testing::SimProcess;

// The real schedule scaled down. A reply the test expects gets a bound that a loaded machine
// cannot miss; a test that expects a time-out shortens the bound it measures and has the peer
// stay silent, or answer well past it.
constexpr auto kShortBound = 300ms;
constexpr auto kGenerousBound = 20s;

TcpTiming fast_timing() {
  TcpTiming t;
  t.connect_timeout = 500ms;
  t.reconnect = {{{200ms, 20ms}, {200ms, 30ms}, {200ms, 40ms}}};
  t.reply_timeout = kGenerousBound;
  t.first_reply_timeout = kGenerousBound;
  t.write_timeout = kShortBound;
  return t;
}

// Waits until the simulator has written a frame of this code on its connection (counted from 1).
bool wait_sent(SimProcess& sim, int connection, std::uint16_t code) {
  const std::string line = "sent " + std::to_string(connection) + " " + std::to_string(code);
  return sim.wait_line([&](const std::string& l) { return l == line; });
}

std::unique_ptr<SimProcess> sim_with(const std::vector<std::string>& extra = {}) {
  return testing::started_sim({"--tcp", "0"}, extra);
}

// The last frame the bytes hold (the reply, after late ones read past), if any.
std::optional<MSPMessage> last_frame(const Bytes& bytes) {
  Decoder decoder;
  auto messages = decoder.decode_bytes(bytes);
  if (messages.empty()) return std::nullopt;
  return messages.back();
}

// The first frame the bytes hold, if any.
std::optional<MSPMessage> first_frame(const Bytes& bytes) {
  Decoder decoder;
  auto messages = decoder.decode_bytes(bytes);
  if (messages.empty()) return std::nullopt;
  return messages.front();
}

TEST(SocketAddress, OnlyIpLiteralsWithAPort) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:5760", "127.0.0.1:5760"},
      {"[::1]:5760", "[::1]:5760"},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
      {"127.0.0.1:0005760", "127.0.0.1:5760"},
      {"[fe80::1%2]:5760", "[fe80::1%2]:5760"},
      {"[fe80::1%]:5760", nullptr},
      {"[fe80::1%eth0]:5760", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.01:5760", nullptr},
      {"localhost:5760", nullptr},
      {"127.0.0.1", nullptr},
      {"::1:5760", nullptr},
      {"[::1]5760", nullptr},
      {"127.0.0.1:70000", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (c.shown == nullptr) {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(parsed.error().text(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed->text(), c.shown);
    }
  }
  auto host_name = TcpTransmitter::create("fc.local:5760");
  ASSERT_FALSE(host_name.ok());
  EXPECT_EQ(host_name.error().kind(), IoErrorKind::InvalidInput);
}

TEST(TcpTransmitter, DefaultScheduleIsTheDocumentedOne) {
  TcpTiming t;
  EXPECT_EQ(t.connect_timeout, 2000ms);
  EXPECT_EQ(t.reconnect[0].connect_timeout, 500ms);
  EXPECT_EQ(t.reconnect[0].pause_after_failure, 500ms);
  EXPECT_EQ(t.reconnect[1].connect_timeout, 500ms);
  EXPECT_EQ(t.reconnect[1].pause_after_failure, 700ms);
  EXPECT_EQ(t.reconnect[2].connect_timeout, 700ms);
  EXPECT_EQ(t.reconnect[2].pause_after_failure, 1100ms);
  EXPECT_EQ(t.reply_timeout, 1000ms);
  EXPECT_EQ(t.first_reply_timeout, 5000ms);
  EXPECT_EQ(t.write_timeout, 1000ms);
}

TEST(TcpTransmitter, ExchangesWithTheSimulatorOverIpv4AndIpv6) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto sim = sim_with({"--host", host});
    ASSERT_TRUE(sim);
    auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
    ASSERT_TRUE(link.ok()) << link.error().text();
    auto reply = request(**link, get_frame(108));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    auto frame = first_frame(*reply);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->code, 108);
    EXPECT_EQ(frame->payload.size(), 6u);
    EXPECT_EQ(reply->size(), 12u);  // exactly one frame was read
  }
}

TEST(TcpTransmitter, NobodyListeningFollowsTheWholeSchedule) {
  const int port = testing::free_loopback_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  LogCapture log;
  auto link = TcpTransmitter::create(address, fast_timing());
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind(), IoErrorKind::NotConnected);
  EXPECT_EQ(link.error().text(),
            "Не удалось установить подключение по адресу (" + address + ") за 3 попытки");
  EXPECT_EQ(log.count("WARN     Не удалось подключиться по адресу " + address +
                      ". Попытка переподключеня"),
            1u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(log.contains("DEBUG    Reconnect attempt " + std::to_string(attempt) + " failed"));
  }
  EXPECT_FALSE(log.contains("Подключение установлено"));
}

TEST(TcpTransmitter, ListenerAppearingDuringTheScheduleIsReached) {
  const int port = testing::free_loopback_port();
  std::unique_ptr<SimProcess> sim;
  TcpTiming timing = fast_timing();
  int pauses = 0;
  // The simulator comes up during the pause after the first failed attempt, so the second
  // attempt is the one that connects.
  timing.pause = [&](std::chrono::milliseconds, std::stop_token) {
    if (++pauses == 1) sim = sim_with({"--tcp", std::to_string(port)});
  };
  LogCapture log;
  auto link = TcpTransmitter::create("127.0.0.1:" + std::to_string(port), timing);
  ASSERT_TRUE(link.ok()) << link.error().text();
  EXPECT_TRUE(log.contains("Reconnect attempt 1 failed"));
  EXPECT_FALSE(log.contains("Reconnect attempt 2 failed"));
  EXPECT_TRUE(log.contains("INFO     \nПодключение установлено за 2 попытки"));
  auto reply = request(**link, get_frame(101));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(first_frame(*reply)->code, 101);
}

TEST(TcpTransmitter, StaleBytesAreDrainedBeforeTheNextRequest) {
  // After answering 108 the simulator sends an unsolicited 109 frame 50 ms later.
  auto sim = sim_with({"--fault", "108:unsolicited=109/0.05"});
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  auto first = request(**link, get_frame(108));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first_frame(*first)->code, 108);
  ASSERT_TRUE(wait_sent(*sim, 1, 109));  // the unsolicited frame waits on the socket
  auto second = request(**link, get_frame(101));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first_frame(*second)->code, 101);
}

TEST(TcpTransmitter, SilentPeerTimesOutAndTheLateReplyIsDrained) {
  auto sim = sim_with({"--fault", "108:silent*1", "--fault", "110:delay=0.5*1"});
  ASSERT_TRUE(sim);
  // The bound measured is the first request's on each connection; the next one's is generous.
  TcpTiming timing = fast_timing();
  timing.first_reply_timeout = kShortBound;
  auto silent_link = TcpTransmitter::create(sim->endpoint(), timing);
  ASSERT_TRUE(silent_link.ok());
  auto silent = request(**silent_link, get_frame(108));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(silent.error().text(), "Нет ответа в течение 300 мс");

  auto link = TcpTransmitter::create(sim->endpoint(), timing);
  ASSERT_TRUE(link.ok());
  auto late = request(**link, get_frame(110));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), IoErrorKind::TimedOut);
  auto next = request(**link, get_frame(101));
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(last_frame(*next)->code, 101);
}

// The first exchange on a connection gets the longer bound: a flight controller still
// starting answers late. So does the first one after the peer closed the connection (it
// restarted); the marker that opens a connection replacing a silent one gets the usual bound,
// so that a mere stall does not hold the link for the longer one.
TEST(TcpTransmitter, TheFirstExchangeOnAConnectionGetsTheLongerBound) {
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    std::vector<std::uint16_t> then;  // the requests after 101; the last opens the new connection
    bool answered;  // the exchange after the replacement
  } cases[] = {
      // A restart: the connection closes on 101; the request on the new one takes 600 ms.
      {"peer closed", {"--fault", "101:close*1", "--fault", "3:delay=0.6*1"}, {3}, true},
      // A deaf peer: 101 and a marker for it unanswered past the silence bound, then a
      // request takes 600 ms.
      {"peer silent", {"--fault", "101:deaf*1", "--fault", "3:delay=0.6*1"}, {101, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> faults = {"--fault", "4:delay=0.6*1"};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    auto sim = sim_with(faults);
    ASSERT_TRUE(sim);
    TcpTiming timing = fast_timing();
    timing.reply_timeout = kShortBound;
    timing.silence_before_replacing = kShortBound;
    auto link = TcpTransmitter::create(sim->endpoint(), timing);
    ASSERT_TRUE(link.ok());
    auto first = request(**link, get_frame(4));  // a fresh connection: the longer bound
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first_frame(*first)->code, 4);
    EXPECT_FALSE(request(**link, get_frame(101)).ok());
    // Closed: the next request goes on the new connection. Silent: a marker goes unanswered on
    // the old one, which has been silent too long; the next request opens the new one.
    std::optional<IoResult<Bytes>> after;
    for (std::uint16_t code : c.then) after = request(**link, get_frame(code));
    EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "accept 2"; }));
    EXPECT_EQ(after->ok(), c.answered) << (after->ok() ? "" : after->error().text());
  }
}

// MSP has no sequence number: a reply that missed its bound would answer the next request of
// the same id. A marker of another id comes back first, on the same connection.
TEST(TcpTransmitter, ALateReplyNeverAnswersALaterRequest) {
  // The attitude answer (yaw 90) comes 450 ms late: past its 300 ms bound, and within the
  // bound of the next attitude request on the same connection.
  auto sim = sim_with({"--fault", "108:delay=0.45*1"});
  ASSERT_TRUE(sim);
  TcpTiming timing = fast_timing();
  timing.first_reply_timeout = kShortBound;
  auto link = TcpTransmitter::create(sim->endpoint(), timing);
  ASSERT_TRUE(link.ok());
  auto late = request(**link, get_frame(108));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), IoErrorKind::TimedOut);
  Encoder encoder;
  ASSERT_TRUE((*link)->send(encoder.encode_v2(211, Bytes{0xDE, 0x00}, 1).value()).ok());  // yaw 222
  ReplyEnd reply;
  reply.expect(108);
  auto next = (*link)->request(get_frame(108), reply);
  ASSERT_TRUE(next.ok()) << next.error().text();
  ASSERT_TRUE(reply.answered());
  EXPECT_EQ(reply.answer()->payload, (Bytes{0, 0, 0, 0, 0xDE, 0x00}));
  EXPECT_TRUE(reply.skipped().empty());
  // The marker went first, on the connection it was lost on; the SET only after its reply.
  for (const char* line : {"frame 1 1 < 0 1 -", "frame 1 2 < 1 211 de00"}) {
    EXPECT_TRUE(sim->wait_line([&](const std::string& l) { return l == line; })) << line;
  }
  EXPECT_EQ(sim->count_prefix("accept 2"), 0u);
}

// A peer deaf to its connection leaves the markers unanswered: once it has been silent for the
// bound, its connection is replaced, and requests go on on the new one. The id owed on the old
// one is free once the new one has answered a request written after it was left.
TEST(TcpTransmitter, ADeafPeerIsReplacedOnceSilentForItsBound) {
  auto sim = sim_with({"--fault", "108:deaf*1"});
  ASSERT_TRUE(sim);
  TcpTiming timing = fast_timing();
  timing.first_reply_timeout = kShortBound;
  timing.reply_timeout = kShortBound;
  timing.silence_before_replacing = kShortBound;
  auto link = TcpTransmitter::create(sim->endpoint(), timing);
  ASSERT_TRUE(link.ok());
  auto deaf = request(**link, get_frame(108));
  ASSERT_FALSE(deaf.ok());
  EXPECT_EQ(deaf.error().kind(), IoErrorKind::TimedOut);
  // A marker for it, unanswered: the peer has been silent too long.
  EXPECT_FALSE(request(**link, get_frame(108)).ok());
  // The next read goes out on the new connection, after a marker there.
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) answered = request(**link, get_frame(108)).ok();
  EXPECT_TRUE(answered);
  // The marker there is of another id than the one owed on the deaf connection.
  EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "frame 2 1 < 0 2 -"; }));
  EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "frame 2 1 < 0 108 -"; }));
}

// A flight controller behind TCP with one input, whose socket reader runs ahead of its
// processing (as a firmware's socket thread does): each connection is read as bytes come,
// also while processing is paused, and one processor handles them in the order they were read.
// Commands (the ids in `commands`) are applied; every other request is answered, on the newest
// open connection. A connection whose peer closed its side is closed too. What it saw is kept
// as lines: "accept N", "frame N CODE", "reply N CODE", "applied CODE HEX", "closed N",
// "write-failed N".
class ReadAheadPeer {
 public:
  explicit ReadAheadPeer(std::vector<std::uint16_t> commands) : commands_(std::move(commands)) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
    processor_ = std::jthread([this](std::stop_token stop) { process(stop); });
  }
  // The acceptor first, so that no reader is added while they are ended.
  ~ReadAheadPeer() {
    acceptor_ = {};
    processor_ = {};
    std::lock_guard lock(mutex_);
    for (auto& r : readers_) r.request_stop();
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void pause() { set_paused(true); }
  void resume() { set_paused(false); }
  // Closes this connection (counted from 1) as a peer that went away does.
  void close(int connection) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(connection); it != open_.end()) ::shutdown(it->second, SHUT_RDWR);
  }
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool wait_line(const std::string& line, std::chrono::milliseconds bound = kGenerousBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  std::size_t count_prefix(std::string_view prefix) {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // Where the line is among those seen (lines().size() when not seen).
  std::size_t position(const std::string& line) {
    auto all = lines();
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), line) - all.begin());
  }

 private:
  void note(std::string line) {
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  void set_paused(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
    changed_.notify_all();
  }

  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      const int number = ++accepted_;
      open_[number] = fd;
      note("accept " + std::to_string(number));
      readers_.emplace_back(
          [this, fd, number](std::stop_token own) { read_loop(own, fd, number); });
    }
  }

  void read_loop(std::stop_token stop, int fd, int number) {
    std::uint8_t chunk[1024];
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        input_.emplace_back(number, Bytes(chunk, chunk + n));
        changed_.notify_all();
        continue;
      }
      break;
    }
    std::lock_guard lock(mutex_);
    open_.erase(number);
    ::close(fd);
    note("closed " + std::to_string(number));
  }

  void process(std::stop_token stop) {
    Decoder decoder;
    std::vector<MSPMessage> frames;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      changed_.wait_for(lock, 50ms, [&] { return !paused_ && !input_.empty(); });
      if (paused_ || input_.empty()) continue;
      auto [number, bytes] = std::move(input_.front());
      input_.pop_front();
      for (std::uint8_t b : bytes) {
        if (!decoder.feed(b, frames)) continue;
        const MSPMessage frame = frames.back();
        frames.clear();
        note(fmt::format("frame {} {}", number, frame.code));
        if (std::find(commands_.begin(), commands_.end(), frame.code) != commands_.end()) {
          std::string hex;
          for (std::uint8_t x : frame.payload) hex += fmt::format("{:02x}", x);
          note(fmt::format("applied {} {}", frame.code, hex));
          continue;
        }
        reply(frame.code);
      }
    }
  }

  // An empty reply, on the newest open connection (one input: replies go where the peer is).
  void reply(std::uint16_t code) {
    if (open_.empty()) return;
    const auto& [number, fd] = *open_.rbegin();
    const std::uint8_t size = 0, id = static_cast<std::uint8_t>(code);
    const std::uint8_t frame[] = {'$', 'M', '>', size, id, static_cast<std::uint8_t>(size ^ id)};
    if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof frame) {
      note(fmt::format("reply {} {}", number, code));
    } else {
      note(fmt::format("write-failed {}", number));
    }
  }

  const std::vector<std::uint16_t> commands_;
  Fd listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int accepted_ = 0;
  std::map<int, int> open_;  // connection number -> fd
  std::deque<std::pair<int, Bytes>> input_;
  bool paused_ = false;
  std::vector<std::string> lines_;
  std::list<std::jthread> readers_;  // joined when they go, after the destructor's body
  std::jthread acceptor_;
  std::jthread processor_;
};
// A command is never the first frame of a connection: a peer that answers a read and then
// closes while a SET waits fails that SET unwritten, and the next one goes on a new connection
// only after a marker was answered there.
TEST(TcpTransmitter, ACommandGoesOnlyOnAConnectionThatHasAnswered) {
  ReadAheadPeer peer({200});
  auto link = TcpTransmitter::create(peer.endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(request(**link, get_frame(101)).ok());
  Encoder encoder;
  // The peer goes away while the SET waits for its claim.
  auto closing = (*link)->send(encoder.encode_v2(200, Bytes{1}, 1).value(), [&](bool now) {
    if (!now) return true;
    peer.close(1);
    return peer.wait_line("closed 1");
  });
  ASSERT_FALSE(closing.ok());
  EXPECT_EQ(closing.error().kind(), IoErrorKind::ConnectionReset) << closing.error().text();
  auto sent = (*link)->send(encoder.encode_v2(200, Bytes{2}, 1).value());
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_TRUE(peer.wait_line("applied 200 02"));
  EXPECT_EQ(peer.position("applied 200 01"), peer.lines().size());
  // On the new connection a marker was answered before the SET arrived.
  const auto lines = peer.lines();
  const auto set_at = peer.position("frame 2 200");
  const auto replied = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("reply 2 ", 0) == 0;
  });
  EXPECT_LT(static_cast<std::size_t>(replied - lines.begin()), set_at);
}

// A SET left unconfirmed on a connection given up on may still act: its flight controller read
// it in and holds it. Its peer's close proves nothing; a later SET acts only after it.
TEST(TcpTransmitter, ACommandLeftUnconfirmedIsNeverOvertaken) {
  ReadAheadPeer peer({200});
  TcpTiming timing = fast_timing();
  timing.reply_timeout = kShortBound;
  timing.first_reply_timeout = kShortBound;
  timing.silence_before_replacing = 2 * kShortBound;
  auto link = TcpTransmitter::create(peer.endpoint(), timing);
  ASSERT_TRUE(link.ok());
  Encoder encoder;
  ASSERT_TRUE(request(**link, get_frame(101)).ok());
  ASSERT_TRUE((*link)->send(encoder.encode_v2(200, Bytes{1}, 1).value()).ok());
  ASSERT_TRUE((*link)->confirm().ok());
  peer.pause();
  ASSERT_TRUE((*link)->send(encoder.encode_v2(200, Bytes{2}, 1).value()).ok());
  ASSERT_FALSE((*link)->confirm().ok());  // unconfirmed: it may act
  // Silent past the bound: the connection is replaced, and its peer closes it.
  for (int i = 0; i < 50 && peer.accepted() < 2; ++i) (void)request(**link, get_frame(101));
  ASSERT_EQ(peer.accepted(), 2);
  ASSERT_TRUE(peer.wait_line("closed 1"));
  // While it stays silent, and once it resumes, later SETs are tried until one is confirmed.
  bool confirmed = false;
  for (int i = 0; i < 60 && !confirmed; ++i) {
    if (i == 3) peer.resume();
    const std::uint8_t n = static_cast<std::uint8_t>(3 + i);
    confirmed = (*link)->send(encoder.encode_v2(200, Bytes{n}, 1).value()).ok() &&
                (*link)->confirm().ok();
  }
  ASSERT_TRUE(confirmed);
  const auto lines = peer.lines();
  const auto unconfirmed = peer.position("applied 200 02");
  ASSERT_LT(unconfirmed, lines.size());
  for (std::size_t i = 0; i < unconfirmed; ++i) {
    EXPECT_FALSE(lines[i].rfind("applied 200 ", 0) == 0 && lines[i] != "applied 200 01")
        << lines[i] << " acted before the SET left unconfirmed";
  }
}

// A flight controller that stays silent gets a new connection after the silence bound, then
// ever more rarely: twice the wait each time.
TEST(TcpTransmitter, ASilentPeerGetsFewNewConnections) {
  ReadAheadPeer peer({});
  TcpTiming timing = fast_timing();
  timing.reply_timeout = 50ms;
  timing.first_reply_timeout = 50ms;
  timing.silence_before_replacing = 100ms;
  auto link = TcpTransmitter::create(peer.endpoint(), timing);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(request(**link, get_frame(101)).ok());
  peer.pause();
  // Replacements after 0.1, 0.3, 0.7 and 1.5 s of silence; one marker each 50 ms meanwhile.
  const auto stall_end = std::chrono::steady_clock::now() + 1600ms;
  int tries = 0;
  while (std::chrono::steady_clock::now() < stall_end) {
    EXPECT_FALSE(request(**link, get_frame(101)).ok());
    ++tries;
  }
  EXPECT_LE(peer.accepted(), 5) << tries << " requests";
  peer.resume();
  // Each try is bounded by the short reply bound, which a loaded machine may miss a few times.
  const auto give_up_at = std::chrono::steady_clock::now() + kGenerousBound;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < give_up_at) {
    answered = request(**link, get_frame(101)).ok();
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(peer.count_prefix("write-failed"), 0u)
      << fmt::format("{}", fmt::join(peer.lines(), "\n"));
}

// Whether the other end of the pair has been closed, waiting at most `wait` for it.
bool hung_up(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 20) > 0 && (p.revents & POLLHUP) != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// A retired connection is closed once the flight controller can write nothing more on it: it
// answered on a later connection, or the linger is over; a stop or a full capacity closes it
// too. An answer on the retired connection itself, or on an earlier one, keeps it open.
TEST(ConnectionRetirer, ClosesOnlyOnceAnsweredPastOrItsTimeIsUp) {
  enum class Then { Nothing, Stop, RetireAnother, AnsweredOn5, AnsweredOn4 };
  struct Case {
    const char* what;
    std::chrono::milliseconds linger;
    std::size_t capacity;
    Then then;
    bool closed;
  } cases[] = {
      {"time up", 100ms, 4, Then::Nothing, true},
      {"stop", 60s, 4, Then::Stop, true},
      {"capacity", 60s, 1, Then::RetireAnother, true},
      {"answered on a later connection", 60s, 4, Then::AnsweredOn5, true},
      {"answered on itself", 60s, 4, Then::AnsweredOn4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::stop_source stop;
    ConnectionRetirer retirer(c.linger, c.capacity, stop.get_token());
    int first[2], second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    Fd peer(first[1]), other_peer(second[1]);
    retirer.retire(Fd(first[0]), 4);
    switch (c.then) {
      case Then::RetireAnother:
        retirer.retire(Fd(second[0]), 5);
        break;
      case Then::Stop:
        stop.request_stop();
        break;
      case Then::AnsweredOn5:
        retirer.answered_on(5);
        break;
      case Then::AnsweredOn4:
        retirer.answered_on(4);
        break;
      case Then::Nothing:
        break;
    }
    if (c.then != Then::RetireAnother) ::close(second[0]);
    if (c.closed) {
      EXPECT_TRUE(hung_up(peer.get(), 10s));
    } else {
      EXPECT_FALSE(hung_up(peer.get(), 200ms));
      EXPECT_EQ(retirer.holding(), 1u);
    }
    if (c.then == Then::RetireAnother) {
      EXPECT_EQ(retirer.holding(), 1u);
    }
  }
}

// Whether the peer closed a retired connection itself (it reads nothing more from it) is told
// apart from our closing it when its time is up; either way it is done by the same rule.
TEST(ConnectionRetirer, TellsWhichConnectionsTheirPeerClosed) {
  ConnectionRetirer retirer(300ms, 4, {});
  int by_peer[2], by_time[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, by_peer), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, by_time), 0);
  Fd waiting_peer(by_time[1]);
  retirer.retire(Fd(by_peer[0]), 1);
  retirer.retire(Fd(by_time[0]), 2);
  ::close(by_peer[1]);
  EXPECT_TRUE(hung_up(waiting_peer.get(), 10s));
  const auto until = std::chrono::steady_clock::now() + kGenerousBound;
  while (retirer.holding() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(retirer.peer_closed(1));
  EXPECT_FALSE(retirer.peer_closed(2));
  // The one its peer closed is done; the one we closed is done once answered past and quiet,
  // as if it were still open: our closing it holds nothing back.
  EXPECT_TRUE(retirer.done(1));
  EXPECT_FALSE(retirer.done(2));
  retirer.answered_on(3);
  while (!retirer.done(2) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(retirer.done(2));
}

// The connection commands are held behind is remembered however many are retired after it,
// so that the hold still ends when it is done.
TEST(ConnectionRetirer, RemembersTheConnectionItIsAskedAbout) {
  ConnectionRetirer retirer(60s, 4, {});
  std::vector<Fd> peers;
  auto retire = [&](std::uint64_t id, bool asked) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peers.emplace_back(pair[1]);
    retirer.retire(Fd(pair[0]), id, false, asked);
  };
  retire(1, true);
  for (std::uint64_t id = 2; id <= 40; ++id) retire(id, false);
  retirer.answered_on(41);
  const auto until = std::chrono::steady_clock::now() + kGenerousBound;
  while (!retirer.done(1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(retirer.done(1));
  EXPECT_FALSE(retirer.done(2));  // forgotten: nobody asks about it
}

TEST(ConnectionRetirer, ReadsWhatTheRetiredPeerStillSends) {
  ConnectionRetirer retirer(60s, 4, {});
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd peer(pair[1]);
  retirer.retire(Fd(pair[0]));
  // Far more than the socket buffers hold: every write goes through only if it is read.
  timeval bound{10, 0};
  ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound), 0);
  const Bytes chunk(64 * 1024, 0x24);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(chunk.size()))
        << i;
  }
  // Still open: nothing of the linger has run out.
  EXPECT_FALSE(hung_up(peer.get(), 100ms));
}

TEST(TcpTransmitter, APeerThatStopsReadingFailsTheWriteWithinItsBound) {
  auto sim = sim_with({"--fault", "11:deaf*1"});
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  Encoder encoder;
  ASSERT_TRUE((*link)->send(encoder.encode_v2(11, Bytes{'A'}, 1).value()).ok());
  ASSERT_TRUE(sim->wait_line([](const std::string& l) { return l == "deaf 1"; }));
  const Bytes big(Encoder::kMaxPayload, 0);
  std::optional<IoError> failure;
  for (int i = 0; i < 1000 && !failure; ++i) {  // the socket buffers hold a few megabytes
    auto sent = (*link)->send(encoder.encode_v2(200, big, 1).value());
    if (!sent.ok()) failure = sent.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), IoErrorKind::TimedOut);
  // Not taken into the buffers, or taken and never acknowledged.
  EXPECT_TRUE(failure->text() == "Запись не завершена за 300 мс" ||
              failure->text() == "Команда не принята за 300 мс")
      << failure->text();
  EXPECT_FALSE((*link)->reconnect_failed());
  // The connection given up on is replaced by the next write.
  auto reply = request(**link, get_frame(101));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(first_frame(*reply)->code, 101);
  EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "accept 2"; }));
}

TEST(TcpTransmitter, StopCutsABlockedWriteShort) {
  auto sim = sim_with({"--fault", "11:deaf*1"});
  ASSERT_TRUE(sim);
  std::stop_source stop;
  TcpTiming timing = fast_timing();
  timing.write_timeout = 60s;  // only the stop can end this wait in time
  auto link = TcpTransmitter::create(sim->endpoint(), timing, stop.get_token());
  ASSERT_TRUE(link.ok());
  Encoder encoder;
  ASSERT_TRUE((*link)->send(encoder.encode_v2(11, Bytes{'A'}, 1).value()).ok());
  ASSERT_TRUE(sim->wait_line([](const std::string& l) { return l == "deaf 1"; }));
  stop.request_stop();
  const Bytes big(Encoder::kMaxPayload, 0);
  std::optional<IoError> failure;
  for (int i = 0; i < 1000 && !failure; ++i) {
    auto sent = (*link)->send(encoder.encode_v2(200, big, 1).value());
    if (!sent.ok()) failure = sent.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), IoErrorKind::Interrupted);
}

TEST(TcpTransmitter, ReplySplitAcrossSegmentsIsCollectedWhole) {
  auto sim = sim_with({"--fault", "108:split=2/0.03"});
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  auto reply = request(**link, get_frame(108));
  ASSERT_TRUE(reply.ok());
  auto frame = first_frame(*reply);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->code, 108);
  EXPECT_FALSE(frame->checksum_error);
}

TEST(TcpTransmitter, GarbageAroundTheFrameIsReturnedWithIt) {
  auto sim = sim_with({"--fault", "108:garbage=001337"});
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  auto reply = request(**link, get_frame(108));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(first_frame(*reply)->code, 108);
}

TEST(TcpTransmitter, LongReplyIsCutAt2048AndTheRestDrained) {
  // A 3000-byte payload without '$' bytes: a V1 jumbo reply of 3007 bytes.
  auto sim = sim_with({"--reply", "46=" + std::string(6000, '5')});
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  auto big = request(**link, get_frame(46));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 2048u);
  auto next = request(**link, get_frame(101));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(first_frame(*next)->code, 101);
}

TEST(TcpTransmitter, PeerCloseFailsOnceThenTheLinkReconnects) {
  auto sim = sim_with({"--fault", "108:close*1"});
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  LogCapture log;
  auto closed = request(**link, get_frame(108));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(closed.error().text(), "Соединение закрыто");

  // The next write may still be accepted by the half-closed socket (the request then fails
  // as the peer is gone); a write that fails reconnects and the request succeeds.
  std::optional<MSPMessage> answered;
  for (int i = 0; i < 3 && !answered; ++i) {
    auto reply = request(**link, get_frame(101));
    if (reply.ok()) {
      answered = first_frame(*reply);
    } else {
      EXPECT_EQ(reply.error().kind(), IoErrorKind::ConnectionReset) << reply.error().text();
    }
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->code, 101);
  EXPECT_TRUE(log.contains("Подключение установлено за 1 попытки"));
  EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "accept 2"; }));
}

TEST(TcpTransmitter, SetsAfterTheConnectionBrokeReconnectAndReachTheWire) {
  // The simulator closes the connection when the first SET 11 arrives.
  auto sim = sim_with({"--fault", "11:close*1"});
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  Encoder encoder;
  ASSERT_TRUE((*link)->send(encoder.encode_v2(11, Bytes{'A'}, 1).value()).ok());
  ASSERT_TRUE(sim->wait_line([](const std::string& l) { return l == "closed 1"; }));
  LogCapture log;
  // RC overrides after the break: every one of them reaches the flight controller.
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto sent = (*link)->send(encoder.encode_v2(200, Bytes{0xDC, 0x05, i, 0}, 1).value());
    EXPECT_TRUE(sent.ok()) << sent.error().text();
  }
  EXPECT_TRUE(log.contains("Подключение установлено за 1 попытки"));
  for (const char* line : {"frame 2 2 < 1 200 dc050000", "frame 2 2 < 1 200 dc050100",
                           "frame 2 2 < 1 200 dc050200"}) {
    EXPECT_TRUE(sim->wait_line([&](const std::string& l) { return l == line; })) << line;
  }
  EXPECT_FALSE((*link)->reconnect_failed());
}

// A flight controller that dies with a SET unread (a firmware killed and started again): the
// marker that would confirm it finds the connection gone and goes on a new one, where the new
// flight controller answers it. That answer says nothing of the SET, which was never read.
TEST(TcpTransmitter, AnAnswerOnALaterConnectionNeverConfirmsASet) {
  // The simulator drops the first SET 11 unread and closes the connection.
  auto sim = sim_with({"--fault", "11:lost*1"});
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  Encoder encoder;
  ASSERT_TRUE(request(**link, get_frame(101)).ok());
  ASSERT_TRUE((*link)->send(encoder.encode_v2(11, Bytes{'A'}, 1).value()).ok());
  ASSERT_TRUE(sim->wait_line([](const std::string& l) { return l == "closed 1"; }));
  auto confirmed = (*link)->confirm();
  EXPECT_FALSE(confirmed.ok()) << "a SET the flight controller never read was confirmed";
  EXPECT_FALSE(sim->wait_line([](const std::string& l) { return l.rfind("applied 11 ", 0) == 0; },
                              std::chrono::milliseconds(200)));
}

TEST(TcpTransmitter, AFailedReconnectIsReportedUntilTheLinkIsBack) {
  const int port = testing::free_loopback_port();
  auto sim = sim_with({"--tcp", std::to_string(port), "--fault", "11:close*1"});
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create("127.0.0.1:" + std::to_string(port), fast_timing());
  ASSERT_TRUE(link.ok());
  Encoder encoder;
  ASSERT_TRUE((*link)->send(encoder.encode_v2(11, Bytes{'A'}, 1).value()).ok());
  ASSERT_TRUE(sim->wait_line([](const std::string& l) { return l == "closed 1"; }));
  sim.reset();  // nobody listens any more

  auto lost = request(**link, get_frame(101));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind(), IoErrorKind::NotConnected);
  EXPECT_TRUE((*link)->reconnect_failed());

  sim = sim_with({"--tcp", std::to_string(port)});
  ASSERT_TRUE(sim);
  auto back = request(**link, get_frame(101));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(first_frame(*back)->code, 101);
  EXPECT_FALSE((*link)->reconnect_failed());
}

TEST(TcpTransmitter, SendWritesWithoutReading) {
  auto sim = sim_with();
  ASSERT_TRUE(sim);
  auto link = TcpTransmitter::create(sim->endpoint(), fast_timing());
  ASSERT_TRUE(link.ok());
  Encoder encoder;
  ASSERT_TRUE((*link)->send(encoder.encode_v2(211, Bytes{0x2C, 0x01}, 1).value()).ok());
  EXPECT_TRUE(sim->wait_line([](const std::string& l) { return l == "frame 1 2 < 1 211 2c01"; }));
  // The heading SET changed what the attitude read answers: yaw 300.
  auto reply = request(**link, get_frame(108));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(first_frame(*reply)->payload, (Bytes{0, 0, 0, 0, 0x2C, 0x01}));
}

TEST(TcpTransmitter, StopCutsTheReplyWaitShort) {
  auto sim = sim_with({"--fault", "108:silent"});
  ASSERT_TRUE(sim);
  std::stop_source stop;
  TcpTiming timing = fast_timing();
  timing.first_reply_timeout = 60s;  // only the stop can end this wait in time
  auto link = TcpTransmitter::create(sim->endpoint(), timing, stop.get_token());
  ASSERT_TRUE(link.ok());
  std::thread stopper([&] {
    sim->wait_line([](const std::string& l) { return l.rfind("frame 1 1 < 0 108", 0) == 0; });
    stop.request_stop();
  });
  auto reply = request(**link, get_frame(108));
  stopper.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), IoErrorKind::Interrupted) << reply.error().text();
}

TEST(TcpTransmitter, StopCutsTheReconnectScheduleShort) {
  const int port = testing::free_loopback_port();
  std::stop_source stop;
  TcpTiming timing = fast_timing();
  timing.pause = [&](std::chrono::milliseconds, std::stop_token) { stop.request_stop(); };
  LogCapture log;
  auto link = TcpTransmitter::create("127.0.0.1:" + std::to_string(port), timing, stop.get_token());
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind(), IoErrorKind::Interrupted);
  EXPECT_FALSE(log.contains("Reconnect attempt 2 failed"));
}

// The DXL tunnel's ids: a forward goes as a command, a fetch as a read.
constexpr std::uint16_t kForward = 0x3000;
constexpr std::uint16_t kFetch = 0x3001;

// A flight controller with an input per connection: each connection is read by a reader of its
// own, which applies its commands and answers its requests on it, in the order read. A
// connection can be left unread for a while (as a firmware serving a new connection leaves an
// old one); read again, its backlog is served, and at its end (our half-close) it is closed,
// or kept open by a peer that never closes.
class InputPerConnectionPeer {
 public:
  InputPerConnectionPeer(std::vector<std::uint16_t> commands, bool closes)
      : commands_(std::move(commands)), closes_(closes) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~InputPerConnectionPeer() {
    acceptor_ = {};
    std::lock_guard lock(mutex_);
    for (auto& r : readers_) r.request_stop();
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connection `number` (counted from 1) is not read for this long from now.
  void leave_unread(int number, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    unread_until_[number] = std::chrono::steady_clock::now() + pause;
  }
  // When it was read again, once it has been.
  std::optional<std::chrono::steady_clock::time_point> read_again(int number) {
    std::lock_guard lock(mutex_);
    auto it = read_again_.find(number);
    if (it == read_again_.end()) return std::nullopt;
    return it->second;
  }
  // When the first reply went on it, once one has.
  std::optional<std::chrono::steady_clock::time_point> first_reply(int number) {
    std::lock_guard lock(mutex_);
    auto it = first_reply_.find(number);
    if (it == first_reply_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Whether the connection is to be left unread now; the first time it no longer is, noted.
  bool unread(int number) {
    std::lock_guard lock(mutex_);
    auto it = unread_until_.find(number);
    if (it == unread_until_.end()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < it->second) return true;
    read_again_.emplace(number, now);
    return false;
  }

  void accept_loop(std::stop_token stop) {
    int accepted = 0;
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int number = ++accepted;
      std::lock_guard lock(mutex_);
      readers_.emplace_back(
          [this, fd, number](std::stop_token own) { serve(own, Fd(fd), number); });
    }
  }

  void serve(std::stop_token stop, Fd fd, int number) {
    Decoder decoder;
    Encoder encoder;
    std::vector<MSPMessage> frames;
    std::uint8_t chunk[1024];
    while (!stop.stop_requested()) {
      if (unread(number)) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0 || unread(number)) continue;
      ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (!decoder.feed(chunk[i], frames)) continue;
        const std::uint16_t code = frames.back().code;
        frames.clear();
        if (std::find(commands_.begin(), commands_.end(), code) != commands_.end()) continue;
        const ByteView request = encoder.encode(code, {}).value();
        Bytes reply(request.begin(), request.end());
        reply[2] = '>';  // the same frame, as an answer
        if (::send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
          std::lock_guard lock(mutex_);
          first_reply_.emplace(number, std::chrono::steady_clock::now());
        }
      }
    }
    while (!closes_ && !stop.stop_requested()) std::this_thread::sleep_for(20ms);
  }

  const std::vector<std::uint16_t> commands_;
  const bool closes_;
  Fd listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<int, std::chrono::steady_clock::time_point> unread_until_;
  std::map<int, std::chrono::steady_clock::time_point> read_again_;
  std::map<int, std::chrono::steady_clock::time_point> first_reply_;
  std::list<std::jthread> readers_;  // joined when they go, after the destructor's body
  std::jthread acceptor_;
};

struct PauseCase {
  const char* name;
  std::chrono::seconds pause;
  bool closes;
};
void PrintTo(const PauseCase& c, std::ostream* out) { *out << c.name; }

class OldConnectionLeftUnread : public ::testing::TestWithParam<PauseCase> {};

// A flight controller stops reading its connection while a SET on it is unconfirmed, is served
// a new one once silent past the bound, and reads the old one again after the pause. Commands
// and DXL reads answer OK again within 2 s of that at the latest, whether it then closes the
// old connection or not: the hold of the unconfirmed SET ends when the old connection is done.
TEST_P(OldConnectionLeftUnread, CommandsAnswerOkWithinTwoSecondsOfTheResume) {
  const PauseCase& c = GetParam();
  InputPerConnectionPeer peer({200, kForward}, c.closes);
  auto created = TcpTransmitter::create(peer.endpoint());  // the real timings
  ASSERT_TRUE(created.ok()) << created.error().text();
  TcpTransmitter& link = **created;
  Encoder encoder;
  auto send = [&](std::uint16_t code, std::uint8_t value) {
    auto frame = encoder.encode_v2(code, Bytes{value}, 1).value();
    return link.send(Bytes(frame.begin(), frame.end()));
  };
  auto set = [&](std::uint8_t value) {
    auto sent = send(200, value);
    return sent ? link.confirm() : sent;
  };
  auto dxl_read = [&]() -> IoStatus {
    if (auto sent = send(kForward, 2); !sent) return sent;
    auto fetched = request(link, get_frame(kFetch));
    if (!fetched) return fetched.error();
    return {};
  };
  ASSERT_TRUE(set(1).ok());
  peer.leave_unread(1, c.pause);
  ASSERT_TRUE(send(200, 2).ok());
  ASSERT_FALSE(link.confirm().ok());
  // Calls go on through the pause, as callers' would.
  std::optional<std::chrono::steady_clock::time_point> set_ok, dxl_ok;
  const auto give_up_at = std::chrono::steady_clock::now() + c.pause + kGenerousBound;
  std::string set_failed, dxl_failed;  // the last failure of each
  std::uint8_t value = 3;
  while ((!set_ok || !dxl_ok) && std::chrono::steady_clock::now() < give_up_at) {
    const auto tried = std::chrono::steady_clock::now();
    if (!set_ok) {
      auto done = set(value++);
      if (done)
        set_ok = std::chrono::steady_clock::now();
      else
        set_failed = done.error().text();
    }
    if (!dxl_ok) {
      auto done = dxl_read();
      if (done)
        dxl_ok = std::chrono::steady_clock::now();
      else
        dxl_failed = done.error().text();
    }
    // Refused at once: tried again as often as a caller would.
    if (std::chrono::steady_clock::now() - tried < 20ms) std::this_thread::sleep_for(20ms);
  }
  // Done before the peer reads the old connection again, or after: either is in time.
  auto resumed = peer.read_again(1);
  while (!resumed && std::chrono::steady_clock::now() < give_up_at) {
    std::this_thread::sleep_for(20ms);
    resumed = peer.read_again(1);
  }
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(set_ok) << set_failed;
  ASSERT_TRUE(dxl_ok) << dxl_failed;
  // Within 2 s of the flight controller's first answer on the new connection, too.
  const auto answered = peer.first_reply(2);
  ASSERT_TRUE(answered);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (auto from : {*resumed, *answered}) {
    EXPECT_LE(*set_ok - from, 2s) << "SET " << ms(*set_ok - from) << " ms after "
                                  << (from == *resumed ? "the resume" : "the first answer");
    EXPECT_LE(*dxl_ok - from, 2s) << "DXL read " << ms(*dxl_ok - from) << " ms after "
                                  << (from == *resumed ? "the resume" : "the first answer");
  }
}

INSTANTIATE_TEST_SUITE_P(Pauses, OldConnectionLeftUnread,
                         ::testing::Values(PauseCase{"Pause12sThenClosed", 12s, true},
                                           PauseCase{"Pause18sThenClosed", 18s, true},
                                           PauseCase{"Pause12sNeverClosed", 12s, false},
                                           PauseCase{"Pause18sNeverClosed", 18s, false}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vek::msp
