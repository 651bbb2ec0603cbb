#include "rpc/status.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace vek::rpc {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "rpc/unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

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

// Decodes one UTF-8 sequence at `i`; a malformed one yields U+FFFD and skips one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                       : (lead >> 3) == 0x1E                  ? 4
                                                              : 0;
  if (length == 1) {
    ++i;
    return lead;
  }
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return c;
}

}  // namespace

Code code_from_int(int value) {
  return value >= 0 && value <= 16 ? static_cast<Code>(value) : Code::Unknown;
}

std::string_view description(Code code) {
  auto index = static_cast<std::size_t>(code);
  return index < kDescriptions.size() ? kDescriptions[index] : kDescriptions[2];
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (in_table(kNotPrintable, c) || in_table(kGraphemeExtend, c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (c == 0xFFFD && text.substr(start, 3) != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";  // a malformed byte shows as the replacement character
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string display(const Status& status) {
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
