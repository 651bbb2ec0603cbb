/*
 * Decodes, checks, repairs, encodes and trims UTF-8, with one strict decoder behind the checking,
 * repairing and trimming. The decoder reports how many bytes to step over, at least one even for
 * malformed input, so the loops that consume text always advance. No state is kept between calls.
 * Trimming returns a view into the caller's bytes, which must outlive it.
 */
#include "util/utf8.hpp"

namespace vek::util {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white space character that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  // Steps back over continuation bytes to the lead byte, four bytes at most. For "x\xC2\xA0", len
  // 1 sees A0 and goes on; len 2 decodes U+00A0 and returns 2.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    auto tail = text.substr(text.size() - len);
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;  // continuation byte
    Utf8Char c = decode_utf8(tail);
    // The character must fill the whole tail: a space followed by a stray 0x80 decodes with length
    // 1, not 2, so nothing is trimmed.
    return c.valid && c.length == len && is_unicode_space(c.code) ? len : 0;
  }
  return 0;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  // The lead byte fixes the length and the range of the second byte, which excludes overlong
  // forms, surrogates and values past U+10FFFF; later bytes are plain continuations.
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    // The offending byte is not counted, so the caller's next decode starts on it.
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) return {0, i, false};
    code = (code << 6) | (byte(i) & 0x3F);
    // Only the second byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
  }
  return {code, length, true};
}

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    Utf8Char c = decode_utf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Char c = decode_utf8(bytes);
    if (c.valid) {
      out.append(bytes.substr(0, c.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(c.length);
  }
  return out;
}

std::string encode_utf8(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((code >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    Utf8Char c = decode_utf8(text);
    if (!c.valid || !is_unicode_space(c.code)) break;
    text.remove_prefix(c.length);
  }
  while (std::size_t len = trailing_space(text)) text.remove_suffix(len);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above, so none can match here.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vek::util
