/*
 * Plays short scripts of calls against an admission and compares the calls refused, and the number
 * held at the end, with an expected string. Each word of a script becomes one admit, pin or end,
 * and tickets are kept by call number so that a later word can name an earlier call. Every case
 * gets a fresh admission, so the table's order does not matter.
 */
#include "util/admission.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace vek::util {
namespace {

// A script of calls against an admission of `bound` calls:
//   "a1"   connection a's call 1 comes      "g/f1"  connection g's, on behalf of client f
//   "-1"   call 1 ends                      "^1"    call 1 starts on a thread (pinned)
// The answer: the calls refused, in order, then how many are held.
std::string play(std::size_t bound, std::string_view script) {
  Admission<std::string> admission(bound);
  // Entries stay after their call has ended or given way, so "-2" can follow "x2". A number
  // without a ticket makes at() throw.
  std::map<std::string, Admission<std::string>::Ticket> tickets;
  std::string out;
  std::istringstream words{std::string(script)};
  std::string word;
  while (words >> word) {
    if (word[0] == '-') {
      admission.ended(tickets.at(word.substr(1)));
    } else if (word[0] == '^') {
      admission.pin(tickets.at(word.substr(1)));
    } else {
      // "g/f1" splits into "g/f" and "1"; a word without a digit makes substr throw.
      const auto digits = word.find_first_of("0123456789");
      const std::string who = word.substr(0, digits);
      const std::string item = word.substr(digits);
      const auto slash = who.find('/');
      // Only the first letter names the connection: "a1" gives {'a', 0}, "g/f1" gives 'g' with
      // behalf 'f'.
      ClientId client{static_cast<unsigned char>(who[0]), 0};
      if (slash != std::string::npos) client.behalf = static_cast<unsigned char>(who[slash + 1]);
      auto let = admission.admit(client, item);
      if (let.ticket) tickets[item] = *let.ticket;
      // Not an alternative to the ticket: a newcomer may come in while another's call is refused.
      if (let.refused) out += "x" + *let.refused + " ";
    }
  }
  return out + "held " + std::to_string(admission.held());
}

TEST(Admission, AtTheBoundTheBiggestHolderGivesWayItsNewestCall) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::string_view script;
    std::string_view expected;
  };
  // Ties go by the newest call: in "a1 a2 b3 b4 c5" both hold two, and a's newest, 2, is older
  // than b's, 4, so 2 is refused.
  const Case cases[] = {
      {"below the bound every call is let in", 3, "a1 a2 b3", "held 3"},
      {"a newcomer takes the place of the biggest holder's newest call", 4,
       "a1 a2 a3 b4 c5", "x3 held 4"},
      {"the biggest holder's own newcomer gives way itself", 3, "a1 a2 b3 a4", "x4 held 3"},
      {"never a call of a holder that would then hold fewer than the newcomer's", 4,
       "a1 a2 b3 b4 a5", "x5 held 4"},
      {"equal holders: the newcomer's call is the newest among them and gives way", 3,
       "a1 b2 c3 d4", "x4 held 3"},
      {"a holder as big as the others after its newcomer is refused it", 3, "a1 b2 c3 c4",
       "x4 held 3"},
      {"among equal biggest holders, the one whose newest call is oldest gives way", 4,
       "a1 a2 b3 b4 c5", "x2 held 4"},
      {"one holding many loses call after call, the newest first", 4,
       "a1 a2 a3 a4 b5 c6 d7", "x4 x3 x2 held 4"},
      {"then the holders are equal and the newcomer gives way", 4,
       "a1 a2 a3 a4 b5 c6 d7 e8", "x4 x3 x2 x8 held 4"},
      {"a call on a thread never gives way: the holder's newest that waits does", 3,
       "a1 a2 ^2 b3 c4", "x1 held 3"},
      {"a holder whose calls all run keeps them; the next biggest gives way", 4,
       "a1 a2 ^1 ^2 b3 b4 c5", "x4 held 4"},
      {"nothing that may give way: the newcomer does", 2, "a1 b2 ^1 ^2 c3", "x3 held 2"},
      {"an ended call makes room, and one that gave way ends as nothing", 2,
       "a1 a2 b3 -1 -2 c4", "x2 held 2"},
      {"the gateway's clients are holders of their own", 4,
       "g/f1 g/f2 g/e3 g/d4 h5", "x2 held 4"},
      {"a connection naming clients gains nothing over others holding as many", 3,
       "g/f1 g/e2 g/d3 a4", "x4 held 3"},
  };
  for (const Case& c : cases) {
    // A mismatch prints the case's name and the loop goes on.
    EXPECT_EQ(play(c.bound, c.script), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vek::util
