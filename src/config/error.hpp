#pragma once
// The merger's error: what went wrong, where in the tree, and which layer supplied the value.

#include <optional>
#include <string>
#include <vector>

#include "config/value.hpp"
#include "util/result.hpp"

namespace vek::config {

struct ConfigError {
  enum class Kind {
    InvalidType,   // a value of a kind the field does not take
    InvalidValue,  // an integer outside its field's range
    Message,       // the file could not be read or parsed
  };

  Kind kind = Kind::Message;
  std::string found;     // the offending value, as Value::describe gives it
  std::string expected;  // "a 32-bit signed integer", "struct GrpcConfig", ...
  std::string message;   // Kind::Message only
  std::vector<std::string> path;  // table keys and array positions, from the root down
  SourceTag tag = 0;
  std::optional<Source> source;  // filled in from the merger context

  static ConfigError invalid_type(const Value& found, std::string expected);
  static ConfigError invalid_value(const Value& found, std::string expected);
  static ConfigError other(std::string message, SourceTag tag = 0);

  // Puts a key or position in front of the path; the error takes the entry value's tag when it
  // has none of its own.
  void prefix(std::string segment, const Value& entry_value);
  // Looks the tag's layer up in the merger context.
  void complete(const Sources& sources);

  // For example: invalid type: found float 5760.0, expected a 32-bit signed integer for key
  // "msp.port" in file /home/u/config.toml
  std::string text() const;
};

// A record or the error that ended its reading.
template <class T>
using ReadResult = util::Result<T, ConfigError>;

}  // namespace vek::config
