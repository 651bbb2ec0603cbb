/*
 * Rebuilds the configuration schema as a tree of nodes from a serialised descriptor set. The build
 * finds config.proto, indexes its leading comments by source path and its top-level messages by
 * name, and hands both tables to a recursive walk that starts at "Config". The walk joins the two
 * through declaration indexes, so these must stay those of the descriptor. Lookups by dotted path
 * then run on the finished tree, which owns its strings and no longer needs the descriptors.
 */
#include "cli/descriptor_tree.hpp"

#include <google/protobuf/descriptor.pb.h>

#include <array>
#include <map>
#include <set>
#include <utility>

#include "proto/descriptor_set.hpp"
#include "util/utf8.hpp"

namespace vek::cli {
namespace {

using google::protobuf::DescriptorProto;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorSet;

constexpr int kMessageType = 11;

using CommentTable = std::map<std::array<int, 4>, std::string>;
using MessageTable = std::map<std::string, std::pair<int, const DescriptorProto*>, std::less<>>;

// Expands messages depth first. It only refers to the two tables, which must outlive it, and an
// error leaves names in `open_`, so a failed walker is not to be reused.
class Walker {
 public:
  Walker(const MessageTable& messages, const CommentTable& comments)
      : messages_(messages), comments_(comments) {}

  util::Result<std::vector<ConfigNode>> walk(std::string_view message_name) {
    auto found = messages_.find(message_name);
    if (found == messages_.end()) {
      return util::make_error("сообщение " + std::string(message_name) +
                              " не найдено в config.proto");
    }
    // A message that contains itself would make the tree endless.
    if (!open_.insert(std::string(message_name)).second) {
      return util::make_error("сообщение " + std::string(message_name) +
                              " содержит само себя");
    }
    // `m` is the message's position in the file, the second number of its fields' comment paths.
    auto [m, message] = found->second;
    std::vector<ConfigNode> nodes;
    for (int f = 0; f < message->field_size(); ++f) {
      const FieldDescriptorProto& field = message->field(f);
      // Skipping still advances `f`, so the fields after this one keep their declared index and
      // find their own comments.
      if (field.name() == "grpc") continue;
      ConfigNode node;
      node.name = field.name();
      if (field.type() == kMessageType) {
        node.kind = "message";
        std::string_view type = field.type_name();
        // The table is keyed by bare names: ".pkg.Inner" is looked up as "Inner".
        auto dot = type.rfind('.');
        auto children = walk(dot == std::string_view::npos ? type : type.substr(dot + 1));
        if (!children) return children.error();
        node.children = std::move(*children);
      } else {
        node.kind = kind_name(field.type());
      }
      // In a source path, 4 stands for the file's message list and 2 for a message's field list,
      // so {4, 0, 2, 1} is the second field of the first message.
      auto comment = comments_.find({4, m, 2, f});
      if (comment != comments_.end()) node.description = comment->second;
      nodes.push_back(std::move(node));
    }
    // Only the messages being expanded stay open, so two sibling fields may share a type without
    // counting as a cycle.
    open_.erase(std::string(message_name));
    return nodes;
  }

 private:
  const MessageTable& messages_;
  const CommentTable& comments_;
  std::set<std::string> open_;
};

}  // namespace

// Entry n - 1 names type n: 5 gives "Int32". Only "message" and the scalars' names tell the kinds
// apart, and other code compares with "message" in lower case.
std::string_view kind_name(int type) {
  static constexpr std::array<std::string_view, 18> kNames{
      "Double", "Float",   "Int64",  "Uint64", "Int32",  "Fixed64",
      "Fixed32", "Bool",   "String", "Group",  "message", "Bytes",
      "Uint32", "Enum",    "Sfixed32", "Sfixed64", "Sint32", "Sint64"};
  if (type < 1 || type > 18) type = 1;
  return kNames[static_cast<std::size_t>(type - 1)];
}

// The start node's own name is not part of the path. An empty segment is compared like any other
// and fails unless a child has an empty name.
const ConfigNode* ConfigNode::find(std::string_view path) const {
  const ConfigNode* node = this;
  while (true) {
    auto dot = path.find('.');
    std::string_view segment = path.substr(0, dot);
    const ConfigNode* next = nullptr;
    for (const auto& child : node->children) {
      if (child.name == segment) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    node = next;
    if (dot == std::string_view::npos) return node;
    path.remove_prefix(dot + 1);
  }
}

util::Result<ConfigNode> ConfigDescriptor::build() {
  return build(proto::descriptor_set());
}

util::Result<ConfigNode> ConfigDescriptor::build(std::span<const unsigned char> bytes) {
  FileDescriptorSet set;
  if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return util::make_error("не удалось декодировать FileDescriptorSet");
  }
  const google::protobuf::FileDescriptorProto* file = nullptr;
  for (const auto& f : set.file()) {
    if (f.has_name() && f.name() == "config.proto") {
      file = &f;
      break;
    }
  }
  if (file == nullptr) return util::make_error("config.proto не найден в дескрипторе");
  // Descriptions come from the source info, so a set serialised without it is refused instead of
  // giving a tree with blank descriptions.
  if (!file->has_source_code_info()) {
    return util::make_error("не удалось получить описание полей");
  }

  CommentTable comments;
  for (const auto& location : file->source_code_info().location()) {
    if (!location.has_leading_comments()) continue;
    if (location.path_size() == 0) {
      return util::make_error("невозможно взять нулевой элемент конфигурации");
    }
    // Nested types and enums also have paths of four numbers beginning with 4. They may enter the
    // table, but the walk asks only for a third number of 2.
    if (location.path_size() != 4 || location.path(0) != 4) continue;
    comments[{location.path(0), location.path(1), location.path(2), location.path(3)}] =
        std::string(util::trim_unicode(location.leading_comments()));
  }

  // The pointers refer into `set`, which lives until the walk has returned.
  MessageTable messages;
  for (int i = 0; i < file->message_type_size(); ++i) {
    const DescriptorProto& message = file->message_type(i);
    if (!message.has_name()) return util::make_error("не удалось взять имя сообщения");
    messages.insert_or_assign(message.name(), std::pair{i, &message});
  }

  auto children = Walker(messages, comments).walk("Config");
  if (!children) return children.error();
  return ConfigNode{"Config", "message", "Конфигурация", std::move(*children)};
}

}  // namespace vek::cli
