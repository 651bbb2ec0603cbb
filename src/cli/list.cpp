/*
 * Draws the field tree depth first into the caller's string. Each level passes its children a
 * longer prefix, so a line shows which ancestors have further siblings below.
 */
#include "cli/list.hpp"

#include <utility>

#include "cli/style.hpp"

namespace vek::cli {

void tree_stdout(const ConfigNode& node, std::uint8_t depth, std::string prefix,
                 std::string& out) {
  if (depth == 1) {
    style::put(out, style::kCyan, "config");
    out += '\n';
  }
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const ConfigNode& child = node.children[i];
    bool last = i + 1 == node.children.size();
    out += prefix;
    out += last ? "└──" : "├──";
    style::put(out, style::kCyan, child.name);
    out += '\n';
    // Below a last child the prefix grows by blanks, otherwise by a bar that leads down to the
    // next sibling.
    if (!child.children.empty()) {
      tree_stdout(child, static_cast<std::uint8_t>(depth + 1), prefix + (last ? "   " : "│  "),
                  out);
    }
  }
}

}  // namespace vek::cli
