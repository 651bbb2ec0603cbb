// gRPC's unary protocol as the server speaks it, tried with raw HTTP/2 requests: every answer's
// code, text and header fields in their order.

#include "rpc/unary.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "echo.pb.h"
#include "http/testing/h2_peer.hpp"
#include "rpc/server.hpp"
#include "util/testing/eventually.hpp"

namespace vek::rpc {
namespace {

using http::testing::Fields;
using http::testing::H2Peer;
using Text = vek::testing::Text;
using namespace std::chrono_literals;

std::string prefix(unsigned flag, std::uint32_t length) {
  std::string out(1, static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  return out;
}

// A gRPC request of `body` to `path`, as a client on the service's port would address it; the
// stream is left open when `end` is false.
int32_t call(H2Peer& peer, const std::string& path, const std::string& body, Fields extra = {},
             bool end = true) {
  Fields fields = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  for (auto& f : extra) fields.push_back(std::move(f));
  peer.authority = "[::1]:50051";
  return peer.request("POST", path, std::move(fields), &body, end);
}

std::string message(const std::string& text) {
  Text m;
  m.set_text(text);
  std::string bytes = m.SerializeAsString();
  return prefix(0, static_cast<std::uint32_t>(bytes.size())) + bytes;
}

struct Backend {
  std::atomic<int> runs{0};
  std::atomic<int> cancels{0};
  std::mutex mutex;
  std::vector<Completion<Text>> later;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool deadline_seen = false;

  std::size_t waiting() {
    std::lock_guard lock(mutex);
    return later.size();
  }

  ServiceTable table() {
    return {"vek.testing.Echo",
            {
                row("Echo", Mode::Inline,
                    [this](const Text& r) -> Answer<Text> {
                      ++runs;
                      if (r.text().starts_with("fail:")) return internal(r.text().substr(5));
                      return r;
                    }),
                row("Grow", Mode::Pool, [](const Text& r, std::stop_token) -> Answer<Text> { return r; }),
                row("Fail", Mode::Inline,
                    [](const Text&) -> Answer<google::protobuf::Empty> {
                      return google::protobuf::Empty();
                    }),
                row("Block", Mode::Pool,
                    [](const Text&, std::stop_token) -> Answer<google::protobuf::Empty> {
                      return google::protobuf::Empty();
                    }),
                row("Later", Mode::Inline,
                    [this](const Text&, Completion<Text> done) {
                      ++runs;
                      done.on_cancel([this] { ++cancels; });
                      std::lock_guard lock(mutex);
                      deadline = done.responder().deadline();
                      deadline_seen = true;
                      later.push_back(std::move(done));
                    }),
            }};
  }
};

class Unary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::start({.address = "[::1]:0", .services = {backend_.table()}});
    ASSERT_TRUE(started.ok()) << started.error().text;
    server_ = std::move(started.value());
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->port()); }

  Backend backend_;
  std::unique_ptr<Server> server_;
};

const Fields kTrailersOnly = {{":status", "200"}, {"content-type", "application/grpc"}};

Fields failure(const std::string& code, const std::string& text, Fields extra = {}) {
  Fields out = kTrailersOnly;
  for (auto& f : extra) out.push_back(std::move(f));
  out.emplace_back("grpc-status", code);
  if (!text.empty()) out.emplace_back("grpc-message", text);
  return out;
}

