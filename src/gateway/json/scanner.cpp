/*
 * Walks JSON text with one forward cursor, pos_, either decoding a single string or number or
 * stepping over a whole value without building it. Both uses share the same grammar routines:
 * scan_number takes a flag and scan_string a null output to tell skipping from reading. Failures
 * come back as a Fault holding a message and a count of bytes, the form of count that position_of
 * turns into a line and column. The cursor is not rewound, so after a fault it stays where
 * scanning stopped.
 */
#include "gateway/json/scanner.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "proto/json.hpp"
#include "util/utf8.hpp"

namespace vek::gateway::json {
namespace {

// Takes an int because callers pass the result of peek(), which can be kEnd as well as a byte.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, so callers must test the sign before shifting the
// result into a value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";

// Whether a literal whose double conversion left the range is too large (rather than too
// small): the decimal exponent of its first significant digit is not negative.
bool too_large(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  std::size_t mantissa_end = literal.find_first_of("eE");
  std::string_view mantissa = literal.substr(0, mantissa_end);
  // Without a decimal point the whole mantissa is integer digits, so the point is taken to sit at
  // its end.
  std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::int64_t lead = 0;
  std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // The power of ten of the first nonzero digit, before the written exponent is added. In 123.4 it
  // is 3 - 0 - 1 = 2; in 0.001 the point is at 1 and the digit at 4, giving -3. So 0.001e400 sums
  // to 397 and is too large, while 123.4e-400 sums to -398 and is too small.
  lead = first < point ? static_cast<std::int64_t>(point - first) - 1
                       : -static_cast<std::int64_t>(first - point);
  std::int64_t exponent = 0;
  if (mantissa_end != std::string_view::npos) {
    std::string_view digits = literal.substr(mantissa_end + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      // Capped at each digit so that an exponent of arbitrary length cannot overflow the 64-bit
      // sum.
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

}  // namespace

std::string describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::unsigned_integer:
      return "integer `" + std::to_string(number.u) + "`";
    case Number::Kind::negative_integer:
      return "integer `" + std::to_string(number.i) + "`";
    case Number::Kind::floating:
      break;
  }
  std::string out = "floating point `";
  proto::write_json_number(number.f, out, proto::ExponentSign::negative_only);
  out += '`';
  return out;
}

Position position_of(std::string_view text, std::size_t counted) {
  std::string_view before = text.substr(0, counted);
  auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  std::size_t last = before.rfind('\n');
  std::size_t column = last == std::string_view::npos ? before.size() : before.size() - last - 1;
  return {line, column};
}

// Leaves the byte it returns unconsumed. The cast through unsigned char keeps bytes from 0x80 up
// from turning negative where char is signed.
int Scanner::skip_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return kEnd;
}

// For a byte that was looked at but not taken: the extra one includes it in the count, and the
// limit keeps the count inside the text when the end was reached.
Fault Scanner::fault_at_next(FaultKind kind, std::string message) const {
  return {kind, std::move(message), std::min(pos_ + 1, text_.size())};
}

// For a byte already taken: pos_ is past it, so the count includes it as it stands. Choosing the
// wrong one of these two helpers shifts the reported column by one.
Fault Scanner::fault_at_last(FaultKind kind, std::string message) const {
  return {kind, std::move(message), pos_};
}

// The caller has already taken the first letter. A mismatched byte is consumed before the fault is
// made, so it is the one reported.
util::Result<void, Fault> Scanner::read_literal_rest(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return fault_at_last(FaultKind::syntax, std::string(kEofValue));
    if (text_[pos_++] != expected) return fault_at_last(FaultKind::syntax, "expected ident");
  }
  return {};
}

