/*
 * Pins the exact texts that call statuses take in logs and errors: the display line, the code
 * descriptions, the quoting of messages and the text for an oversized message. The functions are
 * called directly on literals, with no server or channel, and results are compared as whole
 * strings, so a change in wording, punctuation or escaping fails here.
 */
#include "rpc/status.hpp"

#include <gtest/gtest.h>

namespace vek::rpc {
namespace {

TEST(StatusDisplay, CodesMessagesAndSources) {
  struct Case {
    CallStatus status;
    const char* text;
  };
  // A source is printed bare, without the quotes a message gets, and Cyrillic letters pass through
  // unescaped. An empty message drops its whole part: Unavailable with the source hyper goes
  // straight from the description to the source.
  const Case cases[] = {
      {{Code::Unknown, "Service was not ready: transport error"},
       "code: 'Unknown error', message: \"Service was not ready: transport error\""},
      {{Code::Internal, "Missing response message."},
       "code: 'Internal error', message: \"Missing response message.\""},
      {{Code::DeadlineExceeded, "превышено время ожидания для запуска"},
       "code: 'Deadline expired before operation could complete', message: "
       "\"превышено время ожидания для запуска\""},
      {{Code::FailedPrecondition, "не удалось перевести сервис в статус запущенного"},
       "code: 'The system is not in a state required for the operation's execution', message: "
       "\"не удалось перевести сервис в статус запущенного\""},
      {{Code::Cancelled, ""}, "code: 'The operation was cancelled'"},
      {{Code::Unavailable, "", std::string("hyper")},
       "code: 'The service is currently unavailable', source: hyper"},
      {{Code::Unauthenticated, "x", std::string("cause")},
       "code: 'The request does not have valid authentication credentials', message: \"x\", "
       "source: cause"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.status), c.text);
}

TEST(StatusDisplay, EveryCodeHasItsDescription) {
  EXPECT_EQ(description(Code::Ok), "The operation completed successfully");
  EXPECT_EQ(description(Code::OutOfRange), "Operation was attempted past the valid range");
  EXPECT_EQ(description(Code::Unimplemented), "Operation is not implemented or not supported");
  EXPECT_EQ(description(Code::DataLoss), "Unrecoverable data loss or corruption");
  // Both edges of the range: 16 is the last number with a code of its own, 17 and -1 the nearest
  // outside it.
  EXPECT_EQ(code_from_int(16), Code::Unauthenticated);
  EXPECT_EQ(code_from_int(17), Code::Unknown);
  EXPECT_EQ(code_from_int(-1), Code::Unknown);
}

TEST(StatusDisplay, MessageEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Escapes name the code point, not its bytes: CC 81 is U+0301, hence u{301}. The explicit length
  // 3 keeps the NUL inside the input, which would otherwise end at "a".
  const Case cases[] = {
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"it's /ok/ {}", "\"it's /ok/ {}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},        // combining acute accent
      {"a\xC2\xA0z", "\"a\\u{a0}z\""},       // no-break space
      {"\xE2\x80\x8B", "\"\\u{200b}\""},     // zero-width space
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // an emoji is printable
      {"Ё", "\"Ё\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},         // malformed input shows as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(StatusDisplay, TooLargeText) {
  // One byte over 4 * 1024 * 1024 = 4194304.
  EXPECT_EQ(too_large_text(4194305, kMessageLimit),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: "
            "4194304 bytes");
}

}  // namespace
}  // namespace vek::rpc
