// When a connection given up on is done, from a table of what happened to it and when.

#include "msp/link/transmitters/retiring.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vek::msp {
namespace {

using namespace std::chrono_literals;
using Clock = RetiredConnection::Clock;

// What happened, in milliseconds after it was given up.
struct Event {
  enum Kind { Heard, PeerClosed, AnsweredPast } kind;
  // Counts for a Heard event alone as a time in the state; for the other two it only places the
  // event before or after a check, as their calls take no time.
  int at;
};
struct Check {
  int at;
  bool done;
};
struct Row {
  const char* name;
  std::vector<Event> events;  // in time order
  // The state is carried from one check to the next, so a check out of order would see events
  // later than its own time.
  std::vector<Check> checks;  // in time order
};

const Row kRows[] = {
    {"nothing: never done by itself", {}, {{0, false}, {5000, false}, {600000, false}}},
    {"quiet but not answered past", {{Event::Heard, 200}}, {{5000, false}}},
    {"its peer closed it", {{Event::PeerClosed, 300}}, {{299, false}, {300, true}}},
    {"its peer closed it while it still sent",
     {{Event::Heard, 300}, {Event::PeerClosed, 300}},
     {{300, true}}},
    {"answered past: done a second after it was given up",
     {{Event::AnsweredPast, 100}},
     {{100, false}, {999, false}, {1000, true}}},
    {"answered past long after it went quiet: done at once",
     {{Event::Heard, 500}, {Event::AnsweredPast, 12000}},
     {{11999, false}, {12000, true}}},
    {"something came after the answer: a second after it",
     {{Event::AnsweredPast, 100}, {Event::Heard, 800}, {Event::Heard, 1500}},
     {{1000, false}, {2499, false}, {2500, true}}},
    {"its peer closing ends the wait for quiet",
     {{Event::AnsweredPast, 100}, {Event::Heard, 800}, {Event::PeerClosed, 900}},
     {{850, false}, {900, true}}},
};

TEST(RetiredConnection, DoneOnceItsPeerClosedItOrAnsweredPastAndQuiet) {
  // One base for every row: the state is handed each time as an argument, so ten minutes of
  // silence are tested without sleeping.
  const auto given_up = Clock::now();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Being given up counts as the last thing heard: with an answer at 100 and nothing heard,
    // quiet runs from 0 and ends at 1000, not 1100.
    RetiredConnection state(given_up);
    auto next = row.events.begin();
    for (const Check& check : row.checks) {
      // Events at the check's own millisecond go first, so a peer closing at 300 is already seen
      // by the check at 300.
      for (; next != row.events.end() && next->at <= check.at; ++next) {
        const auto at = given_up + std::chrono::milliseconds(next->at);
        switch (next->kind) {
          case Event::Heard: state.heard(at); break;
          case Event::PeerClosed: state.peer_closed(); break;
          case Event::AnsweredPast: state.answered_past(); break;
        }
      }
      EXPECT_EQ(state.done(given_up + std::chrono::milliseconds(check.at)), check.done)
          << "at " << check.at << " ms";
    }
  }
}

}  // namespace
}  // namespace vek::msp