// Every refusal of a request, in the answer's exact form; the operation never runs.
TEST_F(Unary, RefusalsAreTrailersOnlyAnswersWithTheirTextsPercentEncoded) {
  const std::string too_long = "Error,%20decoded%20message%20length%20too%20large:%20found%204194305"
                               "%20bytes,%20the%20limit%20is:%204194304%20bytes";
  const std::string compressed =
      "protocol%20error:%20received%20message%20with%20compressed-flag%20but%20no%20grpc-encoding"
      "%20was%20specified";
  const std::string eof = "Unexpected%20EOF%20decoding%20stream.";
  auto refused = [](const std::string& value) {
    return failure("12", "Content%20is%20compressed%20with%20%60" + value +
                             "%60%20which%20isn't%20supported",
                   {{"grpc-accept-encoding", "identity"}});
  };
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    Fields extra;
    bool end;
    Fields answer;
  };
  const Case cases[] = {
      {"empty body", "/vek.testing.Echo/Echo", "", {}, true,
       failure("13", "Missing%20request%20message.")},
      {"three bytes", "/vek.testing.Echo/Echo", "abc", {}, true, failure("13", eof)},
      {"a message and three bytes", "/vek.testing.Echo/Echo", message("x") + "abc", {}, true,
       failure("13", eof)},
      {"ten announced, four sent", "/vek.testing.Echo/Echo", prefix(0, 10) + "abcd", {}, true,
       failure("13", eof)},
      {"one byte over the limit, stream left open", "/vek.testing.Echo/Echo",
       prefix(0, kMessageLimit + 1), {}, false, failure("11", too_long)},
      {"compressed flag with identity", "/vek.testing.Echo/Echo", prefix(1, 1) + "a",
       {{"grpc-encoding", "identity"}}, true, failure("13", compressed)},
      {"flag 2", "/vek.testing.Echo/Echo", prefix(2, 1) + "a", {}, true,
       failure("13", "protocol%20error:%20received%20message%20with%20invalid%20compression%20flag:"
                     "%202%20(valid%20flags%20are%200%20and%201),%20while%20sending%20request")},
      {"flag judged before length", "/vek.testing.Echo/Echo", prefix(1, kMessageLimit + 1), {},
       false, failure("13", compressed)},
      {"a later message over the limit", "/vek.testing.Echo/Echo",
       message("x") + prefix(0, kMessageLimit + 1), {}, false, failure("11", too_long)},
      {"gzip", "/vek.testing.Echo/Echo", message("x"), {{"grpc-encoding", "gzip"}}, false,
       refused("gzip")},
      {"identity in another case", "/vek.testing.Echo/Echo", message("x"),
       {{"grpc-encoding", "Identity"}}, true, refused("Identity")},
      {"empty encoding", "/vek.testing.Echo/Echo", message("x"), {{"grpc-encoding", ""}}, true,
       refused("")},
      {"first encoding counts", "/vek.testing.Echo/Echo", message("x"),
       {{"grpc-encoding", "gzip"}, {"grpc-encoding", "identity"}}, true, refused("gzip")},
      {"an operation's status", "/vek.testing.Echo/Echo", message("fail:a `b` é"), {}, true,
       failure("13", "a%20%60b%60%20%C3%A9")},
      {"a method the service lacks", "/vek.testing.Echo/echo", message("x"), {}, false,
       {{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}}},
      {"a trailing slash", "/vek.testing.Echo/Echo/", message("x"), {}, true,
       {{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}}},
      {"no served service", "/vek.testing.Other/Echo", message("x"), {}, false,
       {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "12"}}},
      {"the root", "/", "", {}, true,
       {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "12"}}},
  };
  H2Peer peer(port());
  for (const Case& c : cases) {
    const int runs = backend_.runs.load();
    auto id = call(peer, c.path, c.body, c.extra, c.end);
    ASSERT_TRUE(peer.closes_within(id)) << c.what;
    const auto& answer = peer.result(id);
    EXPECT_EQ(answer.headers, c.answer) << c.what;
    EXPECT_TRUE(answer.trailers.empty()) << c.what;
    EXPECT_TRUE(answer.body.empty()) << c.what;
    if (std::string(c.what) != "an operation's status") {
      EXPECT_EQ(backend_.runs.load(), runs) << c.what;
    }
  }
}