// The grammar of a number. While a value is being stepped over, a number cut short by the end
// of the text is an invalid number; while one is being read, the text ended too early.
util::Result<void, Fault> Scanner::scan_number(bool skipping, bool& is_float) {
  const std::string_view cut_short = skipping ? kInvalidNumber : kEofValue;
  is_float = false;
  if (peek() == '-') take();
  if (pos_ == text_.size()) return fault_at_last(FaultKind::syntax, std::string(cut_short));
  char first = text_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone before any fraction or exponent, so 01 is refused at its
    // second digit while 0.1 and 0e1 go on.
    if (is_digit(peek())) return fault_at_next(FaultKind::syntax, std::string(kInvalidNumber));
  } else if (is_digit(first)) {
    while (is_digit(peek())) take();
  } else {
    return fault_at_last(FaultKind::syntax, std::string(kInvalidNumber));
  }
  if (peek() == '.') {
    take();
    is_float = true;
    std::size_t digits = pos_;
    while (is_digit(peek())) take();
    // An unmoved cursor means no digit followed the point. "1.x" is an invalid number, but "1." at
    // the end of the text gets the cut-short message.
    if (pos_ == digits) {
      return fault_at_next(FaultKind::syntax,
                           std::string(peek() == kEnd ? cut_short : kInvalidNumber));
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    take();
    is_float = true;
    if (peek() == '+' || peek() == '-') take();
    if (pos_ == text_.size()) return fault_at_last(FaultKind::syntax, std::string(cut_short));
    if (!is_digit(text_[pos_++])) return fault_at_last(FaultKind::syntax, std::string(kInvalidNumber));
    while (is_digit(peek())) take();
  }
  // Stops at the first byte that cannot extend the number and leaves it for the caller, so 12abc
  // succeeds here with the cursor on the a.
  return {};
}

util::Result<Number, Fault> Scanner::read_number() {
  std::size_t start = pos_;
  bool is_float = false;
  if (auto scanned = scan_number(false, is_float); !scanned) return std::move(scanned.error());
  std::string_view literal = text_.substr(start, pos_ - start);
  bool negative = literal.front() == '-';

  Number number;
  if (!is_float) {
    // The sign is stripped because from_chars accepts no minus for an unsigned type. If the digits
    // exceed 64 bits it reports an error, and control falls through to the floating-point
    // conversion of the whole literal.
    std::string_view digits = literal.substr(negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc{}) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        number.kind = Number::Kind::unsigned_integer;
        number.u = magnitude;
      } else if (magnitude != 0 && magnitude <= kMinMagnitude) {
        number.kind = Number::Kind::negative_integer;
        // The lowest 64-bit integer has no positive counterpart, so negating after the cast would
        // overflow; its magnitude, 2^63, is handled apart.
        number.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
      } else {
        // -0 and negative integers past 64 bits are floating-point numbers.
        number.kind = Number::Kind::floating;
        number.f = -static_cast<double>(magnitude);
      }
      return number;
    }
  }
  // The library's conversion is correctly rounded and linear in the literal's length.
  number.kind = Number::Kind::floating;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), number.f);
  // On this error from_chars leaves number.f unset, so a value must be assigned here. 1e400
  // becomes a fault, while 1e-400 becomes 0.0 and -1e-400 becomes -0.0, keeping the sign.
  if (ec == std::errc::result_out_of_range) {
    if (too_large(literal)) return fault_at_last(FaultKind::syntax, "number out of range");
    number.f = negative ? -0.0 : 0.0;
  }
  return number;
}

util::Result<char32_t, Fault> Scanner::read_hex4() {
  // With fewer than four bytes left the text counts as ended, whatever those bytes are, and the
  // cursor moves to the end so the fault is reported there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fault_at_last(FaultKind::syntax, std::string(kEofString));
  }
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(text_[pos_++]);
    if (digit < 0) return fault_at_last(FaultKind::syntax, "invalid escape");
    value = value << 4 | static_cast<char32_t>(digit);
  }
  return value;
}

// One escape, after its backslash. Without `out` only its form is checked: a skipped string
// may hold any \u escape.
util::Result<void, Fault> Scanner::scan_escape(std::string* out) {
  if (pos_ == text_.size()) return fault_at_last(FaultKind::syntax, std::string(kEofString));
  char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fault_at_last(FaultKind::syntax, "invalid escape");
  }
  if (plain != 0) {
    if (out != nullptr) *out += plain;
    return {};
  }
  auto unit = read_hex4();
  if (!unit) return std::move(unit.error());
  // Leaves before the surrogate checks, so when skipping, the second half of a pair is scanned as
  // a separate escape.
  if (out == nullptr) return {};
  char32_t code = *unit;
  if (code >= 0xDC00 && code <= 0xDFFF) {
    return fault_at_last(FaultKind::syntax, "lone leading surrogate in hex escape");
  }
  if (code >= 0xD800 && code <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (pos_ == text_.size()) return fault_at_last(FaultKind::syntax, std::string(kEofString));
      if (text_[pos_++] != expected) {
        return fault_at_last(FaultKind::syntax, "unexpected end of hex escape");
      }
    }
    auto low = read_hex4();
    if (!low) return std::move(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) {
      return fault_at_last(FaultKind::syntax, "lone leading surrogate in hex escape");
    }
    code = 0x10000 + ((code - 0xD800) << 10 | (*low - 0xDC00));
  }
  *out += util::encode_utf8(code);
  return {};
}

