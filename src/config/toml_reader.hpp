#pragma once
// config.toml into the merger's value tree (toml++ stays behind this header).

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "config/error.hpp"
#include "config/value.hpp"

namespace google::protobuf {
class Descriptor;
}

namespace vek::config {

// Deepest nesting a file may have, the root table being level 0. Checked before the parser runs
// (so that neither the parser nor the tree it builds can exhaust the stack) and again on the tree.
inline constexpr std::size_t kMaxNesting = 64;

// Largest file read. A real configuration is a few kilobytes; a larger file is refused from
// its size alone, before a byte of it is read.
inline constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

// Parses TOML text: integers become 64-bit signed numbers, floats 64-bit ones, dates and times
// their own kind. Every node gets `tag`; errors carry it too.
//
// With a `schema` (a record type), what no reader of that record could ever use is dropped as
// the tree is built: keys that are not fields of the record at their place, array elements
// past the last field of a record in array form, and the contents of a table or array where
// the schema wants a single value (the reader refuses the value from its kind alone, so it is
// kept, empty). The records read from the tree, and every error, are the same as without.
ReadResult<Value> parse_toml(std::string_view text, SourceTag tag,
                             const google::protobuf::Descriptor* schema = nullptr);

// Reads and parses a file; anything but a regular file (a FIFO, a directory) and a file over
// kMaxFileSize are refused without blocking and without reading it.
ReadResult<Value> read_toml_file(const std::filesystem::path& path, SourceTag tag,
                                 const google::protobuf::Descriptor* schema = nullptr);

// The nesting depth of TOML text as the parsed tree would have it, found by a scan that does
// not build anything; it may stop counting once past `limit`.
std::size_t toml_nesting_depth(std::string_view text, std::size_t limit = kMaxNesting);

}  // namespace vek::config