// A message whose bytes do not decode, first or later: Internal with the decoder's text.
TEST_F(Unary, AMessageThatDoesNotDecodeFailsTheCall) {
  const std::string broken = prefix(0, 3) + "\x0a\x05" "a";
  H2Peer peer(port());
  for (const std::string& body : {broken, message("x") + broken}) {
    auto id = call(peer, "/vek.testing.Echo/Echo", body);
    ASSERT_TRUE(peer.closes_within(id));
    EXPECT_EQ(peer.result(id).trailer("grpc-status"), "13");
    const std::string text = peer.result(id).trailer("grpc-message");
    EXPECT_TRUE(text.starts_with("failed%20to%20decode%20Protobuf%20message:%20")) << text;
  }
  EXPECT_EQ(backend_.runs.load(), 0);
}

// The answer: HEADERS, one message with the flag 0, trailers with grpc-status 0 alone. The
// first of two messages is the request; a query is no part of the path.
TEST_F(Unary, AReplyIsOneMessageAndTrailers) {
  H2Peer peer(port());
  for (std::string path : {"/vek.testing.Echo/Echo", "/vek.testing.Echo/Echo?a=b"}) {
    auto id = call(peer, path, message("first") + message("second"),
                        {{"grpc-accept-encoding", "gzip"}});
    ASSERT_TRUE(peer.closes_within(id));
    const auto& answer = peer.result(id);
    EXPECT_EQ(answer.headers, kTrailersOnly);
    EXPECT_EQ(answer.body, message("first"));
    EXPECT_EQ(answer.trailers, (Fields{{"grpc-status", "0"}}));
  }
  // An empty reply is the five bytes of its prefix alone.
  auto id = call(peer, "/vek.testing.Echo/Fail", message("x"));
  ASSERT_TRUE(peer.closes_within(id));
  EXPECT_EQ(peer.result(id).body, std::string(5, '\0'));
  EXPECT_EQ(peer.result(id).trailers, (Fields{{"grpc-status", "0"}}));
  // A pool row answers the same way.
  id = call(peer, "/vek.testing.Echo/Grow", message("pool"));
  ASSERT_TRUE(peer.closes_within(id));
  EXPECT_EQ(peer.result(id).body, message("pool"));
}

// The operation runs only once the client has ended its side of the stream.
TEST_F(Unary, TheOperationWaitsForTheEndOfTheRequest) {
  H2Peer peer(port());
  auto id = call(peer, "/vek.testing.Echo/Echo", message("x"), {}, false);
  EXPECT_FALSE(peer.closes_within(id, 300ms));
  EXPECT_EQ(backend_.runs.load(), 0);
  peer.send_more(id, "", true);
  ASSERT_TRUE(peer.closes_within(id));
  EXPECT_EQ(peer.result(id).trailer("grpc-status"), "0");
  EXPECT_EQ(backend_.runs.load(), 1);
}

// grpc-timeout is the call's deadline: past it the operation's hooks run and the call is
// answered Cancelled "Timeout expired". A value that does not parse sets none.
TEST_F(Unary, TheClientsDeadlineCancelsTheCall) {
  H2Peer peer(port());
  auto id = call(peer, "/vek.testing.Echo/Later", message("x"), {{"grpc-timeout", "50m"}});
  ASSERT_TRUE(peer.closes_within(id));
  EXPECT_EQ(peer.result(id).headers, failure("1", "Timeout%20expired"));
  EXPECT_EQ(backend_.cancels.load(), 1);

  id = call(peer, "/vek.testing.Echo/Later", message("x"), {{"grpc-timeout", "123456789S"}});
  // The peer reads only while it waits for an answer: the request's body goes once the server
  // opens its window.
  EXPECT_FALSE(peer.closes_within(id, 300ms));
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() == 2; }));
  {
    std::lock_guard lock(backend_.mutex);
    EXPECT_FALSE(backend_.deadline.has_value());
    Text reply;
    reply.set_text("late");
    backend_.later.back().complete(reply);
  }
  ASSERT_TRUE(peer.closes_within(id));
  EXPECT_EQ(peer.result(id).body, message("late"));
}

