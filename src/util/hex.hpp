#pragma once
// Byte strings written as hex text ("08 03 12 05"), for tests that compare wire bytes.

#include <cstdint>
#include <string_view>

namespace vek::util {

// Blanks between byte pairs are ignored. Out is any container of bytes or chars.
template <class Out>
Out from_hex(std::string_view text) {
  auto nibble = [](char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  Out out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<typename Out::value_type>(high * 16 + nibble(c)));
      high = -1;
    }
  }
  return out;
}

}  // namespace vek::util
