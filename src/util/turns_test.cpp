#include "util/turns.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace vek::util {
namespace {

// A client in a script: "a" is connection a for itself, "g/f" connection g on behalf of f.
ClientId client_of(const std::string& name) {
  auto slash = name.find('/');
  const std::uint64_t connection = static_cast<unsigned char>(name[0]);
  if (slash == std::string::npos) return {connection, 0};
  return {connection, std::hash<std::string>{}(name.substr(slash + 1)) | 1};
}

// Plays a script against a line, as its owners do: after every step, every item that may
// start does (an item whose caller has gone is passed over: it ends at once).
//   "a=1"  client a's item 1 joins its line          "a+1"  the same, a's gone items dropped first
//   "-1"   item 1's call ends                        "x1"   item 1's caller goes (before or after)
//   "~1"   item 1 withdrawn by its client            "b~1"  withdrawn by client b
// The answer: the items started, in order ("(1)" passed over, "^1" dropped, "~1" withdrawn
// while waiting), then how many wait, how many are under way, and the clients known.
std::string play(TurnLimits limits, std::string_view script) {
  Turns<std::string> line(limits);
  std::map<std::string, ClientId> clients;
  std::map<std::string, Turns<std::string>::Ticket> tickets;
  std::set<std::string> gone;
  std::string out;
  auto add = [&](const std::string& text) { out += (out.empty() ? "" : " ") + text; };
  std::istringstream words{std::string(script)};
  std::string word;
  while (words >> word) {
    if (word[0] == '-') {
      line.ended(clients.at(word.substr(1)));
    } else if (word[0] == 'x') {
      gone.insert(word.substr(1));
    } else if (auto tilde = word.find('~'); tilde != std::string::npos) {
      const std::string item = word.substr(tilde + 1);
      const ClientId by = tilde == 0 ? clients.at(item) : client_of(word.substr(0, tilde));
      if (line.withdraw(by, tickets.at(item))) add("~" + item);
    } else {
      auto sign = word.find_first_of("=+");
      const std::string item = word.substr(sign + 1);
      const ClientId client = client_of(word.substr(0, sign));
      if (word[sign] == '+') {
        for (auto& dropped : line.drop(client, [&](const std::string& i) { return gone.count(i) > 0; })) {
          add("^" + dropped);
        }
      }
      clients[item] = client;
      tickets[item] = line.push(client, item);
    }
    while (auto next = line.pop()) {
      EXPECT_EQ(next->client, clients.at(next->item)) << script;
      if (gone.count(next->item) > 0) {
        add("(" + next->item + ")");
        line.ended(next->client);
      } else {
        add(next->item);
      }
    }
    EXPECT_LE(line.under_way(), limits.under_way) << script;
  }
  return out + " | " + std::to_string(line.waiting()) + " " + std::to_string(line.under_way()) +
         " " + std::to_string(line.clients());
}

constexpr TurnLimits kOneAtATime{.under_way = 1};            // the DXL bus
constexpr TurnLimits kOnePerClient{.per_client = 1};          // an upstream's lanes
constexpr TurnLimits kTwoUnderWay{.under_way = 2};            // admission
constexpr TurnLimits kTwoOnePerClient{.under_way = 2, .per_client = 1};

TEST(Turns, WhoseItemStartsNext) {
  struct Case {
    std::string_view what;
    TurnLimits limits;
    std::string_view script;
    std::string_view outcome;
  } cases[] = {
      // Room.
      {"nobody waiting", kOneAtATime, "", " | 0 0 0"},
      {"under the limit: at once", kTwoUnderWay, "a=1 b=2 -1 b=3", "1 2 3 | 0 2 1"},
      {"at the limit: one client's items wait in the order they came", kOneAtATime,
       "a=1 a=2 a=3 -1 -2 -3 a=4", "1 2 3 4 | 0 1 1"},
      {"no limit: everything at once", {}, "a=1 a=2 b=3", "1 2 3 | 0 3 2"},
      // Turns between clients.
      {"a flood holds another client for one call", kOneAtATime,
       "a=1 a=2 a=3 a=4 b=5 -1 -5 -2 -3", "1 5 2 3 4 | 0 1 1"},
      {"clients alternate while both wait", kOneAtATime,
       "a=1 a=2 a=3 b=4 b=5 b=6 -1 -4 -2 -5 -3", "1 4 2 5 3 6 | 0 1 1"},
      {"a newcomer goes behind the clients waiting", kOneAtATime,
       "a=1 b=2 -1 c=3 a=4 -2 -3", "1 2 3 4 | 0 1 1"},
      {"a newcomer goes before the client served last, even one that came during its call",
       kOneAtATime, "a=1 b=2 b=3 -1 a=4 -2 -4", "1 2 4 3 | 0 1 1"},
      {"a client emptied mid-round leaves the ring", kOneAtATime, "a=1 b=2 b=3 c=4 -1 -2 -4",
       "1 2 4 3 | 0 1 1"},
      {"many waiting under a wider limit: never twice in a row while another waits",
       kTwoUnderWay, "a=1 a=2 a=3 a=4 b=5 c=6 -1 -2 -5 -6", "1 2 5 6 3 4 | 0 2 1"},
      // A connection and whom its calls are for.
      {"within a connection, the same as between connections", kOneAtATime,
       "g/f=1 g/f=2 g/f=3 -1 g/o=4 -2 -4", "1 2 4 3 | 0 1 1"},
      {"a connection's clients take turns within its turns", kOneAtATime,
       "g/h=1 g/h=2 g/h=3 g/i=4 d=5 -1 -5 -4 -2", "1 5 4 2 3 | 0 1 1"},
      {"naming many clients wins a connection no more turns", kOneAtATime,
       "g/p=1 g/q=2 g/r=3 d=4 d=5 d=6 -1 -4 -2 -5 -3", "1 4 2 5 3 6 | 0 1 1"},
      {"the same name on two connections is two clients", kOneAtATime, "a/x=1 a/x=2 b/x=3 -1 -3",
       "1 3 2 | 0 1 1"},
      {"a connection for itself is one of its clients", kOneAtATime,
       "g/f=1 g/f=2 g=3 g=4 -1 -3 -2", "1 3 2 4 | 0 1 1"},
      // A limit per client.
      {"a client's first call goes at once", kOnePerClient, "a=1", "1 | 0 1 1"},
      {"a client's second call waits, another client's does not", kOnePerClient, "a=1 a=2 b=3",
       "1 3 | 1 2 2"},
      {"the next call goes when the one under way ends, in the order they came", kOnePerClient,
       "a=1 a=3 a=2 -1 -3 -2", "1 3 2 | 0 0 0"},
      {"a client at its limit goes behind the others when its call ends", kTwoOnePerClient,
       "a=1 a=2 b=3 c=4 -1 -3", "1 3 4 2 | 0 2 2"},
      // Going away.
      {"a withdrawn item never starts; a client left with none loses its turn", kOneAtATime,
       "a=1 b=2 c=3 b=4 ~2 ~4 -1 ~3 -3 b=5", "1 ~2 ~4 3 5 | 0 1 1"},
      {"withdrawing and asking again wins no turns", kOneAtATime,
       "a=0 b=1 ~1 b=2 ~2 b=3 b=4 c=5 -0 -3 -5", "0 ~1 ~2 3 5 4 | 0 1 1"},
      {"withdrawing after the start changes nothing", kOnePerClient, "a=1 ~1 a=2 -1",
       "1 2 | 0 1 1"},
      {"withdrawing as another client changes nothing", kOnePerClient, "a=1 a=2 b~2 a/o~2 -1",
       "1 2 | 0 1 1"},
      {"items found gone are passed over", kOnePerClient, "a=1 a=2 a=3 a=4 x2 x3 -1",
       "1 (2) (3) 4 | 0 1 1"},
      {"a gone first item leaves nothing behind", kOnePerClient, "x1 a=1 a=2", "(1) 2 | 0 1 1"},
      {"a client's gone items leave as it asks again, only its own", kOneAtATime,
       "a=1 a=2 b=3 a/o=4 x2 x3 x4 a+5 x5 a+6 -1", "1 ^2 ^5 (3) (4) 6 | 0 1 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(play(c.limits, c.script), c.outcome) << c.what;
}

// Thousands waiting from one connection: another's call still goes next, and the counts
// follow what waits.
TEST(Turns, ALongLineStillGivesTheNextClientTheNextTurn) {
  Turns<int> line(kOneAtATime);
  for (int i = 0; i < 3000; ++i) line.push({1, 0}, i);
  EXPECT_EQ(line.pop()->item, 0);
  line.push({2, 0}, -1);
  line.ended({1, 0});
  auto next = line.pop();
  EXPECT_EQ(next->item, -1);
  EXPECT_EQ(next->client, (ClientId{2, 0}));
  EXPECT_EQ(line.waiting(), 2999u);
  EXPECT_EQ(line.clients(), 2u);
}

}  // namespace
}  // namespace vek::util
