/*
 * Turns one JSON body into a protobuf message, with the message's descriptor deciding how each
 * value is read. RecordReader::read starts read_record at depth 0, which picks the object or the
 * array form; both hand their values to read_field, and that goes on to a scalar, a list or back
 * into read_record. All of them share one scanner and one path stack: a step pushes its segment
 * before reading and pops it only on success. The first fault is passed up unchanged, so the path
 * still standing at that moment names the place in the refusal, and a reader serves one body only.
 */
#include "gateway/json/request_reader.hpp"

#include <google/protobuf/message.h>

#include <cassert>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "gateway/json/scanner.hpp"
#include "proto/fields.hpp"
#include "proto/wire.hpp"
#include "rpc/status.hpp"

namespace vek::gateway::json {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using proto::detail::FieldWriter;

using Step = util::Result<void, Fault>;

// Records nest only as deep as their schema; this bounds a schema that nests itself.
constexpr int kDepthLimit = 128;

// One step of the read path: a member's key, an element's index, or a key not yet known.
struct Unknown {};
using Segment = std::variant<std::string, std::size_t, Unknown>;

// The path as a refusal names it; none when it is empty or made of unknown segments only. An
// empty key is a segment like any other: {"":tru} is refused at ": expected ident".
std::optional<std::string> path_text(const std::vector<Segment>& path) {
  std::string out;
  bool known = false;
  bool first = true;
  for (const Segment& segment : path) {
    // An index is attached without a dot and a key or `?` with one, except at the start: the
    // segments motor_values and 1 give `motor_values[1]`, and config followed by an unknown key
    // gives `config.?`.
    if (const auto* index = std::get_if<std::size_t>(&segment)) {
      out += '[' + std::to_string(*index) + ']';
      known = true;
      first = false;
      continue;
    }
    if (!first) out += '.';
    first = false;
    if (const auto* key = std::get_if<std::string>(&segment)) {
      out += *key;
      known = true;
    } else {
      out += '?';
    }
  }
  // A path of one unknown segment has built the text `?` by now; it is dropped here, so such a
  // refusal goes straight to its message.
  if (!known) return std::nullopt;
  return out;
}

// How a field's values are read, and its name in a refusal.
struct Kind {
  FieldDescriptor::CppType type;
  std::string_view name;
};

// Enums share the name of int32 because both take a signed 32-bit number, but they keep their own
// type so that read_scalar can pick the right setter. The empty name of the message case reaches
// no refusal: read_field and read_list send messages to read_record before a kind is asked for.
Kind kind_of(const FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM: return {field.cpp_type(), "i32"};
    case FieldDescriptor::CPPTYPE_UINT32: return {field.cpp_type(), "u32"};
    case FieldDescriptor::CPPTYPE_INT64: return {field.cpp_type(), "i64"};
    case FieldDescriptor::CPPTYPE_UINT64: return {field.cpp_type(), "u64"};
    case FieldDescriptor::CPPTYPE_FLOAT: return {field.cpp_type(), "f32"};
    case FieldDescriptor::CPPTYPE_DOUBLE: return {field.cpp_type(), "f64"};
    case FieldDescriptor::CPPTYPE_BOOL: return {field.cpp_type(), "a boolean"};
    case FieldDescriptor::CPPTYPE_STRING: return {field.cpp_type(), "a string"};
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
  return {FieldDescriptor::CPPTYPE_MESSAGE, ""};
}

class RecordReader {
 public:
  // Both members only view the body, so the caller's bytes must stay alive until read returns.
  explicit RecordReader(std::string_view body) : body_(body), scan_(body) {}

  util::Result<void, Refusal> read(Message& record) {
    Step step = read_record(record, 0);
    if (step) {
      // Only white space may follow the record.
      if (scan_.skip_space() != Scanner::kEnd) {
        step = scan_.fault_at_next(FaultKind::syntax, "trailing characters");
      }
    }
    if (step) return {};
    return refusal(step.error());
  }

 private:
  Refusal refusal(const Fault& fault) const {
    bool syntax = fault.kind == FaultKind::syntax;
    // A fault carries only a count into the body; the line and column are worked out here, once,
    // for the one fault that ends the read.
    Position at = position_of(body_, fault.counted);
    Refusal out{syntax ? 400 : 422, "", path_text(path_), fault.message, at.line, at.column};
    out.text = syntax ? "Failed to parse the request body as JSON: "
                      : "Failed to deserialize the JSON body into the target type: ";
    if (out.path) out.text += *out.path + ": ";
    out.text += out.message + " at line " + std::to_string(at.line) + " column " +
                std::to_string(at.column);
    return out;
  }

  Fault syntax_at_next(std::string message) const {
    return scan_.fault_at_next(FaultKind::syntax, std::move(message));
  }

