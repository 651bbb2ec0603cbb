#pragma once
// The tree of configuration fields, read from the schema's descriptors and comments.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vek::cli {

struct ConfigNode {
  std::string name;         // protobuf field name; "Config" for the root
  std::string kind;         // "message" or the scalar type's name ("Int32", "String", ...)
  std::string description;  // the field's leading comment, trimmed
  std::vector<ConfigNode> children;

  // The node at a dotted path of field names below this node, or null.
  const ConfigNode* find(std::string_view path) const;
};

class ConfigDescriptor {
 public:
  // The tree of `Config` from the descriptor set compiled into the module.
  static util::Result<ConfigNode> build();
  // The same from any serialised FileDescriptorSet.
  static util::Result<ConfigNode> build(std::span<const unsigned char> descriptor_set);
};

// Kind name of a protobuf field type number; numbers outside 1..18 count as 1.
std::string_view kind_name(int type);

}  // namespace vek::cli
