// The server against raw peers: malformed, slow, silent, closing and over-long clients on
// HTTP/1, and stream resets on HTTP/2 through an nghttp2 client session.

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "http/body.hpp"
#include "http/server.hpp"
#include "http/testing/h2_peer.hpp"
#include "http/testing/peer.hpp"

namespace vek::http {
namespace {

using namespace std::chrono_literals;

using testing::H2Peer;
using testing::Peer;

std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The status line of the answer to a plain GET sent on `peer`; empty when none came.
std::string read_status(Peer& peer) {
  if (!peer.send("GET /t/read HTTP/1.1\r\nHost: localhost\r\n\r\n")) return {};
  return status_of(peer.read_answer());
}

// The :status of the answer to a plain GET on a new stream; empty when the connection ended
// first.
std::string read_status(H2Peer& client) {
  int32_t id = client.request("GET", "/t/read", {}, nullptr);
  return client.wait_closed(id) ? client.result(id).status() : std::string();
}

// Handlers that report what happened to their requests.
struct Probe {
  std::mutex mutex;
  std::vector<std::promise<void>> cancelled{8};
  int cancel_count = 0;
  std::vector<std::thread::id> cancel_threads;  // where each cancel hook ran
  std::vector<Responder> held;
  std::condition_variable held_more;
  std::condition_variable cancel_more;

  void cancelled_once() {
    std::lock_guard lock(mutex);
    if (cancel_count < static_cast<int>(cancelled.size())) cancelled[cancel_count].set_value();
    ++cancel_count;
    cancel_threads.push_back(std::this_thread::get_id());
    cancel_more.notify_all();
  }
  // Whether `n` handlers have been cancelled within `bound`.
  bool cancelled_within(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return cancel_more.wait_for(lock, bound, [&] { return cancel_count >= n; });
  }
  void answer(std::size_t n, Response response) {
    std::lock_guard lock(mutex);
    held.at(n).answer(std::move(response));
  }
  bool wait_cancelled(int n) {
    return cancelled[n - 1].get_future().wait_for(20s) == std::future_status::ready;
  }
  // Until `n` handlers hold their requests.
  bool wait_held(std::size_t n) {
    std::unique_lock lock(mutex);
    return held_more.wait_for(lock, 20s, [&] { return held.size() >= n; });
  }
};

// A handler that keeps its loop's thread until let go: its connection's strand, and every
// other connection on that loop, are busy meanwhile.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Longer than any bound a test waits with while it holds the gate.
    changed.wait_for(lock, 60s, [this] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    options.port = 0;
    // Holds the request unanswered until the test answers it.
    Handler hold = [this](Request, Responder r) {
      r.on_cancel([this] { probe_.cancelled_once(); });
      std::lock_guard lock(probe_.mutex);
      probe_.held.push_back(std::move(r));
      probe_.held_more.notify_all();
    };
    auto rows = nest("/t", {
        {Method::Get, "/read", BodyRule::None,
         [](Request, Responder r) { r.answer({200, {{"content-type", "application/json"}}, "{}"}); }},
        {Method::Post, "/echo", BodyRule::Json,
         [](Request request, Responder r) { r.answer({200, {}, std::to_string(request.body.size())}); }},
        {Method::Get, "/held", BodyRule::None, hold},
        {Method::Post, "/held", BodyRule::Json, hold},
        {Method::Get, "/throws", BodyRule::None,
         [](Request, Responder) { throw std::runtime_error("handler fault"); }},
        {Method::Get, "/block", BodyRule::None,
         [this](Request, Responder r) {
           gate_.enter_and_wait();
           r.answer({200, {}, "let go"});
         }},
    });
    auto server = Server::start(options, std::make_shared<const Router>(std::move(rows)));
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(*server);
  }

  void TearDown() override {
    gate_.release();  // a failed test must not leave a loop held
    server_.reset();
  }

  std::uint16_t port() const { return server_->port(); }

  Probe probe_;
  Gate gate_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RefusesMalformedHeadsAndCloses) {
  start();
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GET /t/read HTTP/1.1\r\nHost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"G(T /t/read HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /t/read HTTP/7.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /t/read HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /t/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"GET /t/" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"GET /t/read HTTP/1.1\r\nHost: localhost\r\nx-big: " + std::string(70000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // The request line is within its limit: the head is what is too large.
      {"GET /t/" + std::string(10000, 'a') +
           " HTTP/1.1\r\nHost: localhost\r\nx-big: " + std::string(70000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /t/read HTTP/1.1\r\nx-a: " + std::string(3000, 'a') +
           "\r\nx-b: " + std::string(70000, 'b'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Bare line feeds are refused at once, not waited on until the head time-out.
      {"GET /t/read HTTP/1.1\nHost: localhost\n\n", "HTTP/1.1 400 Bad Request"},
      {"GET /t/read HTTP/1.1\r\nHost: localhost\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /t/read HTTP/1.1\r\nHost: localhost\r\n\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    Peer peer(port());
    ASSERT_TRUE(peer.send(c.request));
    std::string answer = peer.read_answer();
    EXPECT_EQ(status_of(answer), c.status) << c.request.substr(0, 40);
    EXPECT_NE(answer.find("content-length: 0\r\n"), std::string::npos);
    EXPECT_TRUE(peer.closed_by_server());
  }
}

// A body whose framing the server does not read must never be taken for requests: each body
// below is itself a whole request, which must get no answer of its own.
TEST_F(ServerTest, RefusesTransferCodingsItDoesNotReadAndCloses) {
  start();
  const std::string smuggled = "GET /t/read HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    std::string version;
    std::string framing;  // header lines
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: identity\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: foo\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: chunked;x=1\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"HTTP/1.1", "Transfer-Encoding: ,\r\n", 400},
      {"HTTP/1.1", "Transfer-Encoding: chu\"nked\r\n", 400},
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 40\r\n", 400},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", 400},
      {"HTTP/1.1", "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n", 400},
      {"HTTP/1.0", "Transfer-Encoding: chunked\r\n", 400},
      {"HTTP/1.0", "Transfer-Encoding: gzip\r\n", 400},
  };
  for (const Case& c : cases) {
    Peer peer(port());
    ASSERT_TRUE(peer.send("POST /t/echo " + c.version +
                          "\r\nHost: localhost\r\nContent-Type: application/json\r\n" + c.framing +
                          "\r\n" + smuggled + smuggled));
    std::optional<Peer::Answer> answer = peer.read();
    ASSERT_TRUE(answer) << c.framing;
    EXPECT_EQ(answer->status, c.status) << c.framing;
    EXPECT_EQ(answer->body, "") << c.framing;
    EXPECT_FALSE(peer.read()) << c.framing << "answered a request smuggled in the body";
  }
}

TEST_F(ServerTest, ServesOnlyRequestsForTheLoopbackNames) {
  start();
  struct Case {
    std::string head;  // without the blank line
    int status;
  };
  const Case cases[] = {
      {"GET /t/read HTTP/1.1\r\nHost: localhost:50061", 200},
      {"GET /t/read HTTP/1.1\r\nHost: LocalHost", 200},
      {"GET /t/read HTTP/1.1\r\nHost: 127.0.0.1:8", 200},
      {"GET /t/read HTTP/1.1\r\nHost: [::1]", 200},
      // The IPv6 loopback without brackets, as some load tools write it; no look-alike.
      {"GET /t/read HTTP/1.1\r\nHost: ::1:50061", 200},
      {"GET /t/read HTTP/1.1\r\nHost: ::1", 200},
      {"GET /t/read HTTP/1.1\r\nHost: ::2", 403},
      {"GET /t/read HTTP/1.1\r\nHost: ::ffff:127.0.0.1", 403},
      {"GET /t/read HTTP/1.1\r\nHost: rebind.example:50061", 403},
      {"GET /t/read HTTP/1.1\r\nHost: localhost.rebind.example", 403},
      {"GET /t/read HTTP/1.1\r\nHost: localhost:50061@rebind.example", 403},
      {"GET /t/read HTTP/1.1\r\nHost: ", 403},
      {"GET /t/nowhere HTTP/1.1\r\nHost: rebind.example", 403},
      {"OPTIONS /t/read HTTP/1.1\r\nHost: rebind.example\r\nOrigin: http://rebind.example\r\n"
       "Access-Control-Request-Method: POST",
       403},
      {"POST /t/echo HTTP/1.1\r\nHost: rebind.example\r\nContent-Type: "
       "application/json\r\nContent-Length: 2\r\n"
       "\r\n{}",
       403},
      // HTTP/1.0 may name no host; HTTP/1.1 must name one, once.
      {"GET /t/read HTTP/1.0", 200},
      {"GET /t/read HTTP/1.0\r\nHost: rebind.example", 403},
      {"GET /t/read HTTP/1.1", 400},
      {"GET /t/read HTTP/1.1\r\nHost: localhost\r\nHost: localhost", 400},
      // An absolute-form target is routed by its path; its authority is checked as a Host is.
      {"GET http://[::1]:50061/t/read HTTP/1.1", 200},
      {"GET HTTP://LOCALHOST/t/read?x=1 HTTP/1.1\r\nHost: localhost", 200},
      {"GET http://localhost?x=1 HTTP/1.1", 404},
      {"GET http://rebind.example/t/read HTTP/1.1\r\nHost: localhost", 403},
      {"GET http://localhost/t/read HTTP/1.1\r\nHost: rebind.example", 403},
      {"GET https://localhost/t/read HTTP/1.1", 400},
      {"GET t/read HTTP/1.1\r\nHost: localhost", 400},
  };
  for (const Case& c : cases) {
    Peer peer(port());
    std::string head = c.head;
    std::string body;
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      body = head.substr(end + 4);
      head.resize(end);
    }
    ASSERT_TRUE(peer.send(head + "\r\n\r\n" + body));
    std::optional<Peer::Answer> answer = peer.read();
    ASSERT_TRUE(answer) << c.head;
    EXPECT_EQ(answer->status, c.status) << c.head;
    if (c.status == 403) {
      EXPECT_EQ(answer->body, "") << c.head;
      EXPECT_FALSE(answer->has("access-control-allow")) << c.head;
    }
  }
}

