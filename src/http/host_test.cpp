// The host names the gateway answers to.

#include <gtest/gtest.h>

#include "http/host.hpp"

namespace vek::http {
namespace {

// Each row is put to both functions, the first in both letter modes, so one table shows where the
// three answers part.
TEST(LoopbackAuthority, ServesOnlyTheLoopbackNamesWithAnOptionalPort) {
  struct Case {
    // Held as a view so that a row can carry a NUL byte: the "localhost\0.x" row gives its length,
    // 12, since a plain literal would end at the NUL and be accepted as "localhost".
    std::string_view authority;
    bool any_case;  // accepted with LetterCase::Any
    // Differs from any_case only in the rows with capital letters.
    bool exact;     // accepted with LetterCase::Exact
    // Differs from any_case only for "::1" and "::1:50061".
    bool host;      // accepted as a Host header or :authority
  };
  // The refused rows are mostly near misses, each failing at one step of the match:
  // "localhost:80:81" has the right name, but "80:81" is not all digits, and "::10" leaves "0",
  // which does not begin with a colon.
  const Case cases[] = {
      {"localhost", true, true, true},
      {"localhost:50061", true, true, true},
      {"127.0.0.1", true, true, true},
      {"127.0.0.1:50061", true, true, true},
      {"[::1]", true, true, true},
      {"[::1]:50061", true, true, true},
      {"LocalHost:50061", true, false, true},
      {"LOCALHOST", true, false, true},
      {"rebind.example", false, false, false},
      {"rebind.example:50061", false, false, false},
      {"localhost.rebind.example", false, false, false},
      {"127.0.0.1.nip.example", false, false, false},
      {"[::1].rebind.example", false, false, false},
      {"localhost.", false, false, false},
      {"localhost:", false, false, false},
      {"localhost:80a", false, false, false},
      {"localhost:80:81", false, false, false},
      {"localhost/", false, false, false},
      {"user@localhost", false, false, false},
      {"localhost:80@rebind.example", false, false, false},
      {" localhost", false, false, false},
      {"localhost ", false, false, false},
      {"127.1", false, false, false},
      {"127.0.0.2", false, false, false},
      {"0.0.0.0", false, false, false},
      // Unbracketed, the IPv6 loopback is no DNS name: served as a Host, never as an origin.
      {"::1", false, false, true},
      {"::1:50061", false, false, true},
      {"::1:", false, false, false},
      {"::1:abc", false, false, false},
      {"::1:50061:1", false, false, false},
      {"::1::1", false, false, false},
      {"::10", false, false, false},
      {"::2", false, false, false},
      {"::ffff:127.0.0.1", false, false, false},
      {"0:0:0:0:0:0:0:1", false, false, false},
      {":::1", false, false, false},
      {"::1 ", false, false, false},
      {"[::1", false, false, false},
      {"[0:0:0:0:0:0:0:1]", false, false, false},
      {std::string_view("localhost\0.x", 12), false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    // Called without a letter mode, so this also pins the default, LetterCase::Any.
    EXPECT_EQ(is_loopback_authority(c.authority), c.any_case) << c.authority;
    EXPECT_EQ(is_loopback_authority(c.authority, LetterCase::Exact), c.exact) << c.authority;
    EXPECT_EQ(is_loopback_host(c.authority), c.host) << c.authority;
  }
}

}  // namespace
}  // namespace vek::http
