// The pure layers: origin predicate, content-type rule, route planning and answer finishing.

#include <gtest/gtest.h>

#include "http/body.hpp"
#include "http/exchange.hpp"
#include "http/cors.hpp"
#include "http/router.hpp"

namespace vek::http {
namespace {

// Scheme and host must match exactly, in lower case, and a port needs at least one digit and
// nothing after it. The longer host names are there because a plain prefix comparison would accept
// them, and in the '@' case the real host is what follows the sign.
TEST(LocalOrigin, AllowsOnlyTheLoopbackHostsWithAnOptionalPort) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:3000", true},
      {"http://[::1]", true},
      {"http://[::1]:5173", true},
      {"http://localhos", false},
      {"http://localhost:", false},
      {"http://localhost:80a", false},
      {"http://localhost/", false},
      {"http://localhost.attacker.example", false},
      {"http://127.0.0.1.attacker.example", false},
      {"http://localhost:80@evil.example", false},
      {"http://[::1].evil.example", false},
      {"https://localhost", false},
      {"HTTP://localhost", false},
      {"http://LOCALHOST", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_origin(c.origin), c.allowed) << c.origin;
}

// Letter case and parameters after ';' don't matter, but the type must be application, and a +json
// suffix needs a name before the plus. The last two rows put a control byte and a non-ASCII letter
// right after an otherwise good value.
TEST(JsonContentType, AcceptsJsonAndJsonSuffixesOnly) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=utf-8", true},
      {"application/vnd.example+json", true},
      {"application/problem+JSON; q=1", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/", false},
      {"application", false},
      {"", false},
      {"application/json\x01", false},
      {"application/json\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

Request request(Method method, std::string target, std::vector<Header> headers = {}) {
  Request r;
  r.method = method;
  // The path is copied out before the next line moves `target`, since path_of returns a view into
  // it.
  r.path = std::string(path_of(target));
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

// Answers nothing; the router tests only look at the plan and don't call the handler.
Handler nothing() {
  return [](Request, Responder) {};
}

// One GET route without a body and one POST route that wants JSON, both under a prefix, are enough
// to reach each kind of early answer the tests below check.
Router test_router() {
  std::vector<Route> rows = nest("/api/msp", {
      {Method::Get, "/imu", BodyRule::None, nothing()},
      {Method::Post, "/cmd/reboot", BodyRule::Json, nothing()},
  });
  return Router(std::move(rows));
}

TEST(Router, MatchesTheUndecodedPathExactlyAndIgnoresTheQuery) {
  Router router = test_router();
  EXPECT_NE(router.plan(request(Method::Get, "/api/msp/imu")).route, nullptr);
  EXPECT_NE(router.plan(request(Method::Get, "/api/msp/imu?x=1&y")).route, nullptr);
  // Each target is a near miss: a trailing or doubled slash, other letter case, a bare prefix, a
  // path without its prefix. "%69" decodes to 'i', so that one would match if the router decoded
  // paths first.
  for (const char* target : {"/api/msp/imu/", "/api/msp//imu", "/api/msp/IMU", "/api/msp/%69mu", "/api/msp",
                             "/api", "/", "/imu"}) {
    Router::Plan plan = router.plan(request(Method::Get, target));
    EXPECT_EQ(plan.route, nullptr) << target;
    EXPECT_EQ(plan.early.status, 404) << target;
    EXPECT_TRUE(plan.early.body.empty());
  }
}

TEST(Router, AnswersOtherMethodsWithTheirAllowList) {
  Router router = test_router();
  struct Case {
    Method method;
    const char* target;
    const char* allow;
  };
  // HEAD appears in the list only beside GET, so a HEAD request to the POST route gets 405 as
  // well.
  const Case cases[] = {
      {Method::Post, "/api/msp/imu", "GET,HEAD"},   {Method::Put, "/api/msp/imu", "GET,HEAD"},
      {Method::Delete, "/api/msp/imu", "GET,HEAD"}, {Method::Patch, "/api/msp/imu", "GET,HEAD"},
      {Method::Other, "/api/msp/imu", "GET,HEAD"},  {Method::Get, "/api/msp/cmd/reboot", "POST"},
      {Method::Head, "/api/msp/cmd/reboot", "POST"},
  };
  for (const Case& c : cases) {
    Router::Plan plan = router.plan(request(c.method, c.target));
    EXPECT_EQ(plan.route, nullptr);
    EXPECT_EQ(plan.early.status, 405);
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(plan.early.header("allow"), nullptr);
    EXPECT_EQ(*plan.early.header("allow"), c.allow);
  }
}

TEST(Router, HeadRunsTheGetHandler) {
  Router router = test_router();
  Router::Plan plan = router.plan(request(Method::Head, "/api/msp/imu"));
  ASSERT_NE(plan.route, nullptr);
  // The table has no HEAD row, so the plan hands back the GET one; code that needs to know about
  // HEAD must look at the request's method, not the route's.
  EXPECT_EQ(plan.route->method, Method::Get);
}

TEST(Router, OptionsIsThePreflightOnEveryPath) {
  Router router = test_router();
  for (const char* target : {"/api/msp/imu", "/nowhere", "/api/msp/cmd/reboot"}) {
    // The preflight asks for DELETE, yet the answer lists GET,POST on every path, even an unknown
    // one: the list depends on neither the requested method nor the route.
    Router::Plan plan = router.plan(request(Method::Options, target, {{"access-control-request-method", "DELETE"}}));
    EXPECT_EQ(plan.route, nullptr);
    EXPECT_EQ(plan.early.status, 200);
    EXPECT_EQ(*plan.early.header("access-control-allow-methods"), "GET,POST");
    EXPECT_EQ(*plan.early.header("access-control-allow-headers"), "content-type");
    EXPECT_EQ(*plan.early.header("access-control-max-age"), "3600");
  }
  // Unlike the CORS headers, `allow` does follow the path: it names the route's methods and is
  // left out where there is no route.
  EXPECT_EQ(*router.plan(request(Method::Options, "/api/msp/imu")).early.header("allow"), "GET,HEAD");
  EXPECT_EQ(router.plan(request(Method::Options, "/nowhere")).early.header("allow"), nullptr);
}

TEST(Router, RefusesAMissingOrForeignContentTypeBeforeTheBody) {
  Router router = test_router();
  // The first set has no content-type at all, the second a wrong one; both get the same 415,
  // decided by the plan from the headers alone.
  for (auto headers : std::vector<std::vector<Header>>{{}, {{"content-type", "text/plain"}}}) {
    Router::Plan plan = router.plan(request(Method::Post, "/api/msp/cmd/reboot", headers));
    EXPECT_EQ(plan.route, nullptr);
    EXPECT_EQ(plan.early.status, 415);
    EXPECT_EQ(plan.early.body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(*plan.early.header("content-type"), "text/plain; charset=utf-8");
  }
  // The same request with the right type gets its route, so the refusals above come from the
  // header and not from the path.
  EXPECT_NE(router.plan(request(Method::Post, "/api/msp/cmd/reboot", {{"content-type", "application/json"}})).route,
            nullptr);
}

TEST(FinishResponse, AppendsVaryAndSetsTheAllowedOriginAndLength) {
  // The response starts with its own vary and allow-origin values to show the difference: vary
  // gains a second header, while "*" is replaced.
  Response response{200, {{"vary", "accept"}, {"access-control-allow-origin", "*"}}, "abc"};
  // Of two origin headers the first one counts.
  CorsContext cors = cors_context(request(Method::Get, "/", {{"origin", "http://[::1]:8000"}, {"origin", "x"}}));
  finish_response(cors, response);
  std::vector<std::string> vary;
  // Collected by hand because header() returns only the first match.
  for (const auto& h : response.headers) {
    if (h.name == "vary") vary.push_back(h.value);
  }
  EXPECT_EQ(vary, (std::vector<std::string>{
                      "accept", "origin, access-control-request-method, access-control-request-headers"}));
  EXPECT_EQ(*response.header("access-control-allow-origin"), "http://[::1]:8000");
  EXPECT_EQ(*response.header("content-length"), "3");

  // An origin that isn't allowed gets no allow-origin header, and an empty body still gets a
  // content-length of "0".
  Response refused{404, {}, {}};
  finish_response(cors_context(request(Method::Get, "/", {{"origin", "http://localhost.attacker.example"}})), refused);
  EXPECT_EQ(refused.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*refused.header("content-length"), "0");
}

TEST(Responder, FirstAnswerWinsAndAnUnansweredRequestGets500) {
  std::vector<Response> delivered;
  auto exchange = std::make_shared<Exchange>([&](Response r) { delivered.push_back(std::move(r)); });
  {
    // Both copies share one exchange, so the second answer is ignored although it comes through
    // another object. Leaving the scope destroys them, which must not add a 500 after an answer
    // was given.
    Responder responder(exchange);
    Responder copy = responder;
    copy.answer({201, {}, "first"});
    responder.answer({202, {}, "second"});
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].status, 201);

  delivered.clear();
  // The test still holds the exchange when the count is checked, so the 500 comes from the last
  // Responder going away, not from the exchange being destroyed.
  auto dropped = std::make_shared<Exchange>([&](Response r) { delivered.push_back(std::move(r)); });
  { Responder responder(dropped); }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].status, 500);
}

TEST(Responder, CancelRunsTheHookOnceAndDropsLaterAnswers) {
  int delivered = 0;
  int hooks = 0;
  auto exchange = std::make_shared<Exchange>([&](Response) { ++delivered; });
  Responder responder(exchange);
  responder.on_cancel([&] { ++hooks; });
  // Cancelling twice must still run the hook only once.
  exchange->cancel();
  exchange->cancel();
  // The answer is dropped silently: the delivery callback isn't called for a cancelled exchange.
  responder.answer({200, {}, {}});
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(delivered, 0);
  EXPECT_TRUE(responder.gone());
  // A hook set after the request has gone runs at once.
  responder.on_cancel([&] { ++hooks; });
  // Two in total: one from the first cancel and one from the hook just set.
  EXPECT_EQ(hooks, 2);
}

}  // namespace
}  // namespace vek::http