// Bare line feeds are looked for in the head only, however it is split across reads.
TEST_F(ServerTest, LooksForBareLineFeedsInTheHeadOnly) {
  start();
  struct Case {
    std::vector<std::string> parts;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{"GET /t/read HTTP/1.0\r\n", "\r\n"}, 200, "{}"},
      {{"GET /t/read HTTP/1.1\r\n", "Host: localhost\r", "\n\r\n"}, 200, "{}"},
      {{"GET /t/read HTTP/1.1\r\n", "Host: localhost\r\n", "\n"}, 400, ""},
      {{"GET /t/read HTTP/1.1\r\n", "\nHost: localhost\r\n\r\n"}, 400, ""},
      {{"POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/json\r\nContent-Length: 5\r\n\r\n",
        "[\n1\n]"},
       200,
       "5"},
      {{"POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/json\r\nContent-Length: 5\r\n\r\n[\n1\n]"},
       200,
       "5"},
  };
  for (const Case& c : cases) {
    Peer peer(port());
    for (const std::string& part : c.parts) ASSERT_TRUE(peer.send(part));
    std::optional<Peer::Answer> answer = peer.read();
    ASSERT_TRUE(answer) << c.parts.front();
    EXPECT_EQ(answer->status, c.status) << c.parts.front();
    EXPECT_EQ(answer->body, c.body) << c.parts.front();
  }
}

