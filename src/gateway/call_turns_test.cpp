// Calls under way on a channel: at most the limit, the others waiting by client, served a
// client at a time in turn.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gateway/call_turns.hpp"

namespace vek::gateway {
namespace {

enum class Do { Ask, End, Withdraw };

// One step of a script with the result it must give. A field not listed for a step is ignored, so
// End and Withdraw rows pass client 0.
struct Event {
  Do what;
  std::uint64_t client;  // Ask: whose call; the name of the call is `name`
  const char* name;      // Ask: names the call; End: the call expected to start (or ""); Withdraw: which
  bool now = false;      // Ask: started at once; Withdraw: was waiting
};

// Runs one script against a fresh CallTurns, translating between the script's names and the
// tickets handed out.
void play(const char* title, std::size_t limit, const std::vector<Event>& events) {
  CallTurns turns(limit);
  std::map<std::string, CallTurns::Ticket> tickets;
  std::map<CallTurns::Ticket, std::string> names;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    SCOPED_TRACE(std::string(title) + ", event " + std::to_string(i));
    switch (e.what) {
      case Do::Ask: {
        auto asked = turns.ask(e.client);
        EXPECT_EQ(asked.now, e.now);
        if (!asked.now) {
          // Entries stay after the call starts or is withdrawn, so a script can withdraw a name
          // again with its used ticket and expect false.
          tickets[e.name] = asked.ticket;
          names[asked.ticket] = e.name;
        }
        break;
      }
      case Do::End: {
        auto next = turns.ended();
        // No call to start compares as the empty name.
        EXPECT_EQ(next ? names[*next] : std::string(), std::string(e.name));
        break;
      }
      case Do::Withdraw:
        EXPECT_EQ(turns.withdraw(tickets[e.name]), e.now);
        break;
    }
    // Checked after each event, since both ask() and ended() can raise the count.
    EXPECT_LE(turns.under_way(), limit);
  }
}

TEST(CallTurns, AtMostTheLimitUnderWayTheRestServedAClientAtATime) {
  struct Case {
    const char* title;
    std::size_t limit;
    std::vector<Event> events;
  };
  // In the third case x holds the only slot and the ring is 1, 2, 3. Ending x starts a1 and puts
  // client 1 behind 3, so b1 and c1 go before a2. In the last case each withdrawal empties client
  // 2's queue and takes it off the ring, so the ring ends as 2, 3 and the order is c, e, d;
  // entries left behind would give client 2 two turns running, c then d.
  const Case cases[] = {
      {"under the limit: at once",
       2,
       {{Do::Ask, 1, "a", true}, {Do::Ask, 2, "b", true}, {Do::End, 0, ""},
        {Do::Ask, 2, "c", true}}},
      {"at the limit: waits, first come first served for one client",
       1,
       {{Do::Ask, 1, "a", true}, {Do::Ask, 1, "b"}, {Do::Ask, 1, "c"}, {Do::End, 0, "b"},
        {Do::End, 0, "c"}, {Do::End, 0, ""}, {Do::Ask, 1, "d", true}}},
      {"a client with many waiting delays another by one turn",
       1,
       {{Do::Ask, 1, "x", true}, {Do::Ask, 1, "a1"}, {Do::Ask, 1, "a2"}, {Do::Ask, 1, "a3"},
        {Do::Ask, 2, "b1"}, {Do::Ask, 3, "c1"}, {Do::End, 0, "a1"}, {Do::End, 0, "b1"},
        {Do::End, 0, "c1"}, {Do::End, 0, "a2"}, {Do::End, 0, "a3"}, {Do::End, 0, ""}}},
      {"nobody passes those waiting, even under the limit",
       2,
       {{Do::Ask, 1, "a", true}, {Do::Ask, 1, "b", true}, {Do::Ask, 1, "c"},
        {Do::Ask, 2, "d"}, {Do::End, 0, "c"}, {Do::Ask, 3, "e"}, {Do::End, 0, "d"},
        {Do::End, 0, "e"}}},
      {"a call withdrawn while waiting is never started; a client left with none loses its turn",
       1,
       {{Do::Ask, 1, "a", true}, {Do::Ask, 2, "b"}, {Do::Ask, 3, "c"}, {Do::Ask, 2, "d"},
        {Do::Withdraw, 0, "b", true}, {Do::Withdraw, 0, "d", true}, {Do::End, 0, "c"},
        {Do::Withdraw, 0, "c", false}, {Do::End, 0, ""}, {Do::Ask, 2, "f", true}}},
      {"withdrawing and asking again does not multiply a client's turns",
       1,
       {{Do::Ask, 1, "x", true}, {Do::Ask, 2, "a"}, {Do::Withdraw, 0, "a", true},
        {Do::Ask, 2, "b"}, {Do::Withdraw, 0, "b", true}, {Do::Ask, 2, "c"}, {Do::Ask, 2, "d"},
        {Do::Ask, 3, "e"}, {Do::End, 0, "c"}, {Do::End, 0, "e"}, {Do::End, 0, "d"}}},
  };
  for (const Case& c : cases) play(c.title, c.limit, c.events);
}

}  // namespace
}  // namespace vek::gateway
