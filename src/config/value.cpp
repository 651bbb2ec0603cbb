/*
 * Implements the value tree behind the merger: source tags, key lookup, descriptions for error
 * texts, the merging of two layers and the narrowing to 32-bit floats. Tags handed out by Sources
 * travel in the nodes through a merge, so a node in the result still points to the layer it came
 * from.
 */
#include "config/value.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vek::config {

// Kind names the alternatives of Value::Data in order.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::Number), Value::Data>, Number>);
// kind() casts the variant's index straight to Kind, so the two lists must stay in step: Number is
// at position 3, DateTime at 7.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::DateTime), Value::Data>, DateTime>);

std::string Source::describe() const {
  if (kind == Kind::File) return "file " + util::utf8_lossy(path.string());
  return "the drone-model preset";
}

SourceTag Sources::add(Source source) {
  sources_.push_back(std::move(source));
  return sources_.size();
}

// Tag 0 and tags beyond the last one added give null. The pointer goes into the vector, so a later
// add can invalidate it.
const Source* Sources::find(SourceTag tag) const {
  if (tag == 0 || tag > sources_.size()) return nullptr;
  return &sources_[tag - 1];
}

const Value* Value::find(std::string_view key) const {
  const Table* table = get<Table>();
  if (table == nullptr) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : &it->second;
}

namespace {

std::string quote_text(std::string_view text, char quote) {
  std::string out(1, quote);
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative and taken for control
  // characters; they pass unchanged, while a newline becomes \x0a.
  for (unsigned char c : text) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// A float printed so that it reads as one: 5760.0, not 5760.
template <class F>
std::string float_text(F value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // 'n': inf and nan
  return text;
}

std::string describe_number(const Number& number) {
  return std::visit(
      [](auto n) -> std::string {
        using T = decltype(n);
        if constexpr (std::is_floating_point_v<T>) {
          return "float " + float_text(n);
        } else if constexpr (std::is_unsigned_v<T>) {
          return fmt::format("unsigned integer {}", n);
        } else {
          return fmt::format("integer {}", n);
        }
      },
      number);
}

}  // namespace

std::string Value::describe() const {
  switch (kind()) {
    case Kind::String: return "string " + quote_text(*get<std::string>(), '"');
    case Kind::Char: return "character " + quote_text(util::encode_utf8(*get<char32_t>()), '\'');
    case Kind::Bool: return *get<bool>() ? "boolean true" : "boolean false";
    case Kind::Number: return describe_number(*get<Number>());
    case Kind::Empty: return "empty value";
    case Kind::Table: return "table";
    case Kind::Array: return "array";
    case Kind::DateTime: return get<DateTime>()->label + " " + get<DateTime>()->text;
  }
  return "value";
}

void merge(Value& base, Value incoming) {
  Table* into = base.get<Table>();
  Table* from = incoming.get<Table>();
  if (into == nullptr || from == nullptr) {
    // The incoming tag comes along with the value, and an incoming Empty replaces the base value
    // too.
    base = std::move(incoming);
    return;
  }
  // The joined table keeps the tag of the table that was there first; every entry keeps its own.
  for (auto& [key, value] : *from) {
    auto it = into->find(key);
    if (it == into->end()) {
      // The value can be moved out because merge owns the incoming tree; the key is const inside
      // the map and is copied.
      into->emplace(key, std::move(value));
    } else {
      merge(it->second, std::move(value));
    }
  }
}

float narrow_to_float(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on rounding gives infinity.
  const double kOverflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  const float sign = std::signbit(value) ? -1.0f : 1.0f;
  // NaN must be handled first: it fails both comparisons below and would come out as infinity.
  if (std::isnan(value)) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  const double magnitude = std::fabs(value);
  if (magnitude <= kMax) return static_cast<float>(value);
  // Casting a double beyond the float range is undefined, so this rounding is done by hand. The
  // largest float is 2^128 - 2^104, and values less than 2^103 above it go back to it.
  if (magnitude < kOverflow) return sign * std::numeric_limits<float>::max();
  return sign * std::numeric_limits<float>::infinity();
}

}  // namespace vek::config