TEST_F(ServerTest, TakesABrowsersWorthOfCookies) {
  start();
  Peer peer(port());
  std::string cookies;
  for (int i = 0; i < 8; ++i) cookies += "Cookie: c" + std::to_string(i) + "=" + std::string(4000, 'v') + "\r\n";
  ASSERT_TRUE(peer.send("GET /t/read HTTP/1.1\r\nHost: localhost\r\n" + cookies + "\r\n"));
  EXPECT_EQ(status_of(peer.read_answer()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, ServesPipelinedRequestsInOrder) {
  start();
  Peer peer(port());
  ASSERT_TRUE(
      peer.send("GET /t/read HTTP/1.1\r\nHost: localhost\r\n\r\nGET /t/nowhere HTTP/1.1\r\nHost: "
                "localhost\r\n\r\n"
                "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                "application/json\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(status_of(peer.read_answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_of(peer.read_answer()), "HTTP/1.1 404 Not Found");
  std::string echo = peer.read_answer();
  EXPECT_EQ(status_of(echo), "HTTP/1.1 200 OK");
  EXPECT_TRUE(echo.ends_with("\r\n\r\n2"));
}

TEST_F(ServerTest, NeverParsesAnUnreadBodyAsTheNextRequest) {
  start();
  // Each body is itself a whole request: it must be dropped, not answered.
  const std::string smuggled = "GET /t/nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string heads[] = {
      "POST /t/read HTTP/1.1\r\nHost: localhost\r\n",                              // 405
      "POST /t/nowhere HTTP/1.1\r\nHost: localhost\r\n",                           // 404
      "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n",  // 415
      "GET /t/read HTTP/1.1\r\nHost: localhost\r\n",  // a GET route does not read it
  };
  for (const std::string& head : heads) {
    Peer peer(port());
    ASSERT_TRUE(peer.send(head + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                          smuggled + "GET /t/read HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string first = peer.read_answer();
    EXPECT_NE(first, "closed") << head;
    std::string second = peer.read_answer();
    EXPECT_EQ(status_of(second), "HTTP/1.1 200 OK") << head;
    EXPECT_NE(second.find("content-type: application/json"), std::string::npos);
  }
}

TEST_F(ServerTest, ChunkedBodyIsCountedAsItArrives) {
  start();
  auto chunked = [](std::size_t total) {
    std::string body;
    const std::size_t chunk = 65536;
    for (std::size_t sent = 0; sent < total; sent += chunk) {
      std::size_t n = std::min(chunk, total - sent);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      body += size + std::string(n, ' ') + "\r\n";
    }
    return body + "0\r\n\r\n";
  };
  const std::string head =
      "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
      "application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    Peer peer(port());
    ASSERT_TRUE(peer.send(head + chunked(kBodyLimit)));
    std::string answer = peer.read_answer();
    EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("\r\n\r\n2097152"));
  }
  {
    Peer peer(port());
    // The peer keeps sending after the refusal: the answer must still reach it.
    std::thread sender([&] { peer.send(head + chunked(kBodyLimit + 1)); });
    std::string answer = peer.read_answer();
    sender.join();
    EXPECT_EQ(status_of(answer), "HTTP/1.1 413 Payload Too Large");
    EXPECT_TRUE(answer.ends_with("Failed to buffer the request body: length limit exceeded"));
    EXPECT_TRUE(peer.closed_by_server());
  }
}

TEST_F(ServerTest, ContinuesOnlyForBodiesItWillRead) {
  start();
  {
    Peer peer(port());
    ASSERT_TRUE(
        peer.send("POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                  "application/json\r\nContent-Length: 3\r\n"
                  "Expect: 100-continue\r\n\r\n"));
    std::string interim;
    while (peer.buffer().find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(peer.fill());
    EXPECT_TRUE(peer.buffer().starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
    peer.buffer().erase(0, peer.buffer().find("\r\n\r\n") + 4);
    ASSERT_TRUE(peer.send("[1]"));
    EXPECT_TRUE(peer.read_answer().ends_with("\r\n\r\n3"));
  }
  {
    // Refused before the body: no 100, and the body that will never come is not waited for.
    Peer peer(port());
    ASSERT_TRUE(
        peer.send("POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                  "text/plain\r\nContent-Length: 3\r\n"
                  "Expect: 100-continue\r\n\r\n"));
    EXPECT_EQ(status_of(peer.read_answer()), "HTTP/1.1 415 Unsupported Media Type");
    EXPECT_TRUE(peer.closed_by_server());
  }
}

TEST_F(ServerTest, DropsASlowHeadWhileServingOthers) {
  ServerOptions options;
  options.head_timeout = 300ms;
  start(options);
  Peer slow(port());
  ASSERT_TRUE(slow.send("GET /t/re"));
  Peer slow_h2(port());
  ASSERT_TRUE(slow_h2.send("PRI * HTTP/2.0\r\n"));
  for (int i = 0; i < 3; ++i) {
    Peer other(port());
    EXPECT_EQ(read_status(other), "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(slow_h2.closed_by_server());
}

TEST_F(ServerTest, ClosesIdleKeepAliveConnections) {
  ServerOptions options;
  options.idle_timeout = 300ms;
  start(options);
  Peer peer(port());
  EXPECT_EQ(read_status(peer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(peer.closed_by_server());
}

// Sends `data` a byte at a time until the server stops taking it or `total` has passed.
class Trickle {
 public:
  Trickle(Peer& peer, std::string data, std::chrono::milliseconds total,
          std::chrono::milliseconds pause = 20ms)
      : thread_([&peer, data = std::move(data), total, pause](std::stop_token stop) {
          auto end = std::chrono::steady_clock::now() + total;
          for (std::size_t i = 0; !stop.stop_requested() && std::chrono::steady_clock::now() < end;
               ++i) {
            if (!peer.send(std::string_view(data).substr(i % data.size(), 1))) return;
            // Ended at once when the test is done with it.
            std::mutex mutex;
            std::unique_lock lock(mutex);
            std::condition_variable_any().wait_for(lock, stop, pause, [] { return false; });
          }
        }) {}

 private:
  std::jthread thread_;
};

// A head or a body that trickles in is bounded by its total time, not re-armed by each byte.
TEST_F(ServerTest, TrickledHeadsAndBodiesAreClosedWithinTheirTime) {
  ServerOptions options;
  options.head_timeout = 300ms;
  options.body_timeout = 300ms;
  options.idle_timeout = 60s;
  start(options);
  struct Case {
    const char* name;
    std::string sent_at_once;
    std::string trickled;
  };
  const Case cases[] = {
      {"head", "GET /t/read HTTP/1.1\r\nHost: localhost\r\n", "x-slow: abc\r\n"},
      {"body",
       "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 100000\r\n\r\n",
       "[1,2,3]"},
      {"chunked body",
       "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "1\r\n \r\n"},
  };
  for (const Case& c : cases) {
    Peer peer(port());
    ASSERT_TRUE(peer.send(c.sent_at_once));
    Trickle trickle(peer, c.trickled, 30s);
    EXPECT_TRUE(peer.closed_by_server()) << c.name;
  }
}

// At the bound a newcomer is served: the connections that have done the least make room. A
// connection whose call has had no answer goes before a keep-alive client between its requests.
TEST_F(ServerTest, AtTheBoundTheLongestStalledConnectionMakesRoom) {
  ServerOptions options;
  options.max_connections = 3;
  start(options);
  Peer busy(port());
  ASSERT_TRUE(busy.send("GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(probe_.wait_held(1));
  // Accepted in this order, the unfinished head has been idle longer than the keep-alive
  // however slow the machine, so the order below holds whether or not a second has passed.
  Peer unfinished(port());
  ASSERT_TRUE(unfinished.send("GET /t/re"));
  Peer idle(port());
  EXPECT_EQ(read_status(idle), "HTTP/1.1 200 OK");

  // The unfinished head and the call have had nothing answered: they go (the one idle longest
  // first while both are recent, the unfinished head first once a second has passed), the
  // keep-alive stays. Each newcomer stays open, answered after the keep-alive was.
  std::vector<std::unique_ptr<Peer>> newcomers;
  for (int n = 0; n < 2; ++n) {
    newcomers.push_back(std::make_unique<Peer>(port()));
    EXPECT_EQ(read_status(*newcomers.back()), "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(unfinished.closed_by_server());
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_EQ(read_status(idle), "HTTP/1.1 200 OK");
}

// Connections that have had no answer and hold calls make room among themselves: of two with a
// call under way, the one accepted first goes, and the other keeps its call.
TEST_F(ServerTest, AtTheBoundConnectionsHoldingCallsUnansweredMakeRoom) {
  ServerOptions options;
  options.max_connections = 2;
  start(options);
  std::vector<std::unique_ptr<Peer>> held;
  for (std::size_t n = 1; n <= 2; ++n) {
    held.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(held.back()->send("GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(probe_.wait_held(n));
  }
  Peer newcomer(port());
  EXPECT_EQ(read_status(newcomer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(held[0]->closed_by_server());
  probe_.answer(1, {200, {}, "second"});
  EXPECT_TRUE(held[1]->read_answer().ends_with("second"));
}

// Uploads that trickle in, complete but slow, fill the server: a fresh client is served all the
// same, one of the uploads giving way each time, and a keep-alive client that was answered
// before keeps its connection.
TEST_F(ServerTest, TricklingUploadsGiveWayToFreshClients) {
  ServerOptions options;
  options.max_connections = 6;
  start(options);
  Peer keep_alive(port());
  EXPECT_EQ(read_status(keep_alive), "HTTP/1.1 200 OK");
  const std::string upload =
      "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n";
  std::vector<std::unique_ptr<Peer>> uploaders;
  std::vector<std::unique_ptr<Trickle>> trickles;
  for (int i = 0; i < 5; ++i) {
    uploaders.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(uploaders.back()->send(upload));
    trickles.push_back(std::make_unique<Trickle>(*uploaders.back(), " ", 60s, 150ms));
  }
  for (int i = 0; i < 4; ++i) {
    Peer fresh(port());
    EXPECT_EQ(read_status(fresh), "HTTP/1.1 200 OK") << i;
  }
  EXPECT_EQ(read_status(keep_alive), "HTTP/1.1 200 OK");
}

// Bound but not serving: a connection waits in the backlog and is served once serving starts.
TEST_F(ServerTest, ABoundServerAcceptsOnlyOnceServing) {
  ServerOptions options;
  options.port = 0;
  std::vector<Route> rows = nest("/t", {{Method::Get, "/read", BodyRule::None,
                                          [](Request, Responder r) { r.answer({200, {}, "{}"}); }}});
  auto bound = Server::bind(options, std::make_shared<const Router>(std::move(rows)));
  ASSERT_TRUE(bound.ok()) << bound.error().text;
  Peer peer(bound.value()->port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send("GET /t/read HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  pollfd waiting{peer.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 300), 0) << "answered before serving";
  bound.value()->serve();
  EXPECT_EQ(status_of(peer.read_answer()), "HTTP/1.1 200 OK");
}

// Answers given from another thread reach connections on every event loop, loops that had no
// connection for a while still serve new ones, and stopping the server cancels what each holds.
TEST_F(ServerTest, EveryLoopServesItsConnectionsAndCancelsThemOnStop) {
  ServerOptions options;
  options.threads = 3;
  start(options);
  std::this_thread::sleep_for(50ms);  // the loops idle before their first connection
  auto held = [this](std::size_t n) { return probe_.wait_held(n); };
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(peers.back()->send("GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(held(peers.size()));
  }
  std::thread answering([this] {
    std::lock_guard lock(probe_.mutex);
    for (Responder& r : probe_.held) r.answer({200, {}, "late"});
    probe_.held.clear();
  });
  answering.join();
  for (auto& peer : peers) {
    std::string answer = peer->read_answer();
    EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("late"));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peers[static_cast<std::size_t>(i)]->send(
        "GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(held(static_cast<std::size_t>(i) + 1));
  }
  server_.reset();
  EXPECT_TRUE(probe_.wait_cancelled(3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(peers[static_cast<std::size_t>(i)]->closed_by_server());
}

TEST_F(ServerTest, ASecondServerCannotTakeThePort) {
  start();
  ServerOptions options;
  options.port = port();
  auto second = Server::start(options, std::make_shared<const Router>(std::vector<Route>{}));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
}

TEST_F(ServerTest, AThrowingHandlerIsAnswered500) {
  start();
  Peer peer(port());
  ASSERT_TRUE(
      peer.send("GET /t/throws HTTP/1.1\r\nHost: localhost\r\n\r\nGET /t/read HTTP/1.1\r\nHost: "
                "localhost\r\n\r\n"));
  EXPECT_EQ(status_of(peer.read_answer()), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(status_of(peer.read_answer()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, Http1PeerThatClosesCancelsItsHandlerAndALateAnswerIsDropped) {
  start();
  {
    Peer peer(port());
    ASSERT_TRUE(peer.send("GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // Held once the handler has run; then the peer goes away.
    ASSERT_TRUE(probe_.wait_held(1));
  }
  EXPECT_TRUE(probe_.wait_cancelled(1));
  {
    std::lock_guard lock(probe_.mutex);
    ASSERT_EQ(probe_.held.size(), 1u);
    EXPECT_TRUE(probe_.held[0].gone());
    probe_.held[0].answer({200, {}, "late"});
  }
  Peer peer(port());
  EXPECT_EQ(read_status(peer), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, H2ServesOnlyRequestsForTheLoopbackNames) {
  start();
  struct Case {
    std::optional<std::string> authority;
    std::optional<std::string> host;
    const char* method;
    std::string status;  // "" for a stream reset without an answer
  };
  const Case cases[] = {
      {"localhost:50061", std::nullopt, "GET", "200"},
      {"[::1]:50061", std::nullopt, "GET", "200"},
      {"::1:50061", std::nullopt, "GET", "200"},
      {"::1:abc", std::nullopt, "GET", "403"},
      {"LocalHost", std::nullopt, "GET", "200"},
      {std::nullopt, "127.0.0.1:50061", "GET", "200"},
      {"rebind.example:50061", std::nullopt, "GET", "403"},
      {"rebind.example:50061", std::nullopt, "OPTIONS", "403"},
      {"localhost", "rebind.example", "GET", "403"},
      {std::nullopt, "rebind.example", "GET", "403"},
      // Refused by the HTTP/2 layer itself.
      {std::nullopt, std::nullopt, "GET", ""},
  };
  // One connection: a refused stream leaves the others alone.
  Peer peer(port());
  H2Peer client(peer);
  for (const Case& c : cases) {
    client.authority = c.authority;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.host) headers.emplace_back("host", *c.host);
    int32_t id = client.request(c.method, "/t/read", headers, nullptr);
    ASSERT_TRUE(client.wait_closed(id)) << c.authority.value_or("-") << " " << c.host.value_or("-");
    EXPECT_EQ(client.result(id).status(), c.status)
        << c.authority.value_or("-") << " " << c.host.value_or("-");
    if (c.status != "200") {
      EXPECT_EQ(client.result(id).body, "");
    }
    if (c.status.empty()) {
      EXPECT_TRUE(client.result(id).reset);
    }
  }
}

// New connections that arrive faster than they talk never push out a keep-alive client that
// has had its answers: the newcomers that have done nothing give way to each other.
TEST_F(ServerTest, AKeepAliveClientKeepsItsConnectionUnderAFloodOfNewcomers) {
  ServerOptions options;
  options.max_connections = 4;
  start(options);
  Peer h2_peer(port());
  H2Peer h2(h2_peer);
  int32_t first = h2.request("GET", "/t/read", {}, nullptr);
  ASSERT_TRUE(h2.wait_closed(first));
  Peer http1(port());
  EXPECT_EQ(read_status(http1), "HTTP/1.1 200 OK");
  std::vector<std::unique_ptr<Peer>> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<Peer>(port()));
  // The last newcomer is served, the earlier ones having given way to it.
  EXPECT_EQ(read_status(*flood.back()), "HTTP/1.1 200 OK");
  int32_t second = h2.request("GET", "/t/read", {}, nullptr);
  ASSERT_TRUE(h2.wait_closed(second));
  EXPECT_EQ(h2.result(second).status(), "200");
  EXPECT_FALSE(h2.goaway);
  EXPECT_EQ(read_status(http1), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, H2StreamResetCancelsOnlyItsHandler) {
  start();
  Peer peer(port());
  H2Peer client(peer);
  int32_t held = client.request("GET", "/t/held", {}, nullptr);
  ASSERT_TRUE(probe_.wait_held(1));
  client.reset(held);
  EXPECT_TRUE(probe_.wait_cancelled(1));
  // The connection goes on serving.
  int32_t read = client.request("GET", "/t/read", {}, nullptr);
  ASSERT_TRUE(client.wait_closed(read));
  EXPECT_EQ(client.result(read).status(), "200");
  EXPECT_EQ(client.result(read).body, "{}");
}

TEST_F(ServerTest, H2ConnectionCloseCancelsEveryHandler) {
  start();
  {
    Peer peer(port());
    H2Peer client(peer);
    client.request("GET", "/t/held", {}, nullptr);
    client.request("GET", "/t/held", {}, nullptr);
    ASSERT_TRUE(probe_.wait_held(2));
  }
  EXPECT_TRUE(probe_.wait_cancelled(1));
  EXPECT_TRUE(probe_.wait_cancelled(2));
}

// A stream reset in the same bytes that opened it never reaches its handler: a client that
// opens and resets streams at once makes the server start nothing.
TEST_F(ServerTest, H2AStreamResetInTheBytesThatOpenedItStartsNoHandler) {
  start();
  auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string payload) {
    std::string out{static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                    static_cast<char>(payload.size()), static_cast<char>(type),
                    static_cast<char>(flags)};
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
    return out + payload;
  };
  // GET, http, then :path and :authority as literals of static-table names.
  auto get = [&](std::uint32_t stream, const std::string& path) {
    return frame(0x1, 0x5, stream,
                 "\x82\x86\x04" + std::string(1, static_cast<char>(path.size())) + path +
                     "\x01\x09localhost");
  };
  const std::string cancel("\0\0\0\x08", 4);
  Peer peer(port());
  ASSERT_TRUE(peer.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, "") +
                        get(1, "/t/held") + frame(0x3, 0, 1, cancel) + get(3, "/t/read")));
  // The answer to stream 3: a HEADERS frame on it.
  std::string received;
  bool answered = false;
  while (!answered) {
    char chunk[4096];
    ssize_t n = ::recv(peer.fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0) << "closed before the answer";
    received.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at + 9 <= received.size();) {
      const std::size_t length = (std::uint8_t(received[at]) << 16) |
                                 (std::uint8_t(received[at + 1]) << 8) | std::uint8_t(received[at + 2]);
      if (received[at + 3] == 0x1 && received[at + 8] == 3) answered = true;
      at += 9 + length;
    }
  }
  std::lock_guard lock(probe_.mutex);
  EXPECT_TRUE(probe_.held.empty());
}

// Streams reset before their answers count against the connection's share: past it, the
// connection is sent GOAWAY. Nothing is held for its address: a newcomer is served at once.
TEST_F(ServerTest, H2StreamsResetPastTheConnectionsShareEndOnlyThatConnection) {
  ServerOptions options;
  options.share = ShareLimits{.connection_burst = 4, .connection_rate = 0.01};
  start(options);
  Peer peer(port());
  H2Peer client(peer);
  for (int i = 0; i < 5 && !client.goaway; ++i) {
    int32_t id = client.request("GET", "/t/held", {}, nullptr);
    ASSERT_TRUE(probe_.wait_held(static_cast<std::size_t>(i) + 1));
    client.reset(id);
  }
  while (client.receive()) {
  }
  EXPECT_TRUE(client.goaway);
  EXPECT_TRUE(probe_.cancelled_within(5, 20s));

  Peer newcomer(port());
  EXPECT_EQ(read_status(newcomer), "HTTP/1.1 200 OK");
}

// Resets are bounded by the share alone: a connection whose share allows them (as the gateway's
// channel to a gRPC service, which carries all its clients' cancels) may reset thousands of
// streams, and streams it never opened, and is never sent GOAWAY for it.
TEST_F(ServerTest, ResetsWithinTheShareNeverEndTheConnection) {
  ServerOptions options;
  options.share = ShareLimits{.connection_burst = 1e9, .connection_rate = 1e9,
                              .server_burst = 1e9, .server_rate = 1e9};
  start(options);
  Peer peer(port());
  H2Peer client(peer);
  for (int i = 0; i < 1500; ++i) client.reset(client.request("GET", "/t/held", {}, nullptr));
  // gRPC's client resets a stream whose HEADERS it never wrote when its call is cancelled first.
  const char never_opened[] = {0, 0, 4, 0x3, 0, 0x7f, 0x7f, 0x7f, 0x7f, 0, 0, 0, 0x8};
  ASSERT_TRUE(peer.send(std::string(never_opened, sizeof never_opened)));
  int32_t read = client.request("GET", "/t/read", {}, nullptr);
  ASSERT_TRUE(client.wait_closed(read));
  EXPECT_EQ(client.result(read).status(), "200");
  EXPECT_FALSE(client.goaway);
}

// While the whole server is past its budget of abandoned requests, the connections doing the
// abandoning reach their (smaller) share; a client that cancels a request now and then, on its
// own connection, is not touched and loses nothing.
TEST_F(ServerTest, AnotherClientsResetsNeverEndAConnectionThatCancelsLittle) {
  ServerOptions options;
  options.share = ShareLimits{.connection_burst = 100,
                              .connection_rate = 0.01,
                              .server_burst = 3,
                              .server_rate = 0.01,
                              .pressed_burst = 2};
  start(options);
  Peer normal_peer(port());
  H2Peer normal(normal_peer);
  int32_t before = normal.request("GET", "/t/held", {}, nullptr);
  ASSERT_TRUE(probe_.wait_held(1));

  Peer attack_peer(port());
  H2Peer attack(attack_peer);
  std::size_t held = 1;
  // Three within the server's budget, the fourth past it and past the pressed share.
  for (int i = 0; i < 4; ++i) {
    int32_t id = attack.request("GET", "/t/held", {}, nullptr);
    ASSERT_TRUE(probe_.wait_held(++held));
    attack.reset(id);
    ASSERT_TRUE(probe_.cancelled_within(static_cast<int>(held) - 1, 20s));
  }
  while (attack.receive()) {
  }
  EXPECT_TRUE(attack.goaway);

  // The server is pressed now; the normal client cancels one request and goes on.
  int32_t cancelled = normal.request("GET", "/t/held", {}, nullptr);
  ASSERT_TRUE(probe_.wait_held(++held));
  normal.reset(cancelled);
  int32_t read = normal.request("GET", "/t/read", {}, nullptr);
  ASSERT_TRUE(normal.wait_closed(read));
  EXPECT_EQ(normal.result(read).status(), "200");
  probe_.answer(0, {200, {}, "kept"});
  ASSERT_TRUE(normal.wait_closed(before));
  EXPECT_EQ(normal.result(before).body, "kept");
  EXPECT_FALSE(normal.goaway);
}

TEST_F(ServerTest, H2BodyOverTheLimitIsRefusedAndTheStreamReset) {
  start();
  Peer peer(port());
  H2Peer client(peer);
  std::string body(kBodyLimit + 1, ' ');
  // No content-length, and the stream stays open: the limit counts the bytes as they arrive.
  int32_t id = client.request("POST", "/t/echo", {{"content-type", "application/json"}}, &body, false);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.result(id).status(), "413");
  EXPECT_EQ(client.result(id).body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(client.result(id).reset);

  std::string exact(kBodyLimit, ' ');
  int32_t ok = client.request("POST", "/t/echo", {{"content-type", "application/json"}}, &exact);
  ASSERT_TRUE(client.wait_closed(ok));
  EXPECT_EQ(client.result(ok).status(), "200");
  EXPECT_EQ(client.result(ok).body, "2097152");
}

// A stream whose body trickles past its time is reset; the connection goes on serving.
TEST_F(ServerTest, H2StalledBodyResetsOnlyItsStream) {
  ServerOptions options;
  options.body_timeout = 300ms;
  start(options);
  Peer peer(port());
  H2Peer client(peer);
  std::string part = "[1,";
  int32_t id =
      client.request("POST", "/t/echo", {{"content-type", "application/json"}}, &part, false);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_TRUE(client.result(id).reset);
  EXPECT_EQ(client.result(id).status(), "");
  EXPECT_EQ(read_status(client), "200");
}

TEST_F(ServerTest, H2RefusesTheContentTypeAtTheEndOfTheHeaders) {
  start();
  Peer peer(port());
  H2Peer client(peer);
  std::string body(kBodyLimit + 10, ' ');
  int32_t id = client.request("POST", "/t/echo", {{"content-type", "text/plain"}}, &body, false);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.result(id).status(), "415");
  EXPECT_TRUE(client.result(id).reset);
}

// Raw HTTP/2 frames, for peers that no client library would play.
namespace raw {

constexpr std::uint8_t kHeaders = 0x1, kSettings = 0x4, kGoaway = 0x7, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) out.push_back(static_cast<char>((size >> shift) & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  return out + std::string(payload);
}

// An HPACK block: GET `path` of localhost.
std::string request_block(std::string_view path) {
  std::string block = "\x82\x86";  // :method GET, :scheme http
  block += '\x04';                 // :path, not indexed
  block += static_cast<char>(path.size());
  block += path;
  return block + "\x01\x09localhost";  // :authority
}

// A 4,000-byte header added to the peer's dynamic table (index 62), and references to it.
std::string bomb_entry() {
  return std::string("\x40\x06x-bomb\x7f\xa1\x1e") + std::string(4000, 'a');
}
std::string bomb_references(std::size_t n) { return std::string(n, '\xbe'); }

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

class Reader {
 public:
  explicit Reader(Peer& peer) : peer_(peer) { nghttp2_hd_inflate_new(&inflater_); }
  ~Reader() { nghttp2_hd_inflate_del(inflater_); }

  // The next frame; nothing once the connection has ended.
  std::optional<Frame> next() {
    auto& buffer = peer_.buffer();
    while (buffer.size() < 9 || buffer.size() < 9 + length(buffer)) {
      if (!peer_.fill()) return std::nullopt;
    }
    Frame f;
    f.type = static_cast<std::uint8_t>(buffer[3]);
    f.flags = static_cast<std::uint8_t>(buffer[4]);
    for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | static_cast<std::uint8_t>(buffer[i]);
    f.stream &= 0x7fffffff;
    f.payload = buffer.substr(9, length(buffer));
    buffer.erase(0, 9 + f.payload.size());
    return f;
  }

  // :status of a response's HEADERS frame.
  std::string status(const Frame& headers) {
    std::string status;
    auto* in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(headers.payload.data()));
    std::size_t left = headers.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return "undecodable";
      in += n;
      left -= static_cast<std::size_t>(n);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) &&
          std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status") {
        status.assign(reinterpret_cast<char*>(nv.value), nv.valuelen);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      if (n == 0 && left == 0) break;
    }
    nghttp2_hd_inflate_end_headers(inflater_);
    return status;
  }

 private:
  static std::size_t length(const std::string& buffer) {
    return (static_cast<std::size_t>(static_cast<std::uint8_t>(buffer[0])) << 16) |
           (static_cast<std::size_t>(static_cast<std::uint8_t>(buffer[1])) << 8) |
           static_cast<std::uint8_t>(buffer[2]);
  }

  Peer& peer_;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// The peak resident memory of this process, in MiB.
long peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace raw

// Ten streams, each one frame of references to a 4,000-byte header (64 MB decoded apiece): the
// first block ends the connection with GOAWAY as it goes over the bound, nothing of it is kept,
// and nothing after it is decoded or answered.
TEST_F(ServerTest, H2AHeaderBlockOverTheBoundEndsTheConnectionWithGoaway) {
  start();
  const long peak_before = raw::peak_rss_mib();
  Peer peer(port());
  std::string out = std::string(raw::kPreface) + raw::frame(raw::kSettings, 0, 0, "");
  for (std::uint32_t id = 1; id <= 19; id += 2) {
    std::string block = raw::request_block("/t/read");
    if (id == 1) block += raw::bomb_entry();
    block += raw::bomb_references(16384 - block.size());
    out += raw::frame(raw::kHeaders, raw::kEndHeaders | raw::kEndStream, id, block);
  }
  out += raw::frame(raw::kHeaders, raw::kEndHeaders | raw::kEndStream, 21,
                    raw::request_block("/t/read"));
  // The server may close before it has read all of it.
  peer.send(out);

  raw::Reader reader(peer);
  bool header_list_limit_advertised = false;
  std::optional<std::uint8_t> goaway;
  while (std::optional<raw::Frame> f = reader.next()) {
    if (f->type == raw::kSettings && f->stream == 0 && !(f->flags & 1)) {
      for (std::size_t at = 0; at + 6 <= f->payload.size(); at += 6) {
        auto byte = [&](std::size_t i) {
          return static_cast<std::uint32_t>(static_cast<std::uint8_t>(f->payload[at + i]));
        };
        std::uint32_t id = byte(0) << 8 | byte(1);
        std::uint32_t value = byte(2) << 24 | byte(3) << 16 | byte(4) << 8 | byte(5);
        if (id == NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE && value == 64 * 1024)
          header_list_limit_advertised = true;
      }
    }
    EXPECT_NE(f->type, raw::kHeaders) << "answered stream " << f->stream;
    if (f->type == raw::kGoaway && f->payload.size() >= 8) {
      goaway = static_cast<std::uint8_t>(f->payload[7]);
    }
  }
  EXPECT_TRUE(header_list_limit_advertised);
  EXPECT_EQ(goaway, std::optional<std::uint8_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_LT(raw::peak_rss_mib() - peak_before, 32);
}

// A header block that goes on in CONTINUATION frames past the bound ends the connection with
// GOAWAY, having held next to nothing of it.
TEST_F(ServerTest, H2ContinuationsPastTheBoundEndTheConnectionWithGoaway) {
  start();
  const long peak_before = raw::peak_rss_mib();
  Peer peer(port());
  std::string block = raw::request_block("/t/read") + raw::bomb_entry();
  block += raw::bomb_references(16384 - block.size());
  ASSERT_TRUE(peer.send(std::string(raw::kPreface) + raw::frame(raw::kSettings, 0, 0, "") +
                        raw::frame(raw::kHeaders, raw::kEndStream, 1, block)));
  std::jthread continuations([&peer](std::stop_token stop) {
    const std::string more = raw::frame(raw::kContinuation, 0, 1, raw::bomb_references(16384));
    for (int i = 0; i < 60 && !stop.stop_requested(); ++i) {
      if (!peer.send(more)) return;
    }
  });
  raw::Reader reader(peer);
  bool goaway = false;
  while (std::optional<raw::Frame> f = reader.next()) {
    if (f->type == raw::kGoaway) goaway = true;
    EXPECT_NE(f->type, raw::kHeaders) << "answered";
  }
  EXPECT_TRUE(goaway);
  EXPECT_LT(raw::peak_rss_mib() - peak_before, 32);
}

// A header block whose last field ends the turn's decoding, with nothing read after it: the
// block's end is taken in at the next turn all the same, and the request answered.
TEST_F(ServerTest, H2ARequestWhoseHeadEndsATurnIsAnsweredAtTheNext) {
  start();
  Peer peer(port());
  // The first request puts the 4,000-byte entry into the table (4,038 bytes counted).
  ASSERT_TRUE(peer.send(std::string(raw::kPreface) + raw::frame(raw::kSettings, 0, 0, "") +
                        raw::frame(raw::kHeaders, raw::kEndHeaders | raw::kEndStream, 1,
                                   raw::request_block("/t/read") + raw::bomb_entry())));
  raw::Reader reader(peer);
  auto status_of_stream = [&reader](std::uint32_t id) -> std::string {
    while (std::optional<raw::Frame> f = reader.next()) {
      if (f->type == raw::kHeaders && f->stream == id) return reader.status(*f);
    }
    return "closed";
  };
  ASSERT_EQ(status_of_stream(1), "200");
  // 180 bytes of request fields, 16 references (64,608) and a field of 748: exactly the bound.
  // A literal without indexing, named "x", its value's length next.
  std::string filler("\x00\x01x\x7f", 4);
  for (std::size_t rest = 715 - 127; ; rest >>= 7) {
    if (rest < 128) {
      filler += static_cast<char>(rest);
      break;
    }
    filler += static_cast<char>(0x80 | (rest & 0x7f));
  }
  filler += std::string(715, 'f');
  ASSERT_TRUE(peer.send(raw::frame(raw::kHeaders, raw::kEndHeaders | raw::kEndStream, 3,
                                   raw::request_block("/t/read") + raw::bomb_references(16) +
                                       filler)));
  EXPECT_EQ(status_of_stream(3), "200");
}

// A hostile client on a thread of its own: it opens HTTP/2 and sends the frames `frame` gives
// for its streams 1, 3, 5, ... as fast as the server takes them, reads whatever the server
// sends, and opens a new connection whenever the server ends one.
class Attacker {
 public:
  using Frame = std::function<std::string(std::uint32_t stream)>;

  // How the connections the server ended went.
  struct Tally {
    int ended = 0;
    int ended_calm = 0;  // with GOAWAY ENHANCE_YOUR_CALM
    int answered = 0;    // answers (HEADERS) on any of them
  };

  Attacker(std::uint16_t port, Frame frame)
      : thread_([this, port, frame = std::move(frame)](std::stop_token stop) {
          run(stop, port, frame);
        }) {}
  ~Attacker() {
    thread_.request_stop();
    std::lock_guard lock(mutex_);
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
  }

  Tally tally() {
    std::lock_guard lock(mutex_);
    return tally_;
  }
  // Until `done(tally)` holds, for 20 s at most.
  bool wait(const std::function<bool(const Tally&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return done(tally_); });
  }

 private:
  void run(std::stop_token stop, std::uint16_t port, const Frame& frame) {
    while (!stop.stop_requested()) {
      Peer peer(port);
      {
        std::lock_guard lock(mutex_);
        if (stop.stop_requested()) return;
        current_ = peer.fd();
      }
      std::jthread writer([&] {
        std::string out = std::string(raw::kPreface) + raw::frame(raw::kSettings, 0, 0, "");
        for (std::uint32_t id = 1; id < (1u << 30) && !stop.stop_requested(); id += 2) {
          out += frame(id);
          if (out.size() < 16384) continue;
          if (!peer.send(out)) return;
          out.clear();
        }
      });
      raw::Reader reader(peer);
      bool calm = false;
      while (std::optional<raw::Frame> f = reader.next()) {
        if (f->type == raw::kGoaway && f->payload.size() >= 8) {
          calm = static_cast<std::uint8_t>(f->payload[7]) == NGHTTP2_ENHANCE_YOUR_CALM;
        }
        if (f->type == raw::kHeaders) {
          std::lock_guard lock(mutex_);
          ++tally_.answered;
          changed_.notify_all();
        }
      }
      std::lock_guard lock(mutex_);
      ::shutdown(peer.fd(), SHUT_RDWR);  // the writer stops
      current_ = -1;
      if (stop.stop_requested()) return;
      ++tally_.ended;
      tally_.ended_calm += calm ? 1 : 0;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Tally tally_;
  int current_ = -1;
  std::jthread thread_;  // last: it starts once the rest exists
};

// The median time of `n` requests, one after another, on the client's connection.
std::chrono::duration<double, std::milli> median_request(H2Peer& client, int n = 21) {
  std::vector<std::chrono::duration<double, std::milli>> times;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (read_status(client) != "200") return std::chrono::hours(1);
    times.emplace_back(std::chrono::steady_clock::now() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// HPACK lets each byte name a 4,000-byte entry of the table. Clients that send header blocks
// decoding far past the bound (the first frame alone decodes to 48 MB), or blocks just within
// it as fast as they can, on connections that share the loop of another client: a block past
// the bound ends its connection with GOAWAY at once, unanswered, and the other client's requests
// take little longer than they did before the attack, whatever the machine's speed.
TEST_F(ServerTest, H2HeaderDecodingIsBoundedPerBlockAndPerTurn) {
  struct Case {
    const char* name;
    std::size_t references;  // to the entry, in each block
    bool ends_the_connection;
  };
  const Case cases[] = {
      {"blocks past the bound", 16384 - 4100, true},
      {"blocks within the bound", 15, false},
  };
  ServerOptions options;
  options.threads = 1;
  start(options);
  for (const Case& c : cases) {
    H2Peer client(port());
    const auto before = median_request(client);
    {
      std::vector<std::unique_ptr<Attacker>> attackers;
      for (int i = 0; i < 4; ++i) {
        attackers.push_back(std::make_unique<Attacker>(port(), [&c](std::uint32_t id) {
          std::string block = raw::request_block("/t/read");
          if (id == 1) block += raw::bomb_entry();
          return raw::frame(raw::kHeaders, raw::kEndHeaders | raw::kEndStream, id,
                            block + raw::bomb_references(c.references));
        }));
      }
      for (auto& attacker : attackers) {
        const bool attacking = attacker->wait([&c](const Attacker::Tally& t) {
          return c.ends_the_connection ? t.ended >= 2 : t.answered >= 200;
        });
        EXPECT_TRUE(attacking) << c.name;
      }
      const auto beside = median_request(client);
      std::printf("%s: a request's median %.3f ms before the attack, %.3f ms beside it\n", c.name,
                  before.count(), beside.count());
      EXPECT_LE(beside, 10 * before + 5ms) << c.name;
      for (auto& attacker : attackers) {
        const Attacker::Tally tally = attacker->tally();
        if (c.ends_the_connection) {
          EXPECT_EQ(tally.ended_calm, tally.ended) << c.name;
          EXPECT_EQ(tally.answered, 0) << c.name;
        } else {
          EXPECT_EQ(tally.ended, 0) << c.name;
        }
      }
    }
  }
}

// An idle HTTP/2 connection is told with GOAWAY before it is closed.
TEST_F(ServerTest, H2IdleConnectionGetsGoawayBeforeTheClose) {
  ServerOptions options;
  options.idle_timeout = 300ms;
  start(options);
  Peer peer(port());
  ASSERT_TRUE(peer.send(std::string(raw::kPreface) + raw::frame(raw::kSettings, 0, 0, "") +
                        raw::frame(raw::kHeaders, raw::kEndHeaders | raw::kEndStream, 1,
                                   raw::request_block("/t/read"))));
  raw::Reader reader(peer);
  std::vector<std::uint8_t> types;
  while (std::optional<raw::Frame> f = reader.next()) types.push_back(f->type);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), raw::kGoaway);
}

// A connection must open its protocol within the handshake time, counted from the accept: its
// first bytes, the HTTP/2 preface and SETTINGS, or (HTTP/1) its first head within the head
// time. One that has, and sent nothing since, stays until its idle time.
TEST_F(ServerTest, AConnectionThatOpensNoProtocolInTimeIsClosed) {
  ServerOptions options;
  options.handshake_timeout = 300ms;
  options.head_timeout = 600ms;
  options.idle_timeout = 60s;
  start(options);
  const std::string preface(raw::kPreface);
  const std::string settings = raw::frame(raw::kSettings, 0, 0, "");
  struct Case {
    const char* name;
    std::string sent;
    bool closed;
  };
  const Case cases[] = {
      {"silent", "", true},
      {"part of the preface", preface.substr(0, 10), true},
      {"the preface alone", preface, true},
      {"the preface and part of its settings", preface + settings.substr(0, 5), true},
      {"part of a first head", "GET /t/read HTTP/1.1\r\n", true},
      {"the preface and settings", preface + settings, false},
  };
  std::vector<std::unique_ptr<Peer>> peers;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(c.sent.empty() || peers.back()->send(c.sent)) << c.name;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].closed) {
      EXPECT_TRUE(peers[i]->closed_by_server()) << cases[i].name;
    } else {
      // Its SETTINGS are acknowledged, and nothing more comes for a while.
      raw::Reader reader(*peers[i]);
      std::optional<raw::Frame> frame;
      bool acked = false;
      while (!acked && (frame = reader.next())) acked = frame->type == raw::kSettings && (frame->flags & 1);
      EXPECT_TRUE(acked) << cases[i].name;
      pollfd wait{peers[i]->fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&wait, 1, 1500), 0) << cases[i].name;
    }
  }
}

// Whether anything (an answer, or the end) arrives from the server within `bound`.
bool hears_within(Peer& peer, std::chrono::milliseconds bound) {
  if (!peer.buffer().empty()) return true;
  pollfd wait{peer.fd(), POLLIN, 0};
  return ::poll(&wait, 1, static_cast<int>(bound.count())) > 0;
}

// A peer that sends a whole request and then half-closes is answered, then the connection
// closed.
TEST_F(ServerTest, Http1RequestFollowedByAHalfCloseIsAnsweredThenClosed) {
  start();
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"GET", "GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"POST", "POST /t/held HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               "Content-Length: 13\r\n\r\n{\"heading\":9}"},
  };
  int held = 0;
  for (const Case& c : cases) {
    Peer peer(port());
    ASSERT_TRUE(peer.send(c.request));
    ASSERT_TRUE(peer.shutdown_send());
    ASSERT_TRUE(probe_.wait_held(++held)) << c.name;
    // The server has seen the end of the peer's sending by now, or sees it soon: it must not
    // give up on the request for it.
    EXPECT_FALSE(probe_.cancelled_within(held, 500ms)) << c.name;
    probe_.answer(held - 1, {200, {}, "done"});
    std::optional<Peer::Answer> answer = peer.read();
    // The interim answer by which the server told the half-close from a close.
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 100) << c.name;
    answer = peer.read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name;
    EXPECT_EQ(answer->body, "done") << c.name;
    EXPECT_TRUE(peer.closed_by_server()) << c.name;
  }
}

// Reads a 100 Continue; false when something else (or nothing) comes.
bool continued(Peer& peer) {
  std::size_t end;
  while ((end = peer.buffer().find("\r\n\r\n")) == std::string::npos) {
    if (!peer.fill()) return false;
  }
  bool ok = peer.buffer().starts_with("HTTP/1.1 100 Continue\r\n");
  peer.buffer().erase(0, end + 4);
  return ok;
}

// A small command: a body of 3 bytes, echoed as its length.
const std::string kEchoOf3 =
    "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    "Content-Length: 3\r\n\r\n[1]";

const std::string kEchoWithContinue =
    "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    "Expect: 100-continue\r\n";

// Sends `length` bytes of body after the server's 100 Continue; the answer's body (the length
// echoed), or nothing when no 100 or no answer comes.
std::optional<std::string> echoed(Peer& peer, std::size_t length) {
  if (!peer.send(kEchoWithContinue + "Content-Length: " + std::to_string(length) + "\r\n\r\n") ||
      !continued(peer) || !peer.send(std::string(length, ' '))) {
    return std::nullopt;
  }
  std::optional<Peer::Answer> answer = peer.read();
  if (!answer) return std::nullopt;
  return answer->body;
}

// Two bodies past their connections' own room and beyond the server's budget together: one
// waits for the other, and both are read in the end. Small bodies and other requests go on
// meanwhile, and a body's 100 Continue comes at once, as it holds nothing before it comes.
TEST_F(ServerTest, Http1BodiesBeyondTheBudgetWaitForRoom) {
  ServerOptions options;
  options.body_budget = kBodyLimit;
  start(options);
  const std::string half(kBodyLimit / 2, ' ');
  Peer first(port());
  Peer second(port());
  for (Peer* peer : {&first, &second}) {
    ASSERT_TRUE(peer->send(kEchoWithContinue + "Content-Length: 2097152\r\n\r\n"));
    ASSERT_TRUE(continued(*peer));
    ASSERT_TRUE(peer->send(half));
  }

  Peer small(port());
  EXPECT_EQ(echoed(small, 3), "3");
  Peer other(port());
  EXPECT_EQ(read_status(other), "HTTP/1.1 200 OK");

  // The one that waits is not read until the other is done: its rest goes from a thread.
  std::jthread rest([&] { second.send(half); });
  ASSERT_TRUE(first.send(half));
  for (Peer* peer : {&first, &second}) {
    std::optional<Peer::Answer> done = peer->read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "2097152");
  }
}

// Bodies that stall past their connection's own room, one holding all the server's room and
// one waiting for it, are each closed within the body time (the wait counts), and their room
// comes back: the next body of the largest size is read.
TEST_F(ServerTest, Http1BodyWaitingForRoomMeetsTheBodyTime) {
  ServerOptions options;
  options.body_budget = kBodyLimit;
  options.body_timeout = 1s;
  start(options);
  Peer first(port());
  Peer second(port());
  for (Peer* peer : {&first, &second}) {
    ASSERT_TRUE(peer->send(kEchoWithContinue + "Content-Length: 2097152\r\n\r\n"));
    ASSERT_TRUE(continued(*peer));
    ASSERT_TRUE(peer->send(std::string(2 * options.connection_body_room, ' ')));
  }
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_TRUE(second.closed_by_server());
  Peer next(port());
  EXPECT_EQ(echoed(next, kBodyLimit), "2097152");
}

// A body that has been granted room for its rest and then stalls is given up at its minimum
// rate, long before its body time, over HTTP/1.1 and h2c; the room comes back.
TEST_F(ServerTest, ABodyHoldingRoomIsGivenUpBelowTheMinimumRate) {
  ServerOptions options;
  options.body_budget = kBodyLimit;
  options.body_timeout = 120s;
  options.body_min_rate = 8 * 1024 * 1024;
  start(options);
  const std::string part(2 * options.connection_body_room, ' ');
  Peer slow(port());
  ASSERT_TRUE(slow.send(kEchoWithContinue + "Content-Length: 2097152\r\n\r\n"));
  ASSERT_TRUE(continued(slow));
  ASSERT_TRUE(slow.send(part));
  EXPECT_TRUE(slow.closed_by_server());

  Peer peer(port());
  H2Peer client(peer);
  // A first answer brings the server's settings: the body then waits for its windows.
  int32_t first = client.request("GET", "/t/read", {}, nullptr);
  ASSERT_TRUE(client.wait_closed(first));
  int32_t stalled = client.request(
      "POST", "/t/echo",
      {{"content-type", "application/json"}, {"content-length", std::to_string(kBodyLimit)}}, &part,
      false);
  ASSERT_TRUE(client.wait_sent(stalled));
  ASSERT_TRUE(client.wait_closed(stalled));
  EXPECT_TRUE(client.result(stalled).reset);

  Peer next(port());
  EXPECT_EQ(echoed(next, kBodyLimit), "2097152");
}

// Over HTTP/2 a body past the connection's own room and beyond the server's or the
// connection's budget waits with its stream's window shut; the connection's other streams go
// on, small bodies included, and the body is read once room comes.
TEST_F(ServerTest, H2BodyBeyondTheBudgetWaitsAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    std::size_t server;
    std::size_t connection;
  };
  const Case cases[] = {
      {"server budget", kBodyLimit, 8 * kBodyLimit},
      {"connection budget", 32 * kBodyLimit, kBodyLimit},
  };
  for (const Case& c : cases) {
    server_.reset();
    ServerOptions options;
    options.body_budget = c.server;
    options.connection_body_budget = c.connection;
    start(options);
    Peer peer(port());
    H2Peer client(peer);
    // A first answer brings the server's settings: the bodies then wait for their windows.
    int32_t first = client.request("GET", "/t/read", {}, nullptr);
    ASSERT_TRUE(client.wait_closed(first)) << c.name;
    const std::vector<std::pair<std::string, std::string>> json = {
        {"content-type", "application/json"}};
    auto declared = json;
    declared.emplace_back("content-length", std::to_string(kBodyLimit));
    std::string half(kBodyLimit / 2, ' ');
    int32_t big = client.request("POST", "/t/echo", declared, &half, false);
    // Half of it sent: it holds its room.
    ASSERT_TRUE(client.wait_sent(big)) << c.name;
    std::string whole(kBodyLimit, ' ');
    int32_t waiting = client.request("POST", "/t/echo", declared, &whole);
    std::string small_body = "[1]";
    int32_t small = client.request("POST", "/t/echo", json, &small_body);
    EXPECT_EQ(read_status(client), "200") << c.name;
    ASSERT_TRUE(client.wait_closed(small)) << c.name;
    EXPECT_EQ(client.result(small).body, "3") << c.name;
    EXPECT_FALSE(client.closes_within(waiting, 500ms)) << c.name;

    client.send_more(big, half, true);
    for (int32_t id : {big, waiting}) {
      ASSERT_TRUE(client.wait_closed(id)) << c.name;
      EXPECT_EQ(client.result(id).status(), "200") << c.name;
      EXPECT_EQ(client.result(id).body, "2097152") << c.name;
    }
  }
}

// Uploads that declare a large body and send nothing, and uploads that trickle theirs, hold no
// room that others need: small commands beside them, over HTTP/1.1 and h2c, are answered while
// the uploads still hold their connections.
TEST_F(ServerTest, IdleAndTricklingUploadsHoldNoRoomFromSmallBodies) {
  ServerOptions options;
  options.body_timeout = 120s;  // the uploads outlast the test
  start(options);
  const std::string upload =
      "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 2000000\r\n\r\n";
  std::vector<std::unique_ptr<Peer>> uploads;
  std::vector<std::unique_ptr<Trickle>> trickles;
  for (int i = 0; i < 64; ++i) {
    uploads.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(uploads.back()->send(upload));
    // The last 24 send their bodies a byte a second.
    if (i >= 40) trickles.push_back(std::make_unique<Trickle>(*uploads.back(), "[1,", 120s, 1s));
  }

  const int kCommands = 20;
  Peer h2(port());
  H2Peer client(h2);
  // A first answer brings the server's settings: the bodies then wait for their windows.
  int32_t read = client.request("GET", "/t/read", {}, nullptr);
  ASSERT_TRUE(client.wait_closed(read));
  const std::string body = "[1]";
  std::vector<int32_t> ids;
  for (int i = 0; i < kCommands; ++i) {
    ids.push_back(client.request(
        "POST", "/t/echo", {{"content-type", "application/json"}, {"content-length", "3"}}, &body));
  }
  for (int32_t id : ids) {
    ASSERT_TRUE(client.wait_closed(id)) << "h2c command on stream " << id;
    EXPECT_EQ(client.result(id).status(), "200");
    EXPECT_EQ(client.result(id).body, "3");
  }
  for (int i = 0; i < kCommands; ++i) {
    Peer peer(port());
    ASSERT_TRUE(peer.send(kEchoOf3));
    std::optional<Peer::Answer> answer = peer.read();
    ASSERT_TRUE(answer) << "HTTP/1.1 command " << i;
    EXPECT_EQ(answer->body, "3");
  }
  for (auto& peer : uploads) EXPECT_TRUE(peer->buffer().empty() && !hears_within(*peer, 0ms));
}

// Requests that arrived whole before the peer half-closed are all answered, in order, and then
// the connection is closed.
TEST_F(ServerTest, Http1PipelinedRequestsBeforeAHalfCloseAreAllAnsweredInOrder) {
  start();
  Peer peer(port());
  ASSERT_TRUE(
      peer.send("GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"
                "GET /t/read HTTP/1.1\r\nHost: localhost\r\n\r\n"
                "POST /t/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                "application/json\r\nContent-Length: 5\r\n\r\n[1,2]"));
  ASSERT_TRUE(peer.shutdown_send());
  ASSERT_TRUE(probe_.wait_held(1));
  probe_.answer(0, {200, {}, "first"});
  std::vector<std::pair<int, std::string>> answers;
  while (std::optional<Peer::Answer> answer = peer.read()) {
    // The interim answer by which the server told the half-close from a close.
    if (answer->status != 100) answers.emplace_back(answer->status, answer->body);
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {200, "first"}, {200, "{}"}, {200, "5"}};
  EXPECT_EQ(answers, expected);
  EXPECT_TRUE(peer.closed_by_server());
}

// An answer given on another thread (a gRPC completion, in the gateway) while its connection
// has nothing else to do is written by that thread: it reaches the peer even while the
// connection's loop is held by another connection's handler. The connection then goes on as
// usual; over HTTP/1.1 and h2c.
TEST_F(ServerTest, AnAnswerFromAnotherThreadGoesOutWhileItsLoopIsBusy) {
  ServerOptions options;
  options.threads = 1;
  start(options);
  Peer http1(port());
  ASSERT_TRUE(http1.send("GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(probe_.wait_held(1));
  Peer h2(port());
  H2Peer client(h2);
  int32_t held = client.request("GET", "/t/held", {}, nullptr);
  ASSERT_TRUE(probe_.wait_held(2));

  Peer blocker(port());
  ASSERT_TRUE(blocker.send("GET /t/block HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(gate_.wait_entered());
  std::thread([this] {
    probe_.answer(0, {200, {}, "from elsewhere"});
    probe_.answer(1, {200, {}, "from elsewhere"});
  }).join();
  // Only the answering thread can have written them: the loop is still held (the gate holds it
  // longer than these reads wait).
  ASSERT_TRUE(hears_within(http1, 10s));
  std::optional<Peer::Answer> answer = http1.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "from elsewhere");
  ASSERT_TRUE(client.wait_closed(held));
  EXPECT_EQ(client.result(held).status(), "200");
  EXPECT_EQ(client.result(held).body, "from elsewhere");

  gate_.release();
  EXPECT_TRUE(blocker.read_answer().ends_with("let go"));
  EXPECT_EQ(read_status(http1), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_status(client), "200");
}

// An answer that comes while its connection's strand is at work (here, another stream's
// handler) never waits for it, nor runs beside it: it is queued, and written once the strand
// is free.
TEST_F(ServerTest, H2AnAnswerWhileItsConnectionIsAtWorkWaitsItsTurn) {
  start();
  Peer peer(port());
  H2Peer client(peer);
  int32_t held = client.request("GET", "/t/held", {}, nullptr);
  ASSERT_TRUE(probe_.wait_held(1));
  int32_t blocked = client.request("GET", "/t/block", {}, nullptr);
  ASSERT_TRUE(gate_.wait_entered());
  auto answered = std::async(std::launch::async, [this] { probe_.answer(0, {200, {}, "queued"}); });
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready)
      << "the answer waited for the strand";
  gate_.release();
  for (auto [id, body] : {std::pair{held, "queued"}, std::pair{blocked, "let go"}}) {
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.result(id).status(), "200");
    EXPECT_EQ(client.result(id).body, body);
  }
}

// An answer larger than what goes at once does not hold the answering thread while the peer
// does not read: the rest goes from the loop once it does. Over HTTP/1.1 the socket's buffer
// stops the first write, over h2c the stream's window; each connection goes on serving.
TEST_F(ServerTest, AnAnswerTooLargeToGoAtOnceLeavesItsRestToTheLoop) {
  start();
  const std::string body(16 << 20, 'x');
  const std::string h2_body(1 << 20, 'y');  // 16 windows of the client's
  Peer http1(port());
  ASSERT_TRUE(http1.send("GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(probe_.wait_held(1));
  Peer h2(port());
  H2Peer client(h2);
  int32_t held = client.request("GET", "/t/held", {}, nullptr);
  ASSERT_TRUE(probe_.wait_held(2));

  auto answered = std::async(std::launch::async, [&] {
    probe_.answer(0, {200, {}, body});
    probe_.answer(1, {200, {}, h2_body});
  });
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready) << "the answer waited for the peer";
  std::optional<Peer::Answer> answer = http1.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, body);
  ASSERT_TRUE(client.wait_closed(held));
  EXPECT_EQ(client.result(held).body, h2_body);

  EXPECT_EQ(read_status(http1), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_status(client), "200");
}

// A connection closed while its handlers work (here, by its peer) cancels them on its loop;
// their answers, given later on another thread, are dropped, and the server goes on serving.
TEST_F(ServerTest, H2AnswersToAConnectionClosedMeanwhileAreDropped) {
  start();
  {
    Peer peer(port());
    H2Peer client(peer);
    client.request("GET", "/t/held", {}, nullptr);
    client.request("GET", "/t/held", {}, nullptr);
    ASSERT_TRUE(probe_.wait_held(2));
  }
  ASSERT_TRUE(probe_.wait_cancelled(2));

  std::thread::id answering;
  std::thread([&] {
    answering = std::this_thread::get_id();
    probe_.answer(0, {200, {}, "late"});
    probe_.answer(1, {200, {}, "late"});
  }).join();
  {
    std::lock_guard lock(probe_.mutex);
    for (std::thread::id hook : probe_.cancel_threads) EXPECT_NE(hook, answering);
  }
  Peer newcomer(port());
  ASSERT_TRUE(newcomer.send("GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(probe_.wait_held(3));
  probe_.answer(2, {200, {}, "served"});
  EXPECT_TRUE(newcomer.read_answer().ends_with("served"));
}

// A connection whose peer has said GOAWAY ends with the last answer it owed; when that answer
// is given on another thread, the peer gets it and then the end, and the close (which would
// cancel any handler still at work) is left to the connection's loop.
TEST_F(ServerTest, H2TheLastAnswerOwedAfterTheClientsGoawayEndsTheConnection) {
  start();
  Peer peer(port());
  H2Peer client(peer);
  int32_t first = client.request("GET", "/t/held", {}, nullptr);
  int32_t second = client.request("GET", "/t/held", {}, nullptr);
  ASSERT_TRUE(probe_.wait_held(2));
  client.go_away();
  std::thread([this] {
    probe_.answer(0, {200, {}, "one"});
    probe_.answer(1, {200, {}, "two"});
  }).join();
  for (auto [id, body] : {std::pair{first, "one"}, std::pair{second, "two"}}) {
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.result(id).body, body);
  }
  while (client.receive()) {
  }
  EXPECT_TRUE(peer.closed_by_server());
  EXPECT_FALSE(probe_.cancelled_within(1, 0ms));
}

// Answers given on another thread while the server ends are either written or dropped: the
// server's end waits for an answer being written, and nothing is touched afterwards.
TEST_F(ServerTest, AnswersRacingTheServersEndAreWrittenOrDropped) {
  ServerOptions options;
  options.threads = 2;
  start(options);
  constexpr std::size_t kPeers = 16;
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t n = 1; n <= kPeers; ++n) {
    peers.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(peers.back()->send("GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(probe_.wait_held(n));
  }
  std::thread answering([this] {
    for (std::size_t n = 0; n < kPeers; ++n) probe_.answer(n, {200, {}, "raced"});
  });
  server_.reset();
  answering.join();
  for (auto& peer : peers) {
    std::optional<Peer::Answer> answer = peer->read();
    if (answer) {
      EXPECT_EQ(answer->body, "raced");
    }
    EXPECT_TRUE(peer->closed_by_server());
  }
}

}  // namespace
}  // namespace vek::http
