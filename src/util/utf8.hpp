#pragma once
// UTF-8 text and the small text helpers every component shares. UTF-8 is taken in the strict
// sense throughout: overlong forms, surrogates and values past U+10FFFF are malformed, as they
// are for the wire decoder.

#include <cstddef>
#include <string>
#include <string_view>

namespace vek::util {

// The character at the front of a text.
struct Utf8Char {
  char32_t code;       // the code point when `valid`
  std::size_t length;  // bytes it takes; when malformed, its longest well-formed prefix (>= 1)
  bool valid;
};

// Decodes the character at `text[0]`; `text` must not be empty.
Utf8Char decode_utf8(std::string_view text);

bool valid_utf8(std::string_view text);

// The bytes as UTF-8, each malformed sequence (its longest well-formed prefix, or one byte)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The UTF-8 form of a code point.
std::string encode_utf8(char32_t code);

// Removes Unicode white space from both ends of UTF-8 text; malformed bytes are not space.
std::string_view trim_unicode(std::string_view text);

// The text with ASCII letters lower-cased and every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace vek::util
