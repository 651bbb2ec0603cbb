#pragma once
// Colour sequences of the `config list` and `config info` output. They are written whether
// or not standard output is a terminal, so that piped output looks the same as on screen.

#include <string>
#include <string_view>

namespace vek::cli::style {

struct Pair {
  std::string_view before;
  std::string_view after;
};

inline constexpr Pair kBoldGreen{"\x1b[1m\x1b[32m", "\x1b[39m\x1b[0m"};
inline constexpr Pair kBoldRed{"\x1b[1m\x1b[31m", "\x1b[39m\x1b[0m"};
inline constexpr Pair kBoldCyan{"\x1b[1m\x1b[36m", "\x1b[39m\x1b[0m"};
inline constexpr Pair kRed{"\x1b[31m", "\x1b[39m"};
inline constexpr Pair kGreen{"\x1b[32m", "\x1b[39m"};
inline constexpr Pair kCyan{"\x1b[36m", "\x1b[39m"};
inline constexpr Pair kMagenta{"\x1b[35m", "\x1b[39m"};
inline constexpr Pair kDim{"\x1b[2m", "\x1b[0m"};

inline void put(std::string& out, Pair style, std::string_view text) {
  out += style.before;
  out += text;
  out += style.after;
}

}  // namespace vek::cli::style
