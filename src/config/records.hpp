#pragma once
// The generic reader and writer of the vek.config records over the merger's value tree.
//
// Both are driven by the message descriptors: a field's key is its schema name (never the
// camel-case JSON name), its position in the array form is its declaration order, and a record
// names itself "struct " + its message name in a type error.

#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

#include "config.pb.h"
#include "config/error.hpp"
#include "config/value.hpp"

namespace vek::config {

// Record names and keys the merger keeps for its own value kinds. No record or field bears one;
// within each pair the first key sorts before the second.
inline constexpr std::string_view kRawValueName = "$__vek_config_raw";
inline constexpr std::string_view kRawIdKey = "$__vek_config_raw_id";
inline constexpr std::string_view kRawValueKey = "$__vek_config_raw_value";
inline constexpr std::string_view kRelativePathName = "$__vek_config_relative_path";
inline constexpr std::string_view kMetadataPathKey = "$__vek_config_relative_path_metadata";
inline constexpr std::string_view kPathKey = "$__vek_config_relative_path_value";
inline constexpr std::string_view kTaggedName = "$__vek_config_tagged";
inline constexpr std::string_view kTagKey = "$__vek_config_tagged_tag";
inline constexpr std::string_view kTaggedValueKey = "$__vek_config_tagged_value";

// Reads `out`'s record type from `value`, requested under `name`: the record's own name takes
// the ordinary path (table form, array form), a reserved name the merger's path for that kind.
// On failure `out` is cleared and the error carries its full path and its layer.
std::optional<ConfigError> read_record(const Value& value, google::protobuf::Message& out,
                                       const Sources& sources, std::string_view name);

// Reads a record under its own name.
template <class Record>
ReadResult<Record> read_record_as(const Value& value, const Sources& sources) {
  Record record;
  if (auto error = read_record(value, record, sources, Record::descriptor()->name())) {
    return std::move(*error);
  }
  return record;
}

// The root record from the merged root table.
ReadResult<Config> read_config(const Value& root, const Sources& sources);

// The record's table: every field under its key, a present record as its table, an absent one
// as the empty value, lists as arrays; numbers keep their 32-bit types. Every node gets `tag`.
Value write_record(const google::protobuf::Message& record, SourceTag tag);

}  // namespace vek::config
