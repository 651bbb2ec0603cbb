// The listener's bounds on plain sockets (served, waiting, queued), and on a gRPC server whose
// connections end by gRPC's own close.

#include "rpc/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "echo.pb.h"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "util/testing/eventually.hpp"

namespace vek::rpc {
namespace {

using vek::testing::eventually;

// A client socket connected to [::1]:port (the handshake is the kernel's: it completes while
// the connection waits in the listen queue).
class Peer {
 public:
  explicit Peer(int port) : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  int local_port() const { return port_of(fd_, ::getsockname); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  template <class Name>
  static int port_of(int fd, Name name) {
    sockaddr_in6 sa{};
    socklen_t length = sizeof sa;
    if (name(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return -1;
    return ntohs(sa.sin6_port);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// What the listener handed over, as a receiver that ends a connection as gRPC does: shut down
// both ways, then closed.
class Receiver {
 public:
  ~Receiver() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void take(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return fds_.size();
  }
  // The client port of the i-th connection handed over.
  int peer_port(std::size_t i) {
    std::lock_guard lock(mutex_);
    return Peer::port_of(fds_.at(i), ::getpeername);
  }
  void end(std::size_t i) {
    std::lock_guard lock(mutex_);
    ::shutdown(fds_.at(i), SHUT_RDWR);
    ::close(fds_.at(i));
    fds_.at(i) = -1;
  }

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
};

// The connections waiting in the listen queue of the IPv6 listener on `port` (its receive
// queue, as the kernel shows it).
std::optional<int> listen_queue(int port) {
  std::ifstream table("/proc/net/tcp6");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "0A") continue;  // listening
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

std::unique_ptr<Listener> started(ConnectionLimits limits, Receiver& receiver) {
  auto listener = Listener::open("[::1]:0", limits);
  EXPECT_TRUE(listener.ok());
  if (!listener.ok()) return nullptr;
  EXPECT_TRUE(listener.value()->start([&receiver](int fd) { receiver.take(fd); }).ok());
  return std::move(listener.value());
}

TEST(Listener, ConnectionsBeyondTheServersBoundWaitInTheListenQueueUntilOneEnds) {
  Receiver receiver;
  auto listener = started({.per_server = 2, .per_peer = 2, .waiting = 2}, receiver);
  ASSERT_NE(listener, nullptr);
  Peer first(listener->port()), second(listener->port());
  ASSERT_TRUE(eventually([&] { return receiver.count() == 2; }));
  Peer third(listener->port());
  ASSERT_TRUE(third.connected());
  ASSERT_TRUE(eventually([&] { return listen_queue(listener->port()) == 1; }))
      << "the third connection was taken from the listen queue";
  EXPECT_EQ(receiver.count(), 2u);
  EXPECT_EQ(listener->served(), 2u);

  receiver.end(0);  // the receiver ends a connection: its place is free
  ASSERT_TRUE(eventually([&] { return receiver.count() == 3; }));
  EXPECT_EQ(receiver.peer_port(2), third.local_port());
  EXPECT_EQ(listen_queue(listener->port()), 0);

  // The client's own close is not the end: the receiver holds the connection until it closes.
  second.close();
  Peer fourth(listener->port());
  ASSERT_TRUE(eventually([&] { return listen_queue(listener->port()) == 1; }));
  receiver.end(1);
  ASSERT_TRUE(eventually([&] { return receiver.count() == 4; }));
  EXPECT_EQ(receiver.peer_port(3), fourth.local_port());
}

TEST(Listener, APeerAtItsBoundWaitsAcceptedAndGoesWhenItCloses) {
  Receiver receiver;
  auto listener = started({.per_server = 4, .per_peer = 1, .waiting = 1}, receiver);
  ASSERT_NE(listener, nullptr);
  Peer first(listener->port());
  ASSERT_TRUE(eventually([&] { return receiver.count() == 1; }));
  {
    Peer gives_up(listener->port());
    ASSERT_TRUE(eventually([&] { return listener->waiting() == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return listener->waiting() == 0; }));
  Peer second(listener->port());
  ASSERT_TRUE(eventually([&] { return listener->waiting() == 1; }));
  Peer third(listener->port());  // beyond the waiting bound: it stays in the listen queue
  ASSERT_TRUE(eventually([&] { return listen_queue(listener->port()) == 1; }));

  receiver.end(0);
  ASSERT_TRUE(eventually([&] { return receiver.count() == 2; }));
  EXPECT_EQ(receiver.peer_port(1), second.local_port());
  ASSERT_TRUE(eventually([&] { return listener->waiting() == 1; }));  // the third, now
  EXPECT_EQ(receiver.count(), 2u);
}

TEST(Listener, AConnectionWhoseClientLeftWhileQueuedIsNeverHandedOver) {
  Receiver receiver;
  auto listener = started({.per_server = 1, .per_peer = 1, .waiting = 1}, receiver);
  ASSERT_NE(listener, nullptr);
  Peer first(listener->port());
  ASSERT_TRUE(eventually([&] { return receiver.count() == 1; }));
  Peer left(listener->port());
  Peer stays(listener->port());
  ASSERT_TRUE(eventually([&] { return listen_queue(listener->port()) == 2; }));
  left.close();
  receiver.end(0);
  ASSERT_TRUE(eventually([&] { return receiver.count() == 2; }));
  EXPECT_EQ(receiver.peer_port(1), stays.local_port());
}

TEST(Listener, RefusesAnAddressTakenOrUnknown) {
  Receiver receiver;
  auto listener = started({}, receiver);
  ASSERT_NE(listener, nullptr);
  auto second = Listener::open("[::1]:" + std::to_string(listener->port()), {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
  auto unknown = Listener::open("localhost:1", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text, "transport error");
}

// gRPC ends a connection its client closed; the listener sees that and serves the one waiting.
TEST(Listener, AGrpcServerServesTheWaitingConnectionOnceAnotherCloses) {
  using vek::testing::Text;
  using google::protobuf::Empty;
  auto echo = [](const Text& r) -> Answer<Text> { return r; };
  auto empty = [](const Text&) -> Answer<Empty> { return Empty(); };
  auto server = Server::start(
      {.address = "[::1]:0",
       .services = {{"vek.testing.Echo",
                     {row("Echo", Mode::Inline, echo), row("Grow", Mode::Inline, echo),
                      row("Fail", Mode::Inline, empty), row("Block", Mode::Inline, empty),
                      row("Later", Mode::Inline, echo)}}},
       .connections = {.per_server = 1, .per_peer = 1, .waiting = 1}});
  ASSERT_TRUE(server.ok()) << server.error().text;
  std::string target = "ipv6:[::1]:" + std::to_string(server.value()->port());
  Text request;
  request.set_text("ping");

  std::optional<Client> first(Client(Client::make_channel(target)));
  auto answer = first->call<Text>("/vek.testing.Echo/Echo", request,
                                                vek::testing::StopAfter().token());
  ASSERT_TRUE(std::holds_alternative<Text>(answer)) << display(std::get<CallStatus>(answer));

  Client second(Client::make_channel(target));
  std::atomic<bool> answered{false};
  CallHandle pending = second.call_async<Text>(
      "/vek.testing.Echo/Echo", request,
      [&answered](Answer<Text> a) { answered = std::holds_alternative<Text>(a); });
  first.reset();  // the channel goes, gRPC closes the connection on the server's side
  EXPECT_TRUE(eventually([&] { return answered.load(); }));
}

}  // namespace
}  // namespace vek::rpc