util::Result<void, Fault> Scanner::scan_string(std::string* out) {
  take();  // the opening quote
  std::size_t run = pos_;  // start of the bytes not yet copied
  for (;;) {
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == text_.size()) return fault_at_last(FaultKind::syntax, std::string(kEofString));
    char c = text_[pos_];
    // Copies everything since the last escape in one piece, before the quote, backslash or control
    // byte that ended the run is consumed.
    if (out != nullptr) out->append(text_.substr(run, pos_ - run));
    ++pos_;
    if (c == '"') break;
    if (c != '\\') {
      return fault_at_last(FaultKind::syntax,
                           "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (auto escaped = scan_escape(out); !escaped) return escaped;
    // Restarts past the escape; otherwise its source bytes would be copied along with the decoded
    // character.
    run = pos_;
  }
  // Checked once whole, at the closing quote; escapes only ever add whole characters.
  if (out != nullptr && !util::valid_utf8(*out)) {
    return fault_at_last(FaultKind::syntax, "invalid unicode code point");
  }
  return {};
}

// The cursor must be on the opening quote. Clearing matters because scan_string appends and then
// validates all of out; after a fault out may hold a partial string.
util::Result<void, Fault> Scanner::read_string(std::string& out) {
  out.clear();
  return scan_string(&out);
}

util::Result<void, Fault> Scanner::skip_value() {
  // The arrays and objects entered and not yet closed, innermost last: the depth lives on the
  // heap, so a body of nothing but opening brackets cannot exhaust the stack.
  std::string open;
  for (;;) {
    int c = skip_space();
    bool entered = false;
    switch (c) {
      case kEnd:
        return fault_at_next(FaultKind::syntax, std::string(kEofValue));
      case 'n':
        // read_literal_rest expects the first letter to be gone, whereas scan_string takes its own
        // opening quote, so that case has no take() here.
        take();
        if (auto r = read_literal_rest("ull"); !r) return r;
        break;
      case 't':
        take();
        if (auto r = read_literal_rest("rue"); !r) return r;
        break;
      case 'f':
        take();
        if (auto r = read_literal_rest("alse"); !r) return r;
        break;
      case '"':
        if (auto r = scan_string(nullptr); !r) return r;
        break;
      case '[':
      case '{':
        take();
        open += static_cast<char>(c);
        entered = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          bool is_float = false;
          if (auto r = scan_number(true, is_float); !r) return r;
          break;
        }
        return fault_at_next(FaultKind::syntax, "expected value");
    }
    // A scalar outside any bracket is complete here; text after it is left unread.
    if (open.empty()) return {};

    // After a value (or right after an opening bracket): a comma goes on to the next element
    // or member, a closing bracket ends the innermost open value.
    bool after_value = !entered;
    for (;;) {
      char frame = open.back();
      c = skip_space();
      // A comma counts only after a value, so "[," goes on to the outer loop and fails there as a
      // missing value.
      if (c == ',' && after_value) {
        take();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        take();
        open.pop_back();
        if (open.empty()) return {};
        // The container just closed is itself a value in its parent, so a comma or another closing
        // bracket may follow.
        after_value = true;
        continue;
      }
      if (c == kEnd) {
        return fault_at_next(FaultKind::syntax, frame == '[' ? "EOF while parsing a list"
                                                             : "EOF while parsing an object");
      }
      if (after_value) {
        return fault_at_next(FaultKind::syntax, frame == '[' ? "expected `,` or `]`"
                                                             : "expected `,` or `}`");
      }
      // Reached only right after an opening bracket, with the first element or key still
      // unconsumed.
      break;
    }
    // Consumes the key and colon so that the outer loop starts on a value in both kinds of
    // container. After a comma this also refuses a closing brace, since {"a":1,} has no quote
    // where the key is due. Keys are not compared, so repeated ones pass.
    if (open.back() == '{') {
      c = skip_space();
      if (c == kEnd) return fault_at_next(FaultKind::syntax, std::string(kEofValue));
      if (c != '"') return fault_at_next(FaultKind::syntax, "key must be a string");
      if (auto r = scan_string(nullptr); !r) return r;
      c = skip_space();
      if (c == kEnd) return fault_at_next(FaultKind::syntax, "EOF while parsing an object");
      if (c != ':') return fault_at_next(FaultKind::syntax, "expected `:`");
      take();
    }
  }
}

}  // namespace vek::gateway::json
