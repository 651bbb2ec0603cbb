#pragma once
// The byte-level scanner under the request reader: white space, literals, numbers and strings
// of a JSON text, and the stepping over of a whole value, each with the exact fault it meets.
//
// Every operation starts at the first byte of what it reads and stops right after it. A fault
// records how many bytes of the text count towards its position: all bytes up to and including
// the byte at fault, so 0 places it before the first byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vek::gateway::json {

enum class FaultKind { syntax, data };

struct Fault {
  FaultKind kind;
  std::string message;
  std::size_t counted;  // bytes up to and including the byte at fault
};

// A number as read: an integer that fits 64 bits keeps its exact value, anything else (a
// fraction, an exponent, -0, an integer past 64 bits) is a double.
struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// "integer `5`", "integer `-1`" or "floating point `1.5`": how a refusal names a number.
std::string describe(const Number& number);

// Line (from 1) and column (bytes into that line up to and including the byte at fault).
struct Position {
  std::size_t line;
  std::size_t column;
};
Position position_of(std::string_view text, std::size_t counted);

class Scanner {
 public:
  static constexpr int kEnd = -1;

  explicit Scanner(std::string_view text) : text_(text) {}

  // Steps over JSON white space and returns the next byte without taking it, or kEnd.
  int skip_space();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }
  void take() { ++pos_; }

  // A fault at the byte about to be read (the last byte at the end of the text), and one at
  // the last byte taken.
  Fault fault_at_next(FaultKind kind, std::string message) const;
  Fault fault_at_last(FaultKind kind, std::string message) const;

  // The rest of a literal whose first letter has been taken ("ull" of null).
  util::Result<void, Fault> read_literal_rest(std::string_view rest);

  // A number, at its sign or first digit. Its value must fit a double: beyond is
  // "number out of range".
  util::Result<Number, Fault> read_number();

  // A string, at its opening quote, with its escapes decoded into `out` (cleared first); the
  // text must be UTF-8 and a \u escape of a surrogate must be one of a pair.
  util::Result<void, Fault> read_string(std::string& out);

  // Steps over one whole value of any depth without building it and without recursion. Its
  // form is checked; its numbers are not converted, and its strings are checked for their
  // escapes and control characters only.
  util::Result<void, Fault> skip_value();

 private:
  util::Result<void, Fault> scan_number(bool skipping, bool& is_float);
  util::Result<void, Fault> scan_string(std::string* out);
  util::Result<void, Fault> scan_escape(std::string* out);
  util::Result<char32_t, Fault> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace vek::gateway::json