// The deadline counts from the request's head: at it the call is answered Cancelled "Timeout
// expired" whether or not its body has ended, and a message that comes later changes nothing.
TEST_F(Unary, TheDeadlineCountsFromTheHeadWhetherOrNotTheBodyHasEnded) {
  const std::string whole = message("x");
  struct Case {
    const char* what;
    std::string first;  // sent with the head; the stream stays open
    std::string later;  // sent once the answer has come, ending the stream; none: never ended
  };
  const Case cases[] = {
      {"the body never ended", whole, ""},
      {"the message sent late", whole.substr(0, 1), whole.substr(1)},
  };
  H2Peer peer(port());
  for (const Case& c : cases) {
    const auto sent = std::chrono::steady_clock::now();
    auto id = call(peer, "/vek.testing.Echo/Echo", c.first, {{"grpc-timeout", "300m"}}, false);
    // Well before the bound on a request's arrival.
    ASSERT_TRUE(peer.closes_within(id, std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTime / 2)))
        << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms) << c.what;
    EXPECT_EQ(peer.result(id).headers, failure("1", "Timeout%20expired")) << c.what;
    EXPECT_FALSE(peer.result(id).reset) << c.what;
    if (!c.later.empty()) peer.send_more(id, c.later, true);
  }
  EXPECT_EQ(backend_.runs.load(), 0);
  // The connection goes on serving.
  auto next = call(peer, "/vek.testing.Echo/Echo", message("y"));
  ASSERT_TRUE(peer.closes_within(next));
  EXPECT_EQ(peer.result(next).trailer("grpc-status"), "0");
}

// The operation's deadline is the client's: the head's arrival and the timeout, however late the
// body ends.
TEST_F(Unary, TheOperationSeesTheDeadlineOfTheHead) {
  const std::string whole = message("x");
  H2Peer peer(port());
  auto id = call(peer, "/vek.testing.Echo/Later", whole.substr(0, 1), {{"grpc-timeout", "20S"}}, false);
  // Answered after it on the same connection: the server has taken the head.
  auto echo = call(peer, "/vek.testing.Echo/Echo", message("y"));
  ASSERT_TRUE(peer.closes_within(echo));
  const auto before_end = std::chrono::steady_clock::now();
  peer.send_more(id, whole.substr(1), true);
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() == 1; }));
  std::lock_guard lock(backend_.mutex);
  ASSERT_TRUE(backend_.deadline.has_value());
  EXPECT_LT(*backend_.deadline, before_end + 20s);
  EXPECT_GT(*backend_.deadline, before_end + 10s);
}

// HTTP keeps a HEAD's body away, never its status: a reply's trailers still come, and a
// refusal is its one header block as ever. The operation runs as for any other method.
TEST_F(Unary, AHeadRequestIsAnsweredWithItsStatus) {
  struct Case {
    const char* what;
    std::string body;
    Fields headers;
    Fields trailers;
    int runs;
  };
  const Case cases[] = {
      {"a reply", message("x"), kTrailersOnly, {{"grpc-status", "0"}}, 1},
      {"a refusal", "", failure("13", "Missing%20request%20message."), {}, 0},
  };
  H2Peer peer(port());
  peer.authority = "[::1]:50051";
  for (const Case& c : cases) {
    const int runs = backend_.runs.load();
    auto id = peer.request("HEAD", "/vek.testing.Echo/Echo",
                           {{"content-type", "application/grpc"}, {"te", "trailers"}}, &c.body);
    ASSERT_TRUE(peer.closes_within(id)) << c.what;
    EXPECT_EQ(peer.result(id).headers, c.headers) << c.what;
    EXPECT_EQ(peer.result(id).trailers, c.trailers) << c.what;
    EXPECT_TRUE(peer.result(id).body.empty()) << c.what;
    EXPECT_EQ(backend_.runs.load(), runs + c.runs) << c.what;
  }
}

