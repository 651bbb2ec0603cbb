/*
 * Checks the tree builder on two inputs: the schema compiled into the module, whose shape and
 * texts are pinned, and a small hand-made descriptor set that can be changed one detail at a time.
 * The first catches unnoticed schema changes, the second covers comment matching, cycles and each
 * build error. The failure cases rely on the order of files, messages and fields in the small set,
 * so a change there must keep those indexes.
 */
#include "cli/descriptor_tree.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace vek::cli {
namespace {

using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the caller
// gets an empty node, and its own checks then fail.
ConfigNode embedded() {
  auto root = ConfigDescriptor::build();
  EXPECT_TRUE(root.ok()) << (root.ok() ? "" : root.error().text);
  return root.ok() ? std::move(*root) : ConfigNode{};
}

// Calls `f` on a node before its children. The start node itself is not passed, so with depth 0
// the root's direct fields are at depth 1.
void visit(const ConfigNode& node, int depth, const std::function<void(const ConfigNode&, int)>& f) {
  for (const auto& child : node.children) {
    f(child, depth + 1);
    visit(child, depth + 1, f);
  }
}

TEST(ConfigTree, EmbeddedSchemaShape) {
  ConfigNode root = embedded();
  EXPECT_EQ(root.name, "Config");
  EXPECT_EQ(root.kind, "message");
  EXPECT_EQ(root.description, "Конфигурация");

  int fields = 0;
  int deepest = 0;
  std::set<std::string> kinds;
  // These checks hold for every node: a field without a leading comment in the schema fails here,
  // and so does a message without listed fields.
  visit(root, 0, [&](const ConfigNode& node, int depth) {
    ++fields;
    deepest = std::max(deepest, depth);
    kinds.insert(node.kind);
    EXPECT_FALSE(node.description.empty()) << node.name;
    EXPECT_NE(node.name, "grpc");
    EXPECT_EQ(node.kind == "message", !node.children.empty()) << node.name;
  });
  // The count takes in messages and scalars, without the root and the skipped fields. Adding or
  // removing a schema field means updating it.
  EXPECT_EQ(fields, 107);
  // Depth equals the number of path segments: navigation.local.mppi.tau.velocity has five.
  EXPECT_EQ(deepest, 5);
  EXPECT_EQ(kinds, (std::set<std::string>{"message", "String", "Bool", "Int32", "Uint32", "Float"}));

  std::vector<std::string> top;
  for (const auto& child : root.children) top.push_back(child.name);
  // Top-level fields keep the order in which the schema declares them.
  EXPECT_EQ(top, (std::vector<std::string>{"project", "logger", "msp", "navigation", "vision"}));
}

TEST(ConfigTree, DescriptionsTrimmedAndKeptAfterSkippedFields) {
  ConfigNode root = embedded();
  struct Case {
    const char* path;
    const char* kind;
    const char* description;
  } cases[] = {
      {"msp", "message", "Конфигурация MSP"},
      {"msp.ip", "String",
       "IP-адрес полетного контроллера. Используется для прямого TCP соединения с FC"},
      {"msp.baudrate", "Uint32", "Скорость serial подключения"},
      {"vision.camera", "message", "Конфигурация контроллера камеры"},
      {"vision.camera.url", "String",
       "URL или индекс камеры. Примеры: \\\"0\\\" (USB камера), \\\"http://ip:port/stream\\\", "
       "\\\"rtsp://...\\\""},
      {"navigation.global.planner", "String",
       "Алгоритм планирования пути. Доступные варианты: \\\"carrot\\\""},
      {"navigation.global.smooth_path", "Bool",
       "Сглаживание построенного пути. При включении применяются фильтры из smoother"},
      {"vision.blob.color", "message", "Список цветовых фильтров"},
      {"vision.blob.color.upper", "Int32",
       "Верхняя граница HSV диапазона [H, S, V]. H: 0-179, S: 0-255, V: 0-255"},
      {"navigation.local.mppi.tau.velocity", "Float",
       "Постоянная времени для линейной скорости (с). Моделирует инерцию системы: меньше = "
       "быстрее отклик"},
  };
  for (const auto& c : cases) {
    // The lookup must be asserted before use, since a renamed field gives null.
    const ConfigNode* node = root.find(c.path);
    ASSERT_NE(node, nullptr) << c.path;
    EXPECT_EQ(node->kind, c.kind) << c.path;
    EXPECT_EQ(node->description, c.description) << c.path;
  }
  // A repeated message field expands like a single one: its children are the fields of one
  // element, in declaration order and not in the sorted order of the info listing.
  const ConfigNode* color = root.find("vision.blob.color");
  ASSERT_NE(color, nullptr);
  ASSERT_EQ(color->children.size(), 3u);
  EXPECT_EQ(color->children[0].name, "name");
  EXPECT_EQ(color->children[2].name, "lower");
}

TEST(ConfigTree, FindFollowsExactSegments) {
  ConfigNode root = embedded();
  ASSERT_NE(root.find("msp.port"), nullptr);
  EXPECT_EQ(root.find("msp.port")->name, "port");
  EXPECT_EQ(root.find("msp")->kind, "message");
  EXPECT_EQ(root.find("vision.blob.color.name")->kind, "String");
  // The empty path, "msp.", ".msp" and "msp..port" each hold an empty segment; "Config.msp"
  // wrongly names the root; "MSP.port" differs in case; "msp.port.x" goes below a scalar.
  for (const char* missing : {"", "msp.", ".msp", "msp..port", "Config.msp", "MSP.port",
                              "msp.grpc", "msp.port.x", "Config"}) {
    EXPECT_EQ(root.find(missing), nullptr) << missing;
  }
}

TEST(ConfigTree, KindNames) {
  struct Case {
    int type;
    const char* kind;
  } cases[] = {{1, "Double"},  {2, "Float"},    {5, "Int32"},  {8, "Bool"},    {9, "String"},
               {10, "Group"},  {11, "message"}, {12, "Bytes"}, {13, "Uint32"}, {14, "Enum"},
               {18, "Sint64"}, {0, "Double"},   {19, "Double"}, {-3, "Double"}};
  // The last three cases fold numbers below and above the valid range to type 1.
  for (const auto& c : cases) EXPECT_EQ(kind_name(c.type), c.kind) << c.type;
}

// A small config.proto: Config { Inner inner = 1; Leaf tail = 2 } with comments.
FileDescriptorSet small_set() {
  FileDescriptorSet set;
  // The unrelated file comes first, so the builder has to search by name, and config.proto sits at
  // index 1, where the tests below change it.
  set.add_file()->set_name("other.proto");
  FileDescriptorProto& file = *set.add_file();
  file.set_name("config.proto");
  auto* config = file.add_message_type();
  config->set_name("Config");
  auto* inner = config->add_field();
  inner->set_name("inner");
  inner->set_type(FieldDescriptorProto::TYPE_MESSAGE);
  inner->set_type_name(".pkg.Inner");
  auto* tail = config->add_field();
  tail->set_name("tail");
  tail->set_type(FieldDescriptorProto::TYPE_SINT32);
  auto* inner_message = file.add_message_type();
  inner_message->set_name("Inner");
  // The skipped field takes index 0, so `value` has index 1. Its comment is found only if skipping
  // does not shift the numbering.
  auto* grpc = inner_message->add_field();
  grpc->set_name("grpc");
  grpc->set_type(FieldDescriptorProto::TYPE_MESSAGE);
  grpc->set_type_name("Unknown");  // skipped, so never looked up
  // The type stays unset, and the protobuf getter then returns the enum's first value,
  // TYPE_DOUBLE.
  auto* value = inner_message->add_field();
  value->set_name("value");
  auto* info = file.mutable_source_code_info();
  // Adds one source location. With `leading` false the text goes to the trailing comment, which
  // the builder ignores.
  auto comment = [&](std::initializer_list<int> path, const char* text, bool leading = true) {
    auto* location = info->add_location();
    for (int p : path) location->add_path(p);
    if (leading) {
      location->set_leading_comments(text);
    } else {
      location->set_trailing_comments(text);
    }
  };
  comment({4, 0, 2, 0}, " first ");
  // The same path a second time: the later text replaces the earlier one.
  comment({4, 0, 2, 0}, " later wins\n");
  comment({4, 0, 2, 1}, " trailing only", false);
  comment({4, 1, 2, 1}, "\n value \n");
  // A path of two numbers names the message itself and must not reach any field.
  comment({4, 1}, " a message comment is not a field's");
  return set;
}

// Goes through real serialisation. `bytes` must live through the call, because the span does not
// own its data.
util::Result<ConfigNode> build(const FileDescriptorSet& set) {
  std::string bytes = set.SerializeAsString();
  return ConfigDescriptor::build(std::span(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           bytes.size()));
}

TEST(ConfigTree, BuildsFromAnySet) {
  auto root = build(small_set());
  ASSERT_TRUE(root.ok()) << root.error().text;
  ASSERT_EQ(root->children.size(), 2u);
  const ConfigNode& inner = root->children[0];
  EXPECT_EQ(inner.kind, "message");
  EXPECT_EQ(inner.description, "later wins");
  ASSERT_EQ(inner.children.size(), 1u);
  EXPECT_EQ(inner.children[0].name, "value");
  EXPECT_EQ(inner.children[0].kind, "Double");  // no type given
  EXPECT_EQ(inner.children[0].description, "value");
  EXPECT_EQ(root->children[1].kind, "Sint32");
  // The only comment on `tail` is a trailing one, so its description is empty.
  EXPECT_EQ(root->children[1].description, "");
}

// Each case makes one change to a fresh small set, and the exact text shows which check stopped
// the build.
TEST(ConfigTree, BuildFailures) {
  struct Case {
    const char* what;
    std::function<void(FileDescriptorSet&)> change;
    const char* error;
  } cases[] = {
      {"no config.proto", [](auto& s) { s.mutable_file(1)->set_name("config2.proto"); },
       "config.proto не найден в дескрипторе"},
      {"no source info", [](auto& s) { s.mutable_file(1)->clear_source_code_info(); },
       "не удалось получить описание полей"},
      {"empty path",
       [](auto& s) {
         // The location has a leading comment but no path numbers; without the comment the builder
         // would pass over it.
         s.mutable_file(1)->mutable_source_code_info()->add_location()->set_leading_comments("x");
       },
       "невозможно взять нулевой элемент конфигурации"},
      {"nameless message", [](auto& s) { s.mutable_file(1)->add_message_type(); },
       "не удалось взять имя сообщения"},
      {"missing message type",
       [](auto& s) { s.mutable_file(1)->mutable_message_type(0)->mutable_field(0)->set_type_name(".pkg.Gone"); },
       "сообщение Gone не найдено в config.proto"},
      {"no Config", [](auto& s) { s.mutable_file(1)->mutable_message_type(0)->set_name("Root"); },
       "сообщение Config не найдено в config.proto"},
      {"message inside itself",
       [](auto& s) { s.mutable_file(1)->mutable_message_type(0)->mutable_field(0)->set_type_name("Config"); },
       "сообщение Config содержит само себя"},
  };
  for (const auto& c : cases) {
    // A new set for each case keeps one case's change from reaching the next.
    FileDescriptorSet set = small_set();
    c.change(set);
    auto root = build(set);
    ASSERT_FALSE(root.ok()) << c.what;
    EXPECT_EQ(root.error().text, c.error) << c.what;
  }

  // Bytes that do not parse as a descriptor set stop the build before any file is looked for.
  const unsigned char garbage[] = {0x0a, 0x05, 0x01};
  auto root = ConfigDescriptor::build(garbage);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().text, "не удалось декодировать FileDescriptorSet");
}

// Two fields of one type are siblings, not ancestor and descendant. This fails if the walker keeps
// a message marked as open after finishing it.
TEST(ConfigTree, SameMessageTwiceOnSeparateBranchesIsNoCycle) {
  FileDescriptorSet set = small_set();
  auto* second = set.mutable_file(1)->mutable_message_type(0)->add_field();
  *second = set.file(1).message_type(0).field(0);
  // The copy needs its own name so that the lookup below goes through the second branch.
  second->set_name("again");
  auto root = build(set);
  ASSERT_TRUE(root.ok()) << root.error().text;
  EXPECT_EQ(root->find("again.value")->kind, "Double");
}

}  // namespace
}  // namespace vek::cli
