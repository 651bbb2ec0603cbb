#pragma once
// `config list`: the field tree drawn with box-drawing connectors.

#include <cstdint>
#include <string>

#include "cli/descriptor_tree.hpp"

namespace vek::cli {

// Appends the lines for `node`'s children (and, at depth 1, the heading line) to `out`,
// which the caller writes to standard output.
void tree_stdout(const ConfigNode& node, std::uint8_t depth, std::string prefix, std::string& out);

}  // namespace vek::cli
