/*
 * Turns TOML text or a TOML file into a tree of Values that carry their source tag, keeping only
 * the parts a protobuf schema has a place for. A file is checked for type and size and read into
 * memory, then handled as text. The text first goes through a light nesting scan, so that text
 * found too deep is refused before toml++ builds a tree from it; the parsed tree is then converted
 * recursively, with the schema's shape passed down beside each node. Failures along this path come
 * back as a ConfigError with the same tag.
 */
#include "config/toml_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <toml++/toml.h>

namespace vek::config {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// What the schema expects at a place in the file.
struct Shape {
  enum class Kind {
    Any,     // no schema: everything is kept
    Record,  // a record: a table of its fields, or an array of them in declaration order
    List,    // a list of records (`record` set) or of single values
    Single,  // one value
  };
  Kind kind = Kind::Any;
  const Descriptor* record = nullptr;

  static Shape of(const FieldDescriptor& field) {
    const Descriptor* message = field.message_type();
    // Tested before the message type, because a repeated message field has one too. The list keeps
    // it as `record`, which stays null for a list of single values.
    if (field.is_repeated()) return {Kind::List, message};
    if (message != nullptr) return {Kind::Record, message};
    return {Kind::Single, nullptr};
  }

  Shape element() const {
    return record != nullptr ? Shape{Kind::Record, record} : Shape{Kind::Single};
  }
};

ConfigError too_deep(SourceTag tag) {
  return ConfigError::other(fmt::format("nesting deeper than {} levels", kMaxNesting), tag);
}

template <class T>
DateTime date_time(std::string label, const T& value) {
  std::ostringstream text;
  text << value;
  return DateTime{std::move(label), text.str()};
}

// Depth is bounded by kMaxNesting, so the recursion is too.
std::optional<ConfigError> convert(const toml::node& node, std::size_t depth, SourceTag tag,
                                   Shape shape, Value& out) {
  // The root is at depth 0 and each table entry or array item is one deeper. A node at exactly
  // kMaxNesting is still accepted.
  if (depth > kMaxNesting) return too_deep(tag);
  using K = Shape::Kind;
  switch (node.type()) {
    case toml::node_type::table: {
      Table table;
      // A table found where a list or a single value is expected becomes an empty table: its kind
      // is kept, its contents are not converted.
      if (shape.kind == K::Any || shape.kind == K::Record) {
        for (const auto& [key, child] : *node.as_table()) {
          Shape child_shape;
          if (shape.kind == K::Record) {
            const FieldDescriptor* field = shape.record->FindFieldByName(std::string(key.str()));
            // A key the record does not have is dropped with everything below it.
            if (field == nullptr) continue;
            child_shape = Shape::of(*field);
          }
          Value value;
          if (auto e = convert(child, depth + 1, tag, child_shape, value)) return e;
          table.emplace(std::string(key.str()), std::move(value));
        }
      }
      out = Value(std::move(table), tag);
      return std::nullopt;
    }
    case toml::node_type::array: {
      Array array;
      const toml::array& items = *node.as_array();
      // An array in place of a single value is likewise kept as an empty array.
      std::size_t count = shape.kind == K::Single ? 0 : items.size();
      if (shape.kind == K::Record) {
        // Items are matched to fields by position, and field(i) is valid only below field_count.
        // For a record of three fields, an array of five items keeps its first three.
        count = std::min(count, static_cast<std::size_t>(shape.record->field_count()));
      }
      for (std::size_t i = 0; i < count; ++i) {
        Shape child_shape;
        if (shape.kind == K::Record) {
          child_shape = Shape::of(*shape.record->field(static_cast<int>(i)));
        }
        if (shape.kind == K::List) child_shape = shape.element();
        Value value;
        if (auto e = convert(items[i], depth + 1, tag, child_shape, value)) return e;
        array.push_back(std::move(value));
      }
      out = Value(std::move(array), tag);
      return std::nullopt;
    }
    case toml::node_type::string: out = Value(std::string(node.as_string()->get()), tag); break;
    case toml::node_type::integer: out = Value(std::int64_t{node.as_integer()->get()}, tag); break;
    case toml::node_type::floating_point: out = Value(double{node.as_floating_point()->get()}, tag); break;
    case toml::node_type::boolean: out = Value(bool{node.as_boolean()->get()}, tag); break;
    case toml::node_type::date: out = Value(date_time("date", node.as_date()->get()), tag); break;
    case toml::node_type::time: out = Value(date_time("time", node.as_time()->get()), tag); break;
    case toml::node_type::date_time:
      out = Value(date_time("date-time", node.as_date_time()->get()), tag);
      break;
    case toml::node_type::none: out = Value(Empty{}, tag); break;
  }
  return std::nullopt;
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A scan of just enough TOML to follow nesting: table headers, dotted keys, arrays, inline
// tables, and the strings and comments that may hold brackets. Malformed text only has to be
// scanned without looping; the parser reports it.
class NestingScan {
 public:
  NestingScan(std::string_view text, std::size_t limit) : s_(text), limit_(limit) {}

  std::size_t run() {
    // Stops once the limit is passed, so a result above the limit says only that it was exceeded.
    // Each turn has to move the cursor forward, or malformed text would loop forever.
    while (i_ < s_.size() && max_ <= limit_) {
      if (stack_.empty()) {
        top_level_line();
      } else {
        inside_value();
      }
    }
    return max_;
  }

 private:
  struct Frame {
    bool array;         // an array, else an inline table
    std::size_t depth;  // depth of the array or table itself
  };

  // Reads as a zero byte past the end, so lookahead needs no bounds test. An escape at the end of
  // the text can itself put the cursor past the end.
  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void skip_blanks() {
    while (at(i_) == ' ' || at(i_) == '\t') ++i_;
  }

  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  void skip_space_and_comments() {
    for (;;) {
      skip_blanks();
      // The comment's newline is left in place and consumed by the next test.
      if (at(i_) == '#') skip_line();
      if (at(i_) == '\n' || at(i_) == '\r') {
        ++i_;
        continue;
      }
      return;
    }
  }

  void skip_string() {
    const char quote = s_[i_];
    const bool escapes = quote == '"';
    // Three quotes open a multi-line string. An empty string has just two and goes to the
    // single-line branch, where the second quote closes it.
    if (at(i_ + 1) == quote && at(i_ + 2) == quote) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (escapes && s_[i_] == '\\') {
          // Skipping the pair keeps an escaped quote from closing the string. In single-quoted
          // strings a backslash is an ordinary character.
          i_ += 2;
        } else if (s_[i_] == quote && at(i_ + 1) == quote && at(i_ + 2) == quote) {
          i_ += 3;
          // Up to two more quotes still belong to the string.
          for (int k = 0; k < 2 && at(i_) == quote; ++k) ++i_;
          return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (escapes && s_[i_] == '\\') {
        i_ += 2;
      } else if (s_[i_++] == quote) {
        return;
      }
    }
  }

  // The number of dotted parts of the key at the cursor.
  std::size_t key_parts() {
    // A dot inside quotes belongs to its part: a.'b.c' counts as 2.
    std::size_t parts = 1;
    for (;;) {
      skip_blanks();
      const char c = at(i_);
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (is_bare_key_char(c)) {
        while (is_bare_key_char(at(i_))) ++i_;
      } else {
        return parts;
      }
      skip_blanks();
      if (at(i_) != '.') return parts;
      ++i_;
      ++parts;
    }
  }

  void note(std::size_t depth) { max_ = std::max(max_, depth); }

  void value_at(std::size_t depth) {
    note(depth);
    skip_blanks();
    const char c = at(i_);
    if (c == '[' || c == '{') {
      // The contents are not scanned here; the frame makes run() continue in inside_value, so
      // nesting uses this vector and not the call stack.
      stack_.push_back({c == '[', depth});
      ++i_;
    } else if (c == '"' || c == '\'') {
      skip_string();
    } else {
      // strchr also matches its terminator, so a zero byte ends the run and is then stepped over
      // as a stray byte.
      const std::size_t start = i_;
      while (i_ < s_.size() && std::strchr(",]}#\r\n \t", s_[i_]) == nullptr) ++i_;
      if (i_ == start && i_ < s_.size() && s_[i_] != '\n') ++i_;  // a stray byte: move past it
    }
  }

  void top_level_line() {
    skip_space_and_comments();
    if (i_ >= s_.size()) return;
    if (s_[i_] == '[') {
      const bool array_of_tables = at(i_ + 1) == '[';
      i_ += array_of_tables ? 2 : 1;
      // An array of tables adds a level for its element: [a.b] is at depth 2, while in [[a.b]] the
      // array is at 2 and its table at 3.
      table_depth_ = key_parts() + (array_of_tables ? 1 : 0);
      note(table_depth_);
      skip_line();
      return;
    }
    const std::size_t start = i_;
    const std::size_t parts = key_parts();
    skip_blanks();
    if (at(i_) != '=') {
      // Without this step, a line starting with a character that cannot begin a key would depend
      // on skip_line alone to advance.
      if (i_ == start) ++i_;
      skip_line();
      return;
    }
    ++i_;
    // Under [a.b], the line c.d = [1] puts the array at 2 + 2 = 4 and the number in it at 5.
    value_at(table_depth_ + parts);
  }

  void inside_value() {
    skip_space_and_comments();
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    if (c == ',') {
      ++i_;
      return;
    }
    if (c == ']' || c == '}') {
      // The kind of bracket is not compared with the frame; a mismatch is left to the parser.
      stack_.pop_back();
      ++i_;
      return;
    }
    const Frame top = stack_.back();
    if (top.array) {
      value_at(top.depth + 1);
      return;
    }
    const std::size_t start = i_;
    const std::size_t parts = key_parts();
    skip_blanks();
    if (at(i_) == '=') {
      ++i_;
      // Dotted keys add levels here too: in an inline table at depth 2, b.c = 1 puts the number at
      // 4.
      value_at(top.depth + parts);
    } else if (i_ == start) {
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t limit_;
  std::size_t i_ = 0;
  std::size_t table_depth_ = 0;
  std::size_t max_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

std::size_t toml_nesting_depth(std::string_view text, std::size_t limit) {
  return NestingScan(text, limit).run();
}

ReadResult<Value> parse_toml(std::string_view text, SourceTag tag, const Descriptor* schema) {
  if (toml_nesting_depth(text) > kMaxNesting) return too_deep(tag);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return ConfigError::other(fmt::format("TOML parse error at line {}, column {}: {}",
                                          e.source().begin.line, e.source().begin.column,
                                          e.description()),
                              tag);
  }
  // Converted in place: a moved Value trips g++'s maybe-uninitialized check on its variant.
  ReadResult<Value> out = Value();
  // Without a schema the shape is Any, which passes down to the children and keeps the whole file.
  Shape shape = schema != nullptr ? Shape{Shape::Kind::Record, schema} : Shape{};
  if (auto e = convert(root, 0, tag, shape, *out)) return std::move(*e);
  return out;
}

ReadResult<Value> read_toml_file(const std::filesystem::path& path, SourceTag tag,
                                 const Descriptor* schema) {
  // The error number is passed in, so errno is read before building the message can change it.
  auto failure = [tag](int error) {
    return ConfigError::other(std::string("read error: ") + std::strerror(error), tag);
  };
  auto too_large = [tag](std::uint64_t size) {
    return ConfigError::other(
        fmt::format("file too large: {} bytes, the limit is {} bytes", size, kMaxFileSize), tag);
  };
  // Non-blocking, so that a FIFO put in the file's place never stalls the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  // Closes the descriptor on each way out from here on, including an exception while the text
  // grows.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  // Tested before the size, since st_size gives a content length for regular files but not for
  // pipes or devices.
  if (!S_ISREG(st.st_mode)) return ConfigError::other("read error: not a regular file", tag);
  // The size of the opened file itself, so a file swapped in after the search changes nothing.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return too_large(st.st_size);
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before any data was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      return too_large(text.size() + static_cast<std::size_t>(n));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return parse_toml(text, tag, schema);
}

}  // namespace vek::config
