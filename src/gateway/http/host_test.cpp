// The host names the gateway answers to.

#include <gtest/gtest.h>

#include "gateway/http/host.hpp"

namespace vek::gateway::http {
namespace {

// Runs each authority through both letter rules. Only the spellings with capital letters differ
// between them; a wrong name or a malformed port is refused under either.
TEST(LoopbackAuthority, ServesOnlyTheLoopbackNamesWithAnOptionalPort) {
  struct Case {
    std::string_view authority;
    bool any_case;  // accepted with LetterCase::Any
    bool exact;     // accepted with LetterCase::Exact
  };
  // Other spellings of loopback, such as "127.1" or the long IPv6 form, are refused because names
  // are compared as text. The entry with an embedded zero byte gives its length, 9 + 1 + 2 = 12,
  // since a view made from the bare literal would stop at "localhost" and be accepted.
  const Case cases[] = {
      {"localhost", true, true},
      {"localhost:50061", true, true},
      {"127.0.0.1", true, true},
      {"127.0.0.1:50061", true, true},
      {"[::1]", true, true},
      {"[::1]:50061", true, true},
      {"LocalHost:50061", true, false},
      {"LOCALHOST", true, false},
      {"rebind.example", false, false},
      {"rebind.example:50061", false, false},
      {"localhost.rebind.example", false, false},
      {"127.0.0.1.nip.example", false, false},
      {"[::1].rebind.example", false, false},
      {"localhost.", false, false},
      {"localhost:", false, false},
      {"localhost:80a", false, false},
      {"localhost:80:81", false, false},
      {"localhost/", false, false},
      {"user@localhost", false, false},
      {"localhost:80@rebind.example", false, false},
      {" localhost", false, false},
      {"localhost ", false, false},
      {"127.1", false, false},
      {"127.0.0.2", false, false},
      {"0.0.0.0", false, false},
      {"::1", false, false},
      {"[::1", false, false},
      {"[0:0:0:0:0:0:0:1]", false, false},
      {std::string_view("localhost\0.x", 12), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // Called without a letter rule, so this also pins the default to ignoring case.
    EXPECT_EQ(is_loopback_authority(c.authority), c.any_case) << c.authority;
    EXPECT_EQ(is_loopback_authority(c.authority, LetterCase::Exact), c.exact) << c.authority;
  }
}

}  // namespace
}  // namespace vek::gateway::http