// Messages after the first are read and dropped as they come, however long the stream: the call
// is answered from the first.
TEST_F(Unary, LaterMessagesAreReadAndDroppedHoweverLongTheStream) {
  // A message whose text is `size` bytes of `fill`.
  auto filled = [](char fill, std::size_t size) { return message(std::string(size, fill)); };
  constexpr std::size_t kDeclared = 5'000'000;
  const std::string small = message("first");
  // Field 1 with a four-byte length prefix: exactly the limit.
  const std::string at_limit = filled('a', kMessageLimit - 5);
  // The rest of the declared length after a message at the limit: field 1 with a three-byte
  // length prefix.
  const std::string filler = filled('d', kDeclared - small.size() - at_limit.size() - 9);
  struct Case {
    const char* what;
    std::string first;
    std::string rest;
    Fields extra;
  };
  const Case cases[] = {
      {"two messages at the limit", at_limit, filled('b', kMessageLimit - 5), {}},
      {"a declared length over one message's", small, filled('c', kMessageLimit - 5) + filler,
       {{"content-length", std::to_string(kDeclared)}}},
  };
  ASSERT_EQ(at_limit.size(), kMessageLimit + 5);
  ASSERT_EQ(small.size() + at_limit.size() + filler.size(), kDeclared);
  H2Peer peer(port());
  for (const Case& c : cases) {
    const int runs = backend_.runs.load();
    auto id = call(peer, "/vek.testing.Echo/Echo", c.first + c.rest, c.extra);
    ASSERT_TRUE(peer.closes_within(id)) << c.what;
    const auto& answer = peer.result(id);
    EXPECT_EQ(answer.trailer("grpc-status"), "0") << c.what << ": " << answer.trailer("grpc-message");
    EXPECT_EQ(answer.body.size(), c.first.size()) << c.what;
    EXPECT_TRUE(answer.body == c.first) << c.what;
    EXPECT_EQ(backend_.runs.load(), runs + 1) << c.what;
  }
}

// A client's reset runs the operation's hooks; nothing is sent on the stream.
TEST_F(Unary, AResetRunsTheCancelHooks) {
  H2Peer peer(port());
  auto id = call(peer, "/vek.testing.Echo/Later", message("x"));
  EXPECT_FALSE(peer.closes_within(id, 300ms));
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.waiting() == 1; }));
  peer.reset(id);
  ASSERT_TRUE(vek::testing::eventually([&] { return backend_.cancels.load() == 1; }));
  // The connection goes on serving.
  auto next = call(peer, "/vek.testing.Echo/Echo", message("y"));
  ASSERT_TRUE(peer.closes_within(next));
  EXPECT_EQ(peer.result(next).trailer("grpc-status"), "0");
  EXPECT_TRUE(peer.result(id).headers.empty());
}

