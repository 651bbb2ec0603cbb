// Method tables are checked against their services' descriptors when a server starts.

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "echo.pb.h"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "util/testing/eventually.hpp"

namespace vek::rpc {
namespace {

using Text = vek::testing::Text;
using Empty = google::protobuf::Empty;

// The lambda's signature fixes the row's types: it reads Text and answers Text. Returning the
// request unchanged lets a caller check the reply against what it sent.
Row echo(std::string_view method) {
  return row(method, Mode::Inline, [](const Text& r) -> Answer<Text> { return r; });
}
// Reads Text like echo() but answers Empty, so it fits Fail and Block in the full table, while
// under the name Ping it serves as the row with the wrong reply type.
Row empty(std::string_view method) {
  return row(method, Mode::Inline, [](const Text&) -> Answer<Empty> { return Empty{}; });
}

// A complete table of vek.testing.Echo.
std::vector<Row> echo_rows() {
  return {echo("Echo"), echo("Grow"), empty("Fail"), empty("Block"), echo("Later")};
}

TEST(MethodTable, MismatchesFailAtStartUp) {
  struct Case {
    const char* what;
    std::vector<ServiceTable> services;
    std::string error;
  };
  // Rows are moved out of the temporary table that echo_rows() returns, which lives until the loop
  // ends. The name is compared before the move, while the row is still intact.
  auto without = [](std::string_view method) {
    std::vector<Row> rows;
    for (Row& r : echo_rows()) {
      if (r.method != method) rows.push_back(std::move(r));
    }
    return rows;
  };
  // The table stays complete, so the extra row is the sole mismatch that start-up can report.
  auto with = [](Row extra) {
    std::vector<Row> rows = echo_rows();
    rows.push_back(std::move(extra));
    return rows;
  };
  // The expected texts are compared whole, so a change of wording or of the order in which missing
  // methods are listed breaks a case. In the wrong request type case the reply type is right, and
  // the reverse holds for the wrong reply type, which keeps each to a single error.
  const Case cases[] = {
      {"duplicate row", {{"vek.testing.Echo", with(echo("Echo"))}},
       "method table of vek.testing.Echo: two rows for Echo"},
      {"missing rows", {{"vek.testing.Echo", without("Grow")}},
       "method table of vek.testing.Echo: no row for Grow"},
      {"all missing", {{"vek.testing.Echo", {}}},
       "method table of vek.testing.Echo: no row for Echo, Grow, Fail, Block, Later"},
      {"unknown method", {{"vek.testing.Echo", with(echo("Ping"))}},
       "method table of vek.testing.Echo: the service has no method \"Ping\""},
      {"letter case", {{"vek.testing.Echo", with(echo("echo"))}},
       "method table of vek.testing.Echo: the service has no method \"echo\""},
      {"unknown service", {{"vek.testing.Nothing", {}}},
       "method table: unknown service \"vek.testing.Nothing\""},
      {"service twice",
       {{"vek.testing.Echo", echo_rows()}, {"vek.testing.Echo", echo_rows()}},
       "method table: vek.testing.Echo is served twice"},
      {"wrong request type",
       {{"vek.testing.Second",
         {row("Ping", Mode::Inline, [](const Empty&) -> Answer<Text> { return Text{}; })}}},
       "method table of vek.testing.Second: Ping takes vek.testing.Text, its operation reads "
       "google.protobuf.Empty"},
      {"wrong reply type", {{"vek.testing.Second", {empty("Ping")}}},
       "method table of vek.testing.Second: Ping answers vek.testing.Text, its operation gives "
       "google.protobuf.Empty"},
  };
  for (const Case& c : cases) {
    // The cases are const, so the services are copied here and only the copy is moved into the
    // server.
    ServerOptions options{"[::1]:0", c.services};
    auto server = Server::start(std::move(options));
    // This has to be an ASSERT: error() is meaningful only after a failed start. The text check
    // below is an EXPECT, so one wrong message doesn't hide the remaining cases.
    ASSERT_FALSE(server.ok()) << c.what;
    EXPECT_EQ(server.error().text, c.error) << c.what;
  }
}

TEST(MethodTable, SeveralServicesShareOneServer) {
  auto server = Server::start(
      {"[::1]:0",
       {{"vek.testing.Echo", echo_rows()},
        {"vek.testing.Second",
         {row("Ping", Mode::Pool,
              [](const Text& r, std::stop_token) -> Answer<Text> {
                // The prefix shows that this handler produced the reply, since an echo would
                // return the bare text.
                Text reply;
                reply.set_text("pong " + r.text());
                return reply;
              })}}}});
  ASSERT_TRUE(server.ok()) << server.error().text;
  // A server that never answers fails the test (the calls end Cancelled) instead of hanging it.
  vek::testing::StopAfter bound;
  // The server was bound to port 0, which lets the system pick a free port, so the real one must
  // be read back from the running server.
  auto client = Client::connect("ipv6:[::1]:" + std::to_string(server.value()->port()), bound.token());
  ASSERT_TRUE(client.ok());
  Text request;
  request.set_text("a");
  auto echo = client->call<Text>("/vek.testing.Echo/Echo", request, bound.token());
  // The result is a variant, and std::get would throw if it held something other than a Text.
  ASSERT_TRUE(std::holds_alternative<Text>(echo));
  EXPECT_EQ(std::get<Text>(echo).text(), "a");
  auto ping = client->call<Text>("/vek.testing.Second/Ping", request, bound.token());
  ASSERT_TRUE(std::holds_alternative<Text>(ping));
  EXPECT_EQ(std::get<Text>(ping).text(), "pong a");
}

}  // namespace
}  // namespace vek::rpc
