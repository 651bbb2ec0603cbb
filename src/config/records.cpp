/*
 * Converts between the merger's value tree and protobuf records by walking message descriptors.
 * Reading starts in read_record, goes through read_any, which picks a path by the requested name,
 * and reaches the fields through read_table or read_positions; read_field calls read_any again for
 * nested records. Errors travel back up as optionals, and the levels they pass put their key or
 * index in front, so a path is built from the inside out. Writing is a recursion between
 * write_record and write_field that reports no errors.
 */
#include "config/records.hpp"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "util/utf8.hpp"

namespace vek::config {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using MaybeError = std::optional<ConfigError>;

// The field types the records use.
enum class FieldKind { Text, Int, Uint, Float, Bool, Record, IntList, RecordList, Unsupported };

// The list check must come first because cpp_type() gives the element type of a repeated field.
// Without it a list of int32 would count as Int and be handed to the singular setter, which
// protobuf rejects.
FieldKind field_kind(const FieldDescriptor& field) {
  using Cpp = FieldDescriptor::CppType;
  if (field.is_repeated()) {
    if (field.cpp_type() == Cpp::CPPTYPE_INT32) return FieldKind::IntList;
    if (field.cpp_type() == Cpp::CPPTYPE_MESSAGE) return FieldKind::RecordList;
    return FieldKind::Unsupported;
  }
  switch (field.cpp_type()) {
    case Cpp::CPPTYPE_STRING: return FieldKind::Text;
    case Cpp::CPPTYPE_INT32: return FieldKind::Int;
    case Cpp::CPPTYPE_UINT32: return FieldKind::Uint;
    case Cpp::CPPTYPE_FLOAT: return FieldKind::Float;
    case Cpp::CPPTYPE_BOOL: return FieldKind::Bool;
    case Cpp::CPPTYPE_MESSAGE: return FieldKind::Record;
    default: return FieldKind::Unsupported;
  }
}

// These phrases appear word for word after "expected" in the error text, and the tests compare
// them exactly.
constexpr const char* kExpectText = "a string";
constexpr const char* kExpectInt = "a 32-bit signed integer";
constexpr const char* kExpectUint = "a 32-bit unsigned integer";
constexpr const char* kExpectFloat = "a 32-bit float";
constexpr const char* kExpectBool = "a boolean";
constexpr const char* kExpectArray = "an array";

std::string struct_name(const Descriptor& descriptor) { return "struct " + descriptor.name(); }

// An integer of any width that fits T; a float of any kind is the wrong kind, not a wrong value.
template <class T>
MaybeError to_integer(const Value& value, const char* expected, T& out) {
  const Number* number = value.get<Number>();
  if (number == nullptr) return ConfigError::invalid_type(value, expected);
  return std::visit(
      [&](auto n) -> MaybeError {
        // The branch is chosen at compile time because std::in_range does not compile for
        // floating-point types. A whole float such as 5760.0 is refused here as well.
        if constexpr (std::is_floating_point_v<decltype(n)>) {
          return ConfigError::invalid_type(value, expected);
        } else {
          // std::in_range compares the mathematical values with no sign conversion, so -1 is out
          // of range for uint32_t and does not wrap to 4294967295. A plain cast followed by a
          // check would miss that.
          if (!std::in_range<T>(n)) return ConfigError::invalid_value(value, expected);
          out = static_cast<T>(n);
          return std::nullopt;
        }
      },
      *number);
}

// Takes integers as well as floats, unlike to_integer, which refuses the reverse. Large integers
// may lose precision: 16777217 becomes 16777216. A number already stored as float passes through
// the second branch unchanged, which keeps written records exact when they are read back.
MaybeError to_float(const Value& value, float& out) {
  const Number* number = value.get<Number>();
  if (number == nullptr) return ConfigError::invalid_type(value, kExpectFloat);
  out = std::visit(
      [](auto n) -> float {
        using N = decltype(n);
        if constexpr (std::is_same_v<N, double>) {
          return narrow_to_float(n);
        } else {
          return static_cast<float>(n);  // every integer of 64 bits or less is in float range
        }
      },
      *number);
  return std::nullopt;
}

// A number that reads as a source tag: unsigned integers only.
std::optional<SourceTag> to_source_tag(const Value& value) {
  const Number* number = value.get<Number>();
  if (number == nullptr) return std::nullopt;
  if (auto n = std::get_if<std::uint32_t>(number)) return *n;
  if (auto n = std::get_if<std::uint64_t>(number)) return *n;
  // Signed integers end up here too, so an int64_t 7 is not a tag.
  return std::nullopt;
}

// Declared ahead because read_field and read_any call each other.
MaybeError read_any(const Value& value, Message& out, const Sources& sources,
                    std::string_view name);

// Reads one field. The error returned does not yet contain this field's own key; read_table or
// read_positions adds it. Indexes of list elements are added here, since only this level knows
// them. A failure can leave the record half filled, which read_record cleans up.
MaybeError read_field(const Value& value, Message& out, const FieldDescriptor& field,
                      const Sources& sources) {
  const Reflection& r = *out.GetReflection();
  switch (field_kind(field)) {
    case FieldKind::Text: {
      const std::string* text = value.get<std::string>();
      if (text == nullptr) return ConfigError::invalid_type(value, kExpectText);
      r.SetString(&out, &field, *text);
      return std::nullopt;
    }
    case FieldKind::Int: {
      std::int32_t n = 0;
      if (auto e = to_integer(value, kExpectInt, n)) return e;
      r.SetInt32(&out, &field, n);
      return std::nullopt;
    }
    case FieldKind::Uint: {
      std::uint32_t n = 0;
      if (auto e = to_integer(value, kExpectUint, n)) return e;
      r.SetUInt32(&out, &field, n);
      return std::nullopt;
    }
    case FieldKind::Float: {
      float f = 0;
      if (auto e = to_float(value, f)) return e;
      r.SetFloat(&out, &field, f);
      return std::nullopt;
    }
    case FieldKind::Bool: {
      const bool* b = value.get<bool>();
      if (b == nullptr) return ConfigError::invalid_type(value, kExpectBool);
      r.SetBool(&out, &field, *b);
      return std::nullopt;
    }
    case FieldKind::Record: {
      // The empty value stands for an absent record; anything else makes it present.
      if (value.kind() == Kind::Empty) {
        r.ClearField(&out, &field);
        return std::nullopt;
      }
      // The nested record is requested under its own message name. As no record bears a reserved
      // name, the special paths apply just to the name given to read_record, not further down.
      return read_any(value, *r.MutableMessage(&out, &field), sources,
                      field.message_type()->name());
    }
    case FieldKind::IntList: {
      const Array* array = value.get<Array>();
      if (array == nullptr) return ConfigError::invalid_type(value, kExpectArray);
      for (size_t i = 0; i < array->size(); ++i) {
        std::int32_t n = 0;
        if (auto e = to_integer((*array)[i], kExpectInt, n)) {
          e->prefix(std::to_string(i), (*array)[i]);
          return e;
        }
        // This appends, so the list must be empty beforehand; read_record ensures that by clearing
        // first.
        r.AddInt32(&out, &field, n);
      }
      return std::nullopt;
    }
    case FieldKind::RecordList: {
      const Array* array = value.get<Array>();
      if (array == nullptr) return ConfigError::invalid_type(value, kExpectArray);
      // An element is added to the list before it is read, so a failing one stays there until
      // read_record clears the whole record.
      for (size_t i = 0; i < array->size(); ++i) {
        // Elements are never absent: the empty value fails like a text would.
        if (auto e = read_any((*array)[i], *r.AddMessage(&out, &field), sources,
                              field.message_type()->name())) {
          e->prefix(std::to_string(i), (*array)[i]);
          return e;
        }
      }
      return std::nullopt;
    }
    // A new field type needs a case in field_kind, here and in write_field; until then a value for
    // such a field ends in the error below.
    case FieldKind::Unsupported: break;
  }
  return ConfigError::invalid_type(value, "a field type the configuration supports");
}

// The record field rules: entries in key order, exact names only, other keys skipped whole,
// missing keys left at their zero values.
MaybeError read_table(const Table& table, Message& out, const Sources& sources) {
  const Descriptor& descriptor = *out.GetDescriptor();
  // The walk order decides which error is reported when several values are wrong: with both
  // navigation.grpc and navigation.command wrong, "command" sorts first and wins.
  for (const auto& [key, value] : table) {
    const FieldDescriptor* field = descriptor.FindFieldByName(key);
    if (field == nullptr) continue;
    if (auto e = read_field(value, out, *field, sources)) {
      e->prefix(key, value);
      e->complete(sources);
      return e;
    }
  }
  return std::nullopt;
}

// Element i gives the field declared i-th; a short array leaves the rest at zero, a long one
// is not read past the last field.
MaybeError read_positions(const Array& array, Message& out, const Sources& sources) {
  const Descriptor& descriptor = *out.GetDescriptor();
  // field(i) follows declaration order, not field numbers. Reordering fields in the schema
  // therefore changes the meaning of array-form configurations, even if the numbers stay the same.
  for (int i = 0; i < descriptor.field_count() && static_cast<size_t>(i) < array.size(); ++i) {
    if (auto e = read_field(array[i], out, *descriptor.field(i), sources)) {
      e->prefix(std::to_string(i), array[i]);
      e->complete(sources);
      return e;
    }
  }
  return std::nullopt;
}

// Other kinds, the empty value included, end in the type error. This is where an empty list
// element or a scalar root is refused.
MaybeError read_ordinary(const Value& value, Message& out, const Sources& sources) {
  if (const Table* table = value.get<Table>()) return read_table(*table, out, sources);
  if (const Array* array = value.get<Array>()) return read_positions(*array, out, sources);
  return ConfigError::invalid_type(value, struct_name(*out.GetDescriptor()));
}

// Raw value: the record is read from a wrapper around the value, so every field stays zero.
MaybeError read_raw_value(const Value& value, Message& out, const Sources& sources) {
  // Both keys are reserved and match no field, so read_table skips them and succeeds whatever kind
  // the value has.
  Table wrapper;
  wrapper.emplace(kRawIdKey, Value(std::uint64_t{value.tag()}));
  wrapper.emplace(kRawValueKey, value);
  return read_table(wrapper, out, sources);
}

// Relative path: the value's own table when it already carries a metadata path, otherwise a
// wrapper with the source file's path and the value.
MaybeError read_relative_path(const Value& value, Message& out, const Sources& sources) {
  const Value* metadata = value.find(kMetadataPathKey);
  // An empty value under the metadata key counts as no metadata, so such a table is wrapped and
  // its ordinary fields are not read.
  if (metadata != nullptr && metadata->kind() != Kind::Empty) {
    // The dereference relies on find() yielding an entry just for tables.
    return read_table(*value.get<Table>(), out, sources);
  }
  Table wrapper;
  const Source* source = sources.find(value.tag());
  // The tag may belong to no known source, or to one that is not a file; the wrapper then goes
  // without a path entry.
  if (source != nullptr && source->kind == Source::Kind::File) {
    // A file path may hold bytes that are not UTF-8, and the lossy conversion turns it into valid
    // text.
    wrapper.emplace(kMetadataPathKey, Value(util::utf8_lossy(source->path.string())));
  }
  const Value* inner = value.find(kPathKey);
  // A value already stored under the path key is taken over as it is, which avoids a wrapper
  // inside a wrapper.
  wrapper.emplace(kPathKey, inner != nullptr ? *inner : value);
  return read_table(wrapper, out, sources);
}

// Tagged value: the value's own table when it carries a non-zero tag, otherwise a wrapper
// with the value's tag and the value.
MaybeError read_tagged(const Value& value, Message& out, const Sources& sources) {
  if (const Value* tag_entry = value.find(kTagKey)) {
    auto tag = to_source_tag(*tag_entry);
    // A uint32_t 7 or uint64_t 7 lets the table be read directly; 0, a signed 7 or a text falls
    // through to the wrapper.
    if (tag && *tag != 0) return read_table(*value.get<Table>(), out, sources);
  }
  Table wrapper;
  wrapper.emplace(kTagKey, Value(std::uint64_t{value.tag()}));
  const Value* inner = value.find(kTaggedValueKey);
  wrapper.emplace(kTaggedValueKey, inner != nullptr ? *inner : value);
  return read_table(wrapper, out, sources);
}

// Names are compared exactly, so a reserved name with one character more or less takes the
// ordinary path.
MaybeError read_any(const Value& value, Message& out, const Sources& sources,
                    std::string_view name) {
  MaybeError e;
  if (name == kRawValueName) {
    e = read_raw_value(value, out, sources);
  } else if (name == kRelativePathName) {
    e = read_relative_path(value, out, sources);
  } else if (name == kTaggedName) {
    e = read_tagged(value, out, sources);
  } else {
    e = read_ordinary(value, out, sources);
  }
  if (e) {
    // Tag 0 means that no layer is known yet. As the error climbs, the first non-zero tag stays,
    // so the layer nearest the wrong value is reported and an outer one cannot replace it.
    if (e->tag == 0) e->tag = value.tag();
    e->complete(sources);
  }
  return e;
}

Value write_field(const Message& record, const FieldDescriptor& field, SourceTag tag) {
  const Reflection& r = *record.GetReflection();
  switch (field_kind(field)) {
    case FieldKind::Text: return Value(r.GetString(record, &field), tag);
    case FieldKind::Int: return Value(r.GetInt32(record, &field), tag);
    case FieldKind::Uint: return Value(r.GetUInt32(record, &field), tag);
    case FieldKind::Float: return Value(r.GetFloat(record, &field), tag);
    case FieldKind::Bool: return Value(r.GetBool(record, &field), tag);
    case FieldKind::Record:
      // GetMessage on an absent record returns the default instance. Without this check it would
      // be written as a table of zeros and come back as a present record.
      if (!r.HasField(record, &field)) return Value(Empty{}, tag);
      return write_record(r.GetMessage(record, &field), tag);
    case FieldKind::IntList: {
      Array array;
      for (int i = 0; i < r.FieldSize(record, &field); ++i) {
        array.emplace_back(r.GetRepeatedInt32(record, &field, i), tag);
      }
      return Value(std::move(array), tag);
    }
    case FieldKind::RecordList: {
      Array array;
      for (int i = 0; i < r.FieldSize(record, &field); ++i) {
        array.push_back(write_record(r.GetRepeatedMessage(record, &field, i), tag));
      }
      return Value(std::move(array), tag);
    }
    case FieldKind::Unsupported: break;
  }
  return Value(Empty{}, tag);
}

}  // namespace

std::optional<ConfigError> read_record(const Value& value, Message& out, const Sources& sources,
                                       std::string_view name) {
  // Clearing first matters because lists are appended to and missing keys leave their fields
  // untouched. The second clear keeps a caller from seeing a half-read record after an error.
  out.Clear();
  auto e = read_any(value, out, sources, name);
  if (e) out.Clear();
  return e;
}

ReadResult<Config> read_config(const Value& root, const Sources& sources) {
  return read_record_as<Config>(root, sources);
}

Value write_record(const Message& record, SourceTag tag) {
  const Descriptor& descriptor = *record.GetDescriptor();
  Table table;
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    // Field names are unique within a message, so emplace drops none. Zero-valued fields are
    // written too, which lets this layer supply every key.
    table.emplace(field.name(), write_field(record, field, tag));
  }
  return Value(std::move(table), tag);
}

}  // namespace vek::config