// At most 4,096 calls are held at once, and a call that only waits starts at once. At the
// bound the connection holding the most gives way its newest call ("too many calls in
// progress", its hooks run), never one holding as many as the newcomer's: 41 connections of
// 100 calls each keep 99 or 100 each, and a newcomer's call is let in beside them.
TEST_F(Unary, AtTheBoundTheBiggestHoldersNewestCallGivesWay) {
  constexpr int kPeers = 41;  // 100 calls each: 4,100 in all
  std::vector<std::unique_ptr<H2Peer>> peers;
  std::vector<std::vector<int32_t>> ids(kPeers + 1);
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(std::make_unique<H2Peer>(port()));
    for (int i = 0; i < kStreamsPerConnection; ++i) {
      ids[p].push_back(call(*peers[p], "/vek.testing.Echo/Later", message("x")));
    }
  }
  auto pump = [&] {  // reads each peer's answers as far as they have come
    for (std::size_t p = 0; p < peers.size(); ++p) {
      for (auto id : ids[p]) {
        if (!peers[p]->closes_within(id, 5ms)) break;
      }
    }
  };
  auto refused = [&](std::size_t p) {
    int n = 0;
    for (auto id : ids[p]) {
      const auto& r = peers[p]->result(id);
      if (r.trailer("grpc-status") == "8" &&
          r.trailer("grpc-message") == "too%20many%20calls%20in%20progress") {
        ++n;
      }
    }
    return n;
  };
  auto all_refused = [&] {
    int n = 0;
    for (std::size_t p = 0; p < peers.size(); ++p) n += refused(p);
    return n;
  };
  ASSERT_TRUE(vek::testing::eventually([&] {
    pump();
    return all_refused() == 4 && backend_.runs.load() - backend_.cancels.load() == 4096;
  })) << backend_.runs.load() << " " << all_refused() << " " << backend_.cancels.load();
  for (int p = 0; p < kPeers; ++p) EXPECT_LE(refused(p), 1) << p;
  peers.push_back(std::make_unique<H2Peer>(port()));
  ids[kPeers].push_back(call(*peers[kPeers], "/vek.testing.Echo/Later", message("x")));
  ASSERT_TRUE(vek::testing::eventually([&] {
    pump();
    return all_refused() == 5 && backend_.runs.load() - backend_.cancels.load() == 4096;
  })) << backend_.runs.load() << " " << all_refused() << " " << backend_.cancels.load();
  EXPECT_EQ(refused(kPeers), 0);
}

// A channel that carries many clients' calls may see many of them cancelled: a burst of
// resets well within nghttp2's own bound is no reason to send the connection away.
TEST_F(Unary, ABurstOfResetsKeepsTheConnection) {
  H2Peer peer(port());
  for (int i = 0; i < 300; ++i) {
    auto id = call(peer, "/vek.testing.Echo/Echo", message("x"), {}, false);
    peer.reset(id);
  }
  auto id = call(peer, "/vek.testing.Echo/Echo", message("y"));
  ASSERT_TRUE(peer.closes_within(id));
  EXPECT_EQ(peer.result(id).trailer("grpc-status"), "0");
  EXPECT_FALSE(peer.goaway);
}

// HTTP/1 is not served on a gRPC port: the connection is closed unanswered.
TEST_F(Unary, AnHttp1RequestIsClosedUnanswered) {
  http::testing::Peer peer(port());
  ASSERT_TRUE(peer.send("POST /vek.testing.Echo/Echo HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_FALSE(peer.read().has_value());
}

// The rules without I/O.
TEST(UnaryRules, TimeoutsParseAsTheProtocolSays) {
  struct Case {
    std::string_view value;
    std::optional<std::chrono::nanoseconds> deadline;
  } cases[] = {
      {"50m", 50ms},          {"+7S", 7s},       {"1H", 1h},         {"2M", 2min},
      {"3u", 3us},            {"4n", 4ns},       {"12345678S", 12345678s},
      {"123456789S", std::nullopt},              {"S", std::nullopt}, {"+S", std::nullopt},
      {"5", std::nullopt},    {"5s", std::nullopt}, {"-5S", std::nullopt}, {"5 S", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unary::parse_timeout(c.value), c.deadline) << c.value;
  EXPECT_TRUE(unary::parse_timeout("99999999H").has_value());  // far, not overflowed
  EXPECT_GT(*unary::parse_timeout("99999999H"), std::chrono::nanoseconds(0));
}

TEST(UnaryRules, MessageTextsArePercentEncodedByteByByte) {
  EXPECT_EQ(unary::percent_encode("a b\"#%<>?`{}'/~\x7f\x01"),
            "a%20b%22%23%25%3C%3E%3F%60%7B%7D'/~%7F%01");
  EXPECT_EQ(unary::compression_refused("\xff\x01").message,
            "Content is compressed with `[255, 1]` which isn't supported");
}

}  // namespace
}  // namespace vek::rpc
