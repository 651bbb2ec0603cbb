#pragma once
// config.toml into the merger's value tree (toml++ stays behind this header).

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "config/error.hpp"
#include "config/value.hpp"

namespace vek::config {

// Deepest nesting a file may have, the root table being level 0. Checked before the parser runs
// (so that neither the parser nor the tree it builds can exhaust the stack) and again on the tree.
inline constexpr std::size_t kMaxNesting = 64;

// Parses TOML text: integers become 64-bit signed numbers, floats 64-bit ones, dates and times
// their own kind. Every node gets `tag`; errors carry it too.
ReadResult<Value> parse_toml(std::string_view text, SourceTag tag);

// Reads and parses a file; anything but a regular file (a FIFO, a directory) is refused
// without blocking.
ReadResult<Value> read_toml_file(const std::filesystem::path& path, SourceTag tag);

// The nesting depth of TOML text as the parsed tree would have it, found by a scan that does
// not build anything; it may stop counting once past `limit`.
std::size_t toml_nesting_depth(std::string_view text, std::size_t limit = kMaxNesting);

}  // namespace vek::config
