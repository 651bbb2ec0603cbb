#pragma once
// The merger's value tree: the preset layer and the config.toml layer are both turned into it,
// merged key by key, and the records are read from the result.
//
// Numbers keep the width they were made with (the preset writes 32-bit values, TOML gives
// 64-bit ones), and every node carries the tag of the layer it came from, so that an error can
// name the file that supplied the offending value.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek::config {

// Identifies the layer a value came from; 0 is "no source".
using SourceTag = std::uint64_t;

struct Source {
  enum class Kind { Preset, File };
  Kind kind = Kind::Preset;
  std::filesystem::path path;  // for a file

  // "the drone-model preset", "file /home/u/config.toml".
  std::string describe() const;
};

// The merger context: maps tags to the layers they stand for.
class Sources {
 public:
  SourceTag add(Source source);
  const Source* find(SourceTag tag) const;

 private:
  std::vector<Source> sources_;  // tag n is sources_[n - 1]
};

struct Empty {
  bool operator==(const Empty&) const = default;
};

// A TOML date, time or date-time: kept as its own kind so that every field refuses it.
struct DateTime {
  std::string label;  // "date", "time" or "date-time"
  std::string text;
  bool operator==(const DateTime&) const = default;
};

using Number = std::variant<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double>;

enum class Kind { String, Char, Bool, Number, Empty, Table, Array, DateTime };

class Value;
// Keys in ascending byte-wise order (std::string compares its chars as unsigned).
using Table = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

class Value {
 public:
  using Data = std::variant<std::string, char32_t, bool, Number, Empty, Table, Array, DateTime>;

  Value() : data_(Empty{}) {}
  Value(Empty, SourceTag tag = 0) : data_(Empty{}), tag_(tag) {}
  Value(std::string text, SourceTag tag = 0) : data_(std::move(text)), tag_(tag) {}
  Value(const char* text, SourceTag tag = 0) : data_(std::string(text)), tag_(tag) {}
  Value(char32_t c, SourceTag tag = 0) : data_(c), tag_(tag) {}
  Value(bool b, SourceTag tag = 0) : data_(b), tag_(tag) {}
  Value(Number n, SourceTag tag = 0) : data_(n), tag_(tag) {}
  Value(Table table, SourceTag tag = 0) : data_(std::move(table)), tag_(tag) {}
  Value(Array array, SourceTag tag = 0) : data_(std::move(array)), tag_(tag) {}
  Value(DateTime dt, SourceTag tag = 0) : data_(std::move(dt)), tag_(tag) {}
  Value(std::int32_t n, SourceTag tag = 0) : data_(Number(n)), tag_(tag) {}
  Value(std::uint32_t n, SourceTag tag = 0) : data_(Number(n)), tag_(tag) {}
  Value(std::int64_t n, SourceTag tag = 0) : data_(Number(n)), tag_(tag) {}
  Value(std::uint64_t n, SourceTag tag = 0) : data_(Number(n)), tag_(tag) {}
  Value(float n, SourceTag tag = 0) : data_(Number(n)), tag_(tag) {}
  Value(double n, SourceTag tag = 0) : data_(Number(n)), tag_(tag) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  SourceTag tag() const { return tag_; }

  template <class T>
  const T* get() const { return std::get_if<T>(&data_); }
  template <class T>
  T* get() { return std::get_if<T>(&data_); }

  // The entry under `key` when this is a table holding it.
  const Value* find(std::string_view key) const;

  // "string \"tcp\"", "integer 5", "float 5760.0", "table", ... for error texts.
  std::string describe() const;

  bool operator==(const Value&) const = default;

 private:
  Data data_;
  SourceTag tag_ = 0;
};

// Merges `incoming` over `base`: two tables combine key by key, recursively; any other pair
// is resolved by taking the incoming value whole (arrays are never joined).
void merge(Value& base, Value incoming);

// The nearest 32-bit float; beyond the float range the infinity of the sign, NaN stays NaN.
float narrow_to_float(double value);

}  // namespace vek::config
