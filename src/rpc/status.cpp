/*
 * Turns the outcome of a call into readable text. An integer code becomes a Code, with
 * unrecognised numbers falling back to Unknown, and display() joins the code's description with
 * the quoted message and the source. Quoting walks the message as UTF-8 and looks characters up in
 * sorted range tables to decide which to escape. The functions keep no state between calls.
 */
#include "rpc/status.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vek::rpc {
namespace {

// Both ends are inclusive. The type must be declared ahead of the include below, whose tables are
// arrays of it.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "rpc/unicode_tables.inc"

// The table must be sorted by first, without overlaps. The search finds the first range starting
// after c, so only the one before it can hold c. With ranges 10-20 and 30-40, 25 lands on the
// second and fails against 20; 5 lands on the beginning, where there is no previous range to read.
template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

// Indexed by the numeric value of Code, so the order matters, and entry 2 doubles as the fallback
// in description().
constexpr std::array<std::string_view, 17> kDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

}  // namespace

Code code_from_int(int value) {
  return value >= 0 && value <= 16 ? static_cast<Code>(value) : Code::Unknown;
}

// A negative value would turn into a huge index in the unsigned cast, so the single upper bound
// check covers it too.
std::string_view description(Code code) {
  auto index = static_cast<std::size_t>(code);
  return index < kDescriptions.size() ? kDescriptions[index] : kDescriptions[2];
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    util::Utf8Char c = util::decode_utf8(text);
    if (!c.valid) {
      out += "\xEF\xBF\xBD";  // each malformed byte shows as the replacement character
      text.remove_prefix(1);
      continue;
    }
    // Taken before the prefix is dropped, because the unescaped case still needs the original
    // bytes.
    std::string_view bytes = text.substr(0, c.length);
    text.remove_prefix(c.length);
    switch (c.code) {
      // Inside the switch, continue moves on to the next character of the while loop, skipping the
      // table lookup.
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (in_table(kNotPrintable, c.code) || in_table(kGraphemeExtend, c.code)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c.code));
    } else {
      out.append(bytes);
    }
  }
  out += '"';
  return out;
}

// An empty message or absent source is left out along with its label. The source is appended as it
// is, without quoting.
std::string display(const CallStatus& status) {
  std::string out = fmt::format("code: '{}'", description(status.code));
  if (!status.message.empty()) out += ", message: " + debug_quote(status.message);
  if (status.source) out += ", source: " + *status.source;
  return out;
}

std::string too_large_text(std::size_t found, std::size_t limit) {
  return fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                     found, limit);
}

}  // namespace vek::rpc