  // A value of another JSON type than `expected`, at its first byte: a scalar is read whole
  // and named, an array or object is named unread.
  Fault invalid_type(std::string_view expected) {
    std::string unexpected;
    switch (int c = scan_.peek()) {
      case 'n':
      case 't':
      case 'f': {
        scan_.take();
        std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
        // A broken literal, string or number takes precedence over the type mismatch: `nix` in
        // place of a record is a 400 "expected ident", not a 422 about null.
        if (auto r = scan_.read_literal_rest(rest); !r) return std::move(r.error());
        unexpected = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
        break;
      }
      case '"': {
        std::string text;
        if (auto r = scan_.read_string(text); !r) return std::move(r.error());
        unexpected = "string " + rpc::debug_quote(text);
        break;
      }
      case '[': unexpected = "sequence"; break;
      case '{': unexpected = "map"; break;
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto number = scan_.read_number();
          if (!number) return std::move(number.error());
          unexpected = describe(*number);
          break;
        }
        return syntax_at_next("expected value");
      }
    }
    // The position is that of the last byte taken. A scalar has been read by now, so that is its
    // last byte; an opening bracket has not, so `{"id":[1]}` is refused at column 6, the colon.
    return scan_.fault_at_last(FaultKind::data,
                               "invalid type: " + unexpected + ", expected " + std::string(expected));
  }

  Fault invalid_value(const Number& number, std::string_view expected) const {
    return scan_.fault_at_last(FaultKind::data,
                               "invalid value: " + describe(number) + ", expected " +
                                   std::string(expected));
  }

  // The record at the next value: an object, an array, or a refusal naming "struct X".
  Step read_record(Message& record, int depth) {
    int c = scan_.skip_space();
    if (c == Scanner::kEnd) return syntax_at_next("EOF while parsing a value");
    if (c != '{' && c != '[') return invalid_type("struct " + proto::type_name(*record.GetDescriptor()));
    // Depth grows by one for each nested record, so testing for equality is enough: records at
    // depths 0 to 127 open, and the one at 128 is refused before its bracket is taken. Values
    // under unknown keys do not count here, since they never come through this function.
    if (depth == kDepthLimit) return syntax_at_next("recursion limit exceeded");
    scan_.take();
    return c == '{' ? read_object(record, depth) : read_array(record, depth);
  }

  Step read_object(Message& record, int depth) {
    const Descriptor& descriptor = *record.GetDescriptor();
    // One flag for each declared field, by its position in the message and not by its field
    // number. A null value sets the flag too, so `{"color":null,"color":{}}` is a duplicate.
    std::vector<bool> given(static_cast<std::size_t>(descriptor.field_count()), false);
    std::string key;
    for (bool first = true;; first = false) {
      // Until the next key has been read, a fault belongs to a member without a name. The
      // placeholder is popped right after the key, before the duplicate check, so a repeated hue
      // inside color is reported at `color`.
      path_.emplace_back(Unknown{});
      int c = scan_.skip_space();
      if (c == '}') {
        scan_.take();
        path_.pop_back();
        return {};
      }
      if (c == Scanner::kEnd) return syntax_at_next("EOF while parsing an object");
      if (!first) {
        if (c != ',') return syntax_at_next("expected `,` or `}`");
        scan_.take();
        c = scan_.skip_space();
      }
      // Reached with a closing brace only after a comma, because an empty or properly ended object
      // has returned above. The same split explains the two messages for the end of input:
      // `{"id":1` ends inside an object, `{"id":1,` where a value is due.
      if (c == '}') return syntax_at_next("trailing comma");
      if (c == Scanner::kEnd) return syntax_at_next("EOF while parsing a value");
      if (c != '"') return syntax_at_next("key must be a string");
      if (auto r = scan_.read_string(key); !r) return r;
      path_.pop_back();

      // Keys match the schema names exactly; the camel-case JSON names are unknown keys.
      const FieldDescriptor* field = descriptor.FindFieldByName(key);
      if (field != nullptr) {
        auto index = static_cast<std::size_t>(field->index());
        // Checked before the colon and the value are looked at, so `{"id":1,"id"` is a 422 for the
        // duplicate although the JSON is also cut short.
        if (given[index]) return scan_.fault_at_last(FaultKind::data, "duplicate field `" + key + "`");
        given[index] = true;
      }
      path_.emplace_back(key);
      c = scan_.skip_space();
      if (c == Scanner::kEnd) return syntax_at_next("EOF while parsing an object");
      if (c != ':') return syntax_at_next("expected `:`");
      scan_.take();
      // The scanner steps over an unknown member by itself and adds nothing to the path, so a
      // fault at any depth inside it is reported at the unknown key.
      Step value = field != nullptr ? read_field(record, *field, depth) : scan_.skip_value();
      if (!value) return value;
      path_.pop_back();
    }
  }

  // Looks for the next element of an array whose opening bracket has been taken: true at its
  // first byte, false at the closing bracket (not taken).
  util::Result<bool, Fault> next_element(bool first) {
    int c = scan_.skip_space();
    if (c == ']') return false;
    if (c == Scanner::kEnd) return syntax_at_next("EOF while parsing a list");
    // For the first element a comma is not judged here but passed on as the start of a value, and
    // the element's own reader refuses it: `[,]` in a list of numbers gives "expected value" at
    // `[0]`.
    if (!first) {
      if (c != ',') return syntax_at_next("expected `,` or `]`");
      scan_.take();
      c = scan_.skip_space();
    }
    if (c == ']') return syntax_at_next("trailing comma");
    if (c == Scanner::kEnd) return syntax_at_next("EOF while parsing a value");
    return true;
  }

  // The array form: element i is the value of the i-th declared field; an element past the
  // last field is text the record cannot take.
  Step read_array(Message& record, int depth) {
    const Descriptor& descriptor = *record.GetDescriptor();
    // The index is pushed before the element is looked for, so `[1,` is refused at `[1]`. A record
    // without fields skips the loop, and the code below it decides alone.
    for (int i = 0; i < descriptor.field_count(); ++i) {
      path_.emplace_back(static_cast<std::size_t>(i));
      auto more = next_element(i == 0);
      if (!more) return std::move(more.error());
      if (!*more) {
        path_.pop_back();
        break;
      }
      if (auto r = read_field(record, *descriptor.field(i), depth); !r) return r;
      path_.pop_back();
    }
    // Arrives here either at an early closing bracket, which next_element left in place, or with
    // all fields read. The path is back at the record, so surplus elements are refused without an
    // index.
    int c = scan_.skip_space();
    if (c == ']') {
      scan_.take();
      return {};
    }
    if (c == Scanner::kEnd) return syntax_at_next("EOF while parsing a list");
    if (c == ',') {
      // Taking the comma moves the position on to what follows: `[1,2,3]` for two fields is
      // refused at column 6, the 3, and `[1,2,]` at the bracket as a trailing comma.
      scan_.take();
      if (scan_.skip_space() == ']') return syntax_at_next("trailing comma");
    }
    return syntax_at_next("trailing characters");
  }

  Step read_field(Message& record, const FieldDescriptor& field, int depth) {
    if (field.is_repeated()) return read_list(record, field, depth);
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // null leaves the nested record absent.
      if (scan_.skip_space() == 'n') {
        scan_.take();
        return scan_.read_literal_rest("ull");
      }
      return read_record(*record.GetReflection()->MutableMessage(&record, &field), depth + 1);
    }
    return read_scalar(FieldWriter{record, field});
  }

  Step read_list(Message& record, const FieldDescriptor& field, int depth) {
    int c = scan_.skip_space();
    if (c == Scanner::kEnd) return syntax_at_next("EOF while parsing a value");
    if (c != '[') return invalid_type("a sequence");
    if (depth == kDepthLimit) return syntax_at_next("recursion limit exceeded");
    scan_.take();
    const bool records = field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    for (std::size_t i = 0;; ++i) {
      path_.emplace_back(i);
      auto more = next_element(i == 0);
      if (!more) return std::move(more.error());
      if (!*more) break;
      // Elements bypass read_field, so null is no record here and is refused as an invalid type.
      // AddMessage appends before reading, so a fault leaves the partly filled element in the
      // list.
      Step element = records ? read_record(*record.GetReflection()->AddMessage(&record, &field),
                                           depth + 1)
                             : read_scalar(FieldWriter{record, field});
      if (!element) return element;
      path_.pop_back();
    }
    // Drops the index of the element that turned out not to exist; the loop leaves by its break
    // before its own pop.
    path_.pop_back();
    scan_.take();  // the closing bracket
    return {};
  }

  // One value of a scalar field (set, or appended to a list).
  Step read_scalar(const FieldWriter& out) {
    Kind kind = kind_of(out.field);
    int c = scan_.skip_space();
    if (c == Scanner::kEnd) return syntax_at_next("EOF while parsing a value");
    switch (kind.type) {
      case FieldDescriptor::CPPTYPE_STRING: {
        if (c != '"') return invalid_type(kind.name);
        std::string text;
        if (auto r = scan_.read_string(text); !r) return r;
        out.string(std::move(text));
        return {};
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (c != 't' && c != 'f') return invalid_type(kind.name);
        scan_.take();
        if (auto r = scan_.read_literal_rest(c == 't' ? "rue" : "alse"); !r) return r;
        out.boolean(c == 't');
        return {};
      default:
        break;
    }
    if (c != '-' && (c < '0' || c > '9')) return invalid_type(kind.name);
    // The whole number is read before the field's kind is considered, so `1e400` is a 400 "number
    // out of range" even for an integer field.
    auto read = scan_.read_number();
    if (!read) return std::move(read.error());
    const Number& number = *read;
    using K = Number::Kind;

    // Floating-point fields take any number, rounded to the field's precision.
    if (kind.type == FieldDescriptor::CPPTYPE_FLOAT || kind.type == FieldDescriptor::CPPTYPE_DOUBLE) {
      bool single = kind.type == FieldDescriptor::CPPTYPE_FLOAT;
      switch (number.kind) {
        case K::unsigned_integer:
          // An integer goes straight from 64 bits to the field's type and is rounded once:
          // 16777217 in an f32 field becomes 16777216.
          single ? out.float32(static_cast<float>(number.u)) : out.float64(static_cast<double>(number.u));
          break;
        case K::negative_integer:
          single ? out.float32(static_cast<float>(number.i)) : out.float64(static_cast<double>(number.i));
          break;
        case K::floating:
          // Past the single-precision range the value is an infinity of its sign.
          single ? out.float32(static_cast<float>(number.f)) : out.float64(number.f);
          break;
      }
      return {};
    }

    // Integer fields take integers written without fraction or exponent, within their range.
    if (number.kind == K::floating) return invalid_type_of(number, kind.name);
    std::int64_t low = 0;
    std::uint64_t high = 0;
    switch (kind.type) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_ENUM:
        low = std::numeric_limits<std::int32_t>::min();
        high = std::numeric_limits<std::int32_t>::max();
        break;
      case FieldDescriptor::CPPTYPE_UINT32: high = std::numeric_limits<std::uint32_t>::max(); break;
      case FieldDescriptor::CPPTYPE_INT64:
        low = std::numeric_limits<std::int64_t>::min();
        high = std::numeric_limits<std::int64_t>::max();
        break;
      default: high = std::numeric_limits<std::uint64_t>::max(); break;
    }
    // One bound is enough on each side, since a non-negative number cannot be below low nor a
    // negative one above high. For u32, 4294967296 fails against 4294967295 and -1 fails against
    // 0. Each comparison also stays within one signedness.
    bool fits = number.kind == K::unsigned_integer ? number.u <= high : number.i >= low;
    if (!fits) return invalid_value(number, kind.name);
    switch (kind.type) {
      case FieldDescriptor::CPPTYPE_INT32: out.int32(static_cast<std::int32_t>(signed_value(number))); break;
      case FieldDescriptor::CPPTYPE_ENUM: out.enumeration(static_cast<int>(signed_value(number))); break;
      // Reading number.u is right here because a low of 0 has already turned away negative
      // numbers.
      case FieldDescriptor::CPPTYPE_UINT32: out.uint32(static_cast<std::uint32_t>(number.u)); break;
      case FieldDescriptor::CPPTYPE_INT64: out.int64(signed_value(number)); break;
      default: out.uint64(number.u); break;
    }
    return {};
  }

  // Meant for numbers that passed the range check: high is then at most the int64 maximum, so the
  // cast keeps the value.
  static std::int64_t signed_value(const Number& number) {
    return number.kind == Number::Kind::unsigned_integer ? static_cast<std::int64_t>(number.u)
                                                         : number.i;
  }

  // Serves a number that has already been taken; invalid_type would look at the byte after it.
  Fault invalid_type_of(const Number& number, std::string_view expected) const {
    return scan_.fault_at_last(FaultKind::data, "invalid type: " + describe(number) +
                                                    ", expected " + std::string(expected));
  }

  std::string_view body_;
  Scanner scan_;
  // The read path to the value being read; left as it stands when a fault is found.
  std::vector<Segment> path_;
};

}  // namespace

util::Result<void, Refusal> read_request(std::string_view body, Message& record) {
  // Reading sets only the fields the body gives and appends to lists, so values left from earlier
  // use would otherwise survive.
  record.Clear();
  return RecordReader(body).read(record);
}

util::Result<std::unique_ptr<Message>, Refusal> read_request(std::string_view body,
                                                             const Descriptor& record) {
  // The factory returns null for a type that is not compiled into the program. The assert states
  // that as the caller's duty and is gone in builds with NDEBUG.
  const Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&record);
  assert(prototype != nullptr && "a generated message type");
  std::unique_ptr<Message> message(prototype->New());
  // On a refusal the partly filled message is destroyed with its owner and the caller gets the
  // refusal alone.
  if (auto read = read_request(body, *message); !read) return std::move(read.error());
  return message;
}

}  // namespace vek::gateway::json
