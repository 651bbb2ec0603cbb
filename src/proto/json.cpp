/*
 * Writes a message as compact JSON by walking its descriptor through reflection. A message hands
 * each field to write_field(), which picks the map, list, sub-message or scalar form and comes
 * back to write_message() for nested messages. All of them append to one caller-owned string and
 * never clear it. A single field enters at write_field(), so its text is the same alone as within
 * its message.
 */
#include "proto/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "proto/fields.hpp"

namespace vek::proto {
namespace {

using namespace detail;

template <class Int>
void write_integer(Int value, std::string& out) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room. No terminator is written; the end comes from `result.ptr`.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Integers of 64 bits are written as bare numbers and enums by number, unlike protobuf's own JSON
// mapping, which uses strings for both.
void write_scalar(const FieldReader& value, std::string& out) {
  switch (value.field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return write_integer(value.int32(), out);
    case FieldDescriptor::CPPTYPE_INT64:
      return write_integer(value.int64(), out);
    case FieldDescriptor::CPPTYPE_UINT32:
      return write_integer(value.uint32(), out);
    case FieldDescriptor::CPPTYPE_UINT64:
      return write_integer(value.uint64(), out);
    case FieldDescriptor::CPPTYPE_ENUM:
      return write_integer(value.enumeration(), out);
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Widened exactly: a single-precision 0.1 shows as 0.10000000149011612.
      return write_json_number(static_cast<double>(value.float32()), out);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return write_json_number(value.float64(), out);
    case FieldDescriptor::CPPTYPE_BOOL:
      out += value.boolean() ? "true" : "false";
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& text = value.string(scratch);
      // Text and bytes share one C++ type; only the declared type tells them apart.
      if (value.field.type() == FieldDescriptor::TYPE_STRING) return write_json_string(text, out);
      out += '[';
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0) out += ',';
        // Goes through unsigned char first, so that 0xFF gives 255 where plain char is signed.
        write_integer(static_cast<unsigned>(static_cast<unsigned char>(text[i])), out);
      }
      out += ']';
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
}

void write_field(const Message& message, const FieldDescriptor& field, std::string& out);

void write_message(const Message& message, std::string& out) {
  const Descriptor& descriptor = *message.GetDescriptor();
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<std::size_t>(descriptor.field_count()));
  for (int i = 0; i < descriptor.field_count(); ++i) fields.push_back(descriptor.field(i));
  // Sorts by name because the descriptor lists fields in the order they were declared.
  std::sort(fields.begin(), fields.end(),
            [](const auto* a, const auto* b) { return a->name() < b->name(); });
  out += '{';
  bool first = true;
  for (const FieldDescriptor* field : fields) {
    if (!first) out += ',';
    first = false;
    write_json_string(field->name(), out);
    out += ':';
    write_field(message, *field, out);
  }
  out += '}';
}

// A map as an object keyed by the key's text, the value written by its own type.
void write_map(const Message& message, const FieldDescriptor& field, std::string& out) {
  out += '{';
  bool first = true;
  // Entries come in the order of their typed keys, so integer key 2 stands before 10, although
  // "10" sorts first as text.
  for (const Message* entry : map_entries(message, field)) {
    if (!first) out += ',';
    first = false;
    const Descriptor& type = *entry->GetDescriptor();
    FieldReader key{*entry, *type.map_key()};
    if (type.map_key()->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      write_scalar(key, out);
    } else {
      // JSON keys must be strings: the integer key 7 is written as text first and then quoted to
      // "7". A string key is already quoted by write_scalar().
      std::string text;
      write_scalar(key, text);
      write_json_string(text, out);
    }
    out += ':';
    write_field(*entry, *type.map_value(), out);
  }
  out += '}';
}

void write_field(const Message& message, const FieldDescriptor& field, std::string& out) {
  const Reflection& reflection = *message.GetReflection();
  // Must come first: a map field is also a repeated message field and would otherwise be written
  // as an array of key and value objects.
  if (field.is_map()) return write_map(message, field, out);
  bool is_message = field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
  if (field.is_repeated()) {
    out += '[';
    int n = reflection.FieldSize(message, &field);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      if (is_message) {
        write_message(reflection.GetRepeatedMessage(message, &field, i), out);
      } else {
        write_scalar(FieldReader{message, field, i}, out);
      }
    }
    out += ']';
    return;
  }
  if (is_message) {
    // Reading an absent sub-message gives its default instance, so without this test it would look
    // like one that is present but empty.
    if (reflection.HasField(message, &field)) {
      write_message(reflection.GetMessage(message, &field), out);
    } else {
      out += "null";
    }
    return;
  }
  // There is no presence test here: an unset scalar is written with its default value.
  write_scalar(FieldReader{message, field}, out);
}

}  // namespace

std::string to_json(const Message& message) {
  std::string out;
  write_json(message, out);
  return out;
}

void write_json(const Message& message, std::string& out) { write_message(message, out); }

std::string field_to_json(const Message& message, const FieldDescriptor& field) {
  std::string out;
  write_field(message, field, out);
  return out;
}

void write_json_number(double value, std::string& out, ExponentSign sign) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    // -0.0 compares equal to 0.0, so the sign has to be read from its bit.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back as the value, then laid out: plain decimal for
  // magnitudes from 1e-5 up to below 1e16, an exponent beyond.
  char buf[40];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  // Collects the digits without the point: 12.34 arrives as 1.234e+01 and gives "1234" with
  // exponent 1.
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a minus but not a plus.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  auto length = static_cast<int>(digits.size());
  int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - length;    // value = digits * 10^k
  // Whole numbers: 100 has the digit "1", kk = 3 and k = 2, so two zeros and ".0" follow. For 1e16
  // kk is 17, which sends it to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls within the digits: 12.34 has kk = 2, which splits "1234" after "12".
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Below 1, -kk zeros come before the digits: 1.5e-5 has kk = -4 and gives 0.000015. At 1e-6 kk
    // is -5, which is out of this range.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit before the point, and no point at all for a single digit: 1.25e17 gives 1.25e+17,
    // 5e-324 stays as it is.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    // A negative exponent brings its own minus from write_integer().
    if (kk - 1 >= 0 && sign == ExponentSign::always) out += '+';
    write_integer(kk - 1, out);
  }
}

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace vek::proto
