/*
 * Turns protobuf messages into wire bytes and back by walking their descriptors through
 * reflection, and derives the type names used in failure texts. Decoding goes down from decode()
 * through a Decoder whose position moves along the caller's bytes: a key picks the field, which is
 * then merged or skipped. A false return ends the walk, and the levels being left add their names
 * to the failure text. Encoding walks the message twice with the same code and two sinks, first to
 * measure blocks and then to write them, so both walks must visit the same blocks in the same
 * order.
 */
#include "proto/wire.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "proto/fields.hpp"
#include "util/utf8.hpp"

namespace vek::proto {
namespace {

using namespace detail;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The low three bits of a key. The values also index kWireTypeNames, so the two must stay in step.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

constexpr std::array<const char*, 6> kWireTypeNames{
    "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};

// Hostile input is the only thing that nests this deep; the budget keeps our stack bounded.
constexpr int kRecursionBudget = 100;

// The wire type of one value standing alone, packed lists aside. Bool, enum and the integers
// without a fixed width take the default.
WireType value_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return kLengthDelimited;
    default:
      return kVarint;
  }
}

// Reads one message from a byte range, keeping the failure description and the context
// entries gathered on the way out of nested fields.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // The outermost message ends where the data ends. No read goes past end_, so unlike merge_nested
  // this needs no check that it stopped exactly at the limit.
  bool decode(Message& out) { return merge_fields(out, end_, kRecursionBudget); }

  std::string failure() const {
    return "failed to decode Protobuf message: " + context_ + description_;
  }

 private:
  // Returns false so that a caller can report and leave in one statement. Callers pass the false
  // straight up, so the text of the first failure is the one kept.
  bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Collects seven bits a byte, lowest first: F0 01 gives 0x70 + (1 << 7) = 240. Running out of
  // data and going past ten bytes give the same failure, and the position moves only on success.
  bool read_varint(std::uint64_t& value) {
    value = 0;
    std::size_t n = std::min<std::size_t>(10, remaining());
    for (std::size_t i = 0; i < n; ++i) {
      auto byte = static_cast<unsigned char>(p_[i]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        // Nine bytes fill bits 0 to 62, so the tenth has room for bit 63 alone; a byte above 1
        // would not fit in 64 bits.
        if (i == 9 && byte > 1) break;
        p_ += i + 1;
        return true;
      }
    }
    return fail("invalid varint");
  }

  // Splits a key into field number and wire type: 0x12 is 18, so type 2 and number 18 >> 3 = 2.
  // The order of the checks decides which text a key with several faults gets: 07 also has number
  // 0, but reports wire type 7.
  bool read_key(std::uint32_t& number, WireType& wire) {
    std::uint64_t key;
    if (!read_varint(key)) return false;
    if (key > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", key));
    auto type = static_cast<int>(key & 7);
    if (type > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", type));
    number = static_cast<std::uint32_t>(key) >> 3;
    if (number == 0) return fail("invalid tag value: 0");
    wire = static_cast<WireType>(type);
    return true;
  }

  // A length prefix; the record must lie within the data.
  bool read_record(const char*& limit) {
    std::uint64_t length;
    if (!read_varint(length)) return false;
    if (length > remaining()) return fail("buffer underflow");
    limit = p_ + length;
    return true;
  }

  bool advance(std::uint64_t n) {
    if (n > remaining()) return fail("buffer underflow");
    p_ += n;
    return true;
  }

  // Assembles N little-endian bytes by shifting, so the result does not depend on the host's byte
  // order: 00 00 20 40 gives 0x40200000, the bits of 2.5f. N must be at most 8; with N = 4 the
  // upper half of value stays zero.
  template <std::size_t N>
  bool read_fixed(std::uint64_t& value) {
    if (remaining() < N) return fail("buffer underflow");
    value = 0;
    for (std::size_t i = 0; i < N; ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
    }
    p_ += N;
    return true;
  }

  bool wrong_wire_type(WireType actual, WireType expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[actual],
                            kWireTypeNames[expected]));
  }

  // Fields until `limit`. Reads are bounded by the whole data only, so a field may cross
  // `limit`; the caller of a nested record checks that it ended exactly there.
  bool merge_fields(Message& message, const char* limit, int budget) {
    const Descriptor& descriptor = *message.GetDescriptor();
    while (p_ < limit) {
      std::uint32_t number;
      WireType wire;
      if (!read_key(number, wire)) return false;
      const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(number));
      if (field == nullptr || field->type() == FieldDescriptor::TYPE_GROUP) {
        // Returns without adding context, so a fault in a skipped field, like one in a key, names
        // only the enclosing fields.
        if (!skip(wire, number, budget)) return false;
        continue;
      }
      if (!merge_field(message, *field, wire, budget)) {
        // A map entry is the map field's own business: its failures name only the map.
        if (!descriptor.options().map_entry()) {
          context_ += type_name(descriptor);
          context_ += '.';
          context_ += field->name();
          context_ += ": ";
        }
        return false;
      }
    }
    return true;
  }

  // A budget of 0 fails before the length is read. With 100 at the top, a hundred levels below the
  // outermost message are accepted and the next is refused.
  bool merge_nested(Message& message, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    const char* limit;
    if (!read_record(limit)) return false;
    if (!merge_fields(message, limit, budget - 1)) return false;
    // merge_fields stops at or past limit, so a difference means that the last field ran over: in
    // 12 01 08 05 the record holds only 08, and reading 05 ends one byte beyond it.
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // Picks the path by the field's kind: messages and map entries go to merge_nested, packed
  // records are looped over, and the rest is one value. The wire type must be settled here,
  // because read_value does not look at it.
  bool merge_field(Message& message, const FieldDescriptor& field, WireType wire, int budget) {
    const Reflection& reflection = *message.GetReflection();
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // A singular message becomes present before anything is read: later occurrences merge.
      Message* target = field.is_repeated() ? nullptr : reflection.MutableMessage(&message, &field);
      // Checked before AddMessage, so a repeated field gains no element from a wrong wire type.
      if (wire != kLengthDelimited) return wrong_wire_type(wire, kLengthDelimited);
      if (target == nullptr) target = reflection.AddMessage(&message, &field);
      return merge_nested(*target, budget);
    }
    WireType expected = value_wire_type(field);
    // Asks whether the field could be packed, not whether it is declared so; such lists are
    // accepted in both forms. A record of length 0 adds nothing.
    if (field.is_repeated() && field.is_packable() && wire == kLengthDelimited) {
      const char* limit;
      if (!read_record(limit)) return false;
      while (p_ < limit) {
        if (!read_value(message, field)) return false;
      }
      // A value may begin inside the record and end outside: 0A 01 E8 07 puts only half of 1000
      // into its one-byte record.
      if (p_ != limit) return fail("delimited length exceeded");
      return true;
    }
    if (wire != expected) return wrong_wire_type(wire, expected);
    return read_value(message, field);
  }

  // One value of a scalar, text or byte-string field: set (last wins) or appended.
  bool read_value(Message& message, const FieldDescriptor& field) {
    FieldWriter out{message, field};
    std::uint64_t v;
    switch (field.type()) {
      case FieldDescriptor::TYPE_INT32:
        if (!read_varint(v)) return false;
        // Only the low 32 bits count, so the five-byte FF FF FF FF 0F and the sign-extended
        // ten-byte form both give -1.
        out.int32(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        return true;
      case FieldDescriptor::TYPE_SINT32:
        if (!read_varint(v)) return false;
        out.int32(zigzag_decode32(static_cast<std::uint32_t>(v)));
        return true;
      case FieldDescriptor::TYPE_SFIXED32:
        if (!read_fixed<4>(v)) return false;
        out.int32(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        return true;
      case FieldDescriptor::TYPE_INT64:
        if (!read_varint(v)) return false;
        out.int64(static_cast<std::int64_t>(v));
        return true;
      case FieldDescriptor::TYPE_SINT64:
        if (!read_varint(v)) return false;
        out.int64(zigzag_decode64(v));
        return true;
      case FieldDescriptor::TYPE_SFIXED64:
        if (!read_fixed<8>(v)) return false;
        out.int64(static_cast<std::int64_t>(v));
        return true;
      case FieldDescriptor::TYPE_UINT32:
        if (!read_varint(v)) return false;
        out.uint32(static_cast<std::uint32_t>(v));
        return true;
      case FieldDescriptor::TYPE_FIXED32:
        if (!read_fixed<4>(v)) return false;
        out.uint32(static_cast<std::uint32_t>(v));
        return true;
      case FieldDescriptor::TYPE_UINT64:
        if (!read_varint(v)) return false;
        out.uint64(v);
        return true;
      case FieldDescriptor::TYPE_FIXED64:
        if (!read_fixed<8>(v)) return false;
        out.uint64(v);
        return true;
      case FieldDescriptor::TYPE_BOOL:
        if (!read_varint(v)) return false;
        out.boolean(v != 0);
        return true;
      case FieldDescriptor::TYPE_ENUM:
        if (!read_varint(v)) return false;
        out.enumeration(static_cast<int>(static_cast<std::uint32_t>(v)));
        return true;
      case FieldDescriptor::TYPE_FLOAT:
        if (!read_fixed<4>(v)) return false;
        out.float32(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
        return true;
      case FieldDescriptor::TYPE_DOUBLE:
        if (!read_fixed<8>(v)) return false;
        out.float64(std::bit_cast<double>(v));
        return true;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        const char* limit;
        if (!read_record(limit)) return false;
        std::string_view text(p_, static_cast<std::size_t>(limit - p_));
        p_ = limit;
        // A string field must hold UTF-8; a bytes field takes whatever the record contains.
        if (field.type() == FieldDescriptor::TYPE_STRING && !util::valid_utf8(text)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        out.string(std::string(text));
        return true;
      }
      case FieldDescriptor::TYPE_GROUP:
      case FieldDescriptor::TYPE_MESSAGE:
        break;
    }
    return fail("unsupported field type");
  }

  // Passes over an undeclared field. Groups nest, so each level takes from the budget.
  bool skip(WireType wire, std::uint32_t number, int budget) {
    // Tested before the wire type, so plain fields need a level as well: inside the hundredth
    // nested group a varint field fails, while the group's end key, read by the loop below, does
    // not.
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t v;
    switch (wire) {
      case kVarint:
        return read_varint(v);
      case kThirtyTwoBit:
        return advance(4);
      case kSixtyFourBit:
        return advance(8);
      case kLengthDelimited:
        return read_varint(v) && advance(v);
      case kStartGroup:
        for (;;) {
          std::uint32_t inner;
          WireType inner_wire;
          if (!read_key(inner, inner_wire)) return false;
          if (inner_wire == kEndGroup) {
            // A group must close with its own number: 0B 14 opens field 1 and closes field 2.
            if (inner != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wire, inner, budget - 1)) return false;
        }
      case kEndGroup:
        break;
    }
    return fail("unexpected end group tag");
  }

  // Maps 0, 1, 2, 3 to 0, -1, 1, -2. The right-hand term is 0 for an even v and all ones for an
  // odd one, so 3 gives 1 ^ 0xFFFFFFFF, which is -2.
  static std::int32_t zigzag_decode32(std::uint32_t v) {
    return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  static std::int64_t zigzag_decode64(std::uint64_t v) {
    return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }

  // The next unread byte. It never passes end_, though it may pass the limit of a nested record.
  const char* p_;
  const char* end_;
  std::string description_;
  std::string context_;
};

// Byte sinks for the two encoder passes: the first only counts, the second appends.
struct Counter {
  // Read at compile time by Encoder::delimited to choose between measuring and writing.
  static constexpr bool kCounting = true;
  std::size_t size = 0;
  void byte(unsigned char) { ++size; }
  void bytes(std::string_view b) { size += b.size(); }
};

struct Appender {
  static constexpr bool kCounting = false;
  std::string& out;
  void byte(unsigned char c) { out.push_back(static_cast<char>(c)); }
  void bytes(std::string_view b) { out.append(b); }
};

// Lowest seven bits first, with the top bit set on a byte that has a successor: 300 gives AC 02.
// Zero still takes one byte.
template <class Sink>
void put_varint(Sink& sink, std::uint64_t v) {
  while (v >= 0x80) {
    sink.byte(static_cast<unsigned char>(v | 0x80));
    v >>= 7;
  }
  sink.byte(static_cast<unsigned char>(v));
}

template <class Sink>
void put_fixed(Sink& sink, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) sink.byte(static_cast<unsigned char>(v >> (8 * i)));
}

template <class Sink>
void put_key(Sink& sink, const FieldDescriptor& field, WireType wire) {
  put_varint(sink, (static_cast<std::uint64_t>(field.number()) << 3) | wire);
}

// Writes a message in two passes: the first measures every length-prefixed block (nested
// messages, packed lists, map entries) in pre-order, the second writes and consumes the
// lengths in the same order, so nothing is buffered twice.
class Encoder {
 public:
  // The message must not change between the two walks, since the second relies on the lengths
  // measured by the first.
  void encode(const Message& message, std::string& out) {
    Counter counter;
    fields(message, counter);
    out.reserve(out.size() + counter.size);
    Appender appender{out};
    fields(message, appender);
  }

 private:
  // Writes key, length and body. The body must accept either sink, as the measuring pass hands it
  // a fresh Counter to get the block's own size. For a five-byte body in field 2, the outer
  // counter grows by 1 for the key, 1 for the length and 5 for the body.
  template <class Sink, class Body>
  void delimited(Sink& sink, const FieldDescriptor& field, Body body) {
    put_key(sink, field, kLengthDelimited);
    if constexpr (Sink::kCounting) {
      // The slot is taken before the body runs, because blocks inside it push their own lengths;
      // this gives the outer-first order in which the second pass asks for them. An index is kept
      // rather than a reference, since push_back may move the storage.
      std::size_t slot = lengths_.size();
      lengths_.push_back(0);
      Counter inner;
      body(inner);
      lengths_[slot] = inner.size;
      put_varint(sink, inner.size);
      sink.size += inner.size;
    } else {
      put_varint(sink, lengths_[next_++]);
      body(sink);
    }
  }

  template <class Sink>
  void fields(const Message& message, Sink& sink) {
    for_each_field_by_number(*message.GetDescriptor(), [&](const FieldDescriptor& field) {
      this->field(message, field, sink);
    });
  }

  template <class Sink>
  void field(const Message& message, const FieldDescriptor& field, Sink& sink) {
    const Reflection& reflection = *message.GetReflection();
    if (field.type() == FieldDescriptor::TYPE_GROUP) return;
    if (field.is_map()) {
      // The entries must come in the same order in both passes, as lengths are matched to blocks
      // by position alone.
      for (const Message* entry : map_entries(message, field)) {
        delimited(sink, field, [&](auto& inner) { fields(*entry, inner); });
      }
      return;
    }
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field.is_repeated()) {
        int n = reflection.FieldSize(message, &field);
        for (int i = 0; i < n; ++i) {
          const Message& element = reflection.GetRepeatedMessage(message, &field, i);
          delimited(sink, field, [&](auto& inner) { fields(element, inner); });
        }
      } else if (reflection.HasField(message, &field)) {
        const Message& sub = reflection.GetMessage(message, &field);
        delimited(sink, field, [&](auto& inner) { fields(sub, inner); });
      }
      return;
    }
    if (!field.is_repeated()) {
      FieldReader value{message, field, -1};
      // A field with presence is written whenever it is set, even to zero; one without is written
      // only when it is not zero.
      bool written = field.has_presence() ? reflection.HasField(message, &field)
                                          : !value.is_zero();
      if (!written) return;
      put_key(sink, field, value_wire_type(field));
      put_value(sink, value);
      return;
    }
    int n = reflection.FieldSize(message, &field);
    // Without this, an empty packable list would be written as a key and length 0.
    if (n == 0) return;
    // Packable lists are packed whatever the schema's packed option says.
    if (field.is_packable()) {
      delimited(sink, field, [&](auto& inner) {
        for (int i = 0; i < n; ++i) put_value(inner, FieldReader{message, field, i});
      });
      return;
    }
    // Strings and byte strings are what remains: each element gets its own key, empty ones
    // included.
    for (int i = 0; i < n; ++i) {
      put_key(sink, field, kLengthDelimited);
      put_value(sink, FieldReader{message, field, i});
    }
  }

  template <class Sink>
  void put_value(Sink& sink, const FieldReader& value) {
    switch (value.field.type()) {
      case FieldDescriptor::TYPE_INT32:
        // Negative values are sign-extended to ten bytes.
        put_varint(sink, static_cast<std::uint64_t>(static_cast<std::int64_t>(value.int32())));
        break;
      case FieldDescriptor::TYPE_SINT32: {
        auto v = value.int32();
        // The shift by 31 gives all ones for a negative v: -2 becomes 0xFFFFFFFC ^ 0xFFFFFFFF = 3.
        // The arithmetic stays in 32 bits, so at most five bytes result.
        put_varint(sink, (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
        break;
      }
      case FieldDescriptor::TYPE_SFIXED32:
        put_fixed(sink, static_cast<std::uint32_t>(value.int32()), 4);
        break;
      case FieldDescriptor::TYPE_INT64:
        put_varint(sink, static_cast<std::uint64_t>(value.int64()));
        break;
      case FieldDescriptor::TYPE_SINT64: {
        auto v = value.int64();
        put_varint(sink, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
        break;
      }
      case FieldDescriptor::TYPE_SFIXED64:
        put_fixed(sink, static_cast<std::uint64_t>(value.int64()), 8);
        break;
      case FieldDescriptor::TYPE_UINT32:
        put_varint(sink, value.uint32());
        break;
      case FieldDescriptor::TYPE_FIXED32:
        put_fixed(sink, value.uint32(), 4);
        break;
      case FieldDescriptor::TYPE_UINT64:
        put_varint(sink, value.uint64());
        break;
      case FieldDescriptor::TYPE_FIXED64:
        put_fixed(sink, value.uint64(), 8);
        break;
      case FieldDescriptor::TYPE_BOOL:
        sink.byte(value.boolean() ? 1 : 0);
        break;
      case FieldDescriptor::TYPE_ENUM:
        put_varint(sink, static_cast<std::uint64_t>(static_cast<std::int64_t>(value.enumeration())));
        break;
      case FieldDescriptor::TYPE_FLOAT:
        put_fixed(sink, std::bit_cast<std::uint32_t>(value.float32()), 4);
        break;
      case FieldDescriptor::TYPE_DOUBLE:
        put_fixed(sink, std::bit_cast<std::uint64_t>(value.float64()), 8);
        break;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        // Must live until the bytes are written, as text may refer to it.
        std::string scratch;
        const std::string& text = value.string(scratch);
        put_varint(sink, text.size());
        sink.bytes(text);
        break;
      }
      case FieldDescriptor::TYPE_GROUP:
      case FieldDescriptor::TYPE_MESSAGE:
        break;
    }
  }

  std::vector<std::size_t> lengths_;
  std::size_t next_ = 0;
};

}  // namespace

// On failure `out` keeps the fields merged before the fault, so its content is meaningful only
// when the status is ok.
util::Status decode(std::string_view bytes, Message& out) {
  out.Clear();
  Decoder decoder(bytes);
  if (!decoder.decode(out)) return util::make_error(decoder.failure());
  return {};
}

void encode(const Message& message, std::string& out) {
  Encoder().encode(message, out);
}

std::string encode(const Message& message) {
  std::string out;
  encode(message, out);
  return out;
}

// Word boundaries: a lower-case letter (or a digit after one) followed by an upper-case
// letter, and the last capital of an acronym followed by a lower-case letter; other
// characters than letters and digits separate words and vanish. Each word is then written
// capitalised, so "QRCodeData" gives "QrCodeData" and "SensorBarometerV2" stays.
std::string type_name(const Descriptor& descriptor) {
  const std::string& name = descriptor.name();
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_alnum = [&](char c) { return is_upper(c) || is_lower(c) || (c >= '0' && c <= '9'); };
  auto to_lower = [&](char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; };
  auto to_upper = [&](char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; };

  std::string out;
  // Lower-cases all but the first character, which is how an acronym loses its inner capitals.
  auto add_word = [&](std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      out += i == 0 ? to_upper(word[i]) : to_lower(word[i]);
    }
  };
  // The case of the latest letter in the current word, or Boundary when no letter has been noted
  // since the word began.
  enum class Mode { Boundary, Lower, Upper };

  std::size_t start = 0;
  // Runs up to and including name.size(): a trailing separator leaves an empty word there, which
  // adds nothing, and stop + 1 then ends the loop.
  while (start <= name.size()) {
    std::size_t stop = start;
    while (stop < name.size() && is_alnum(name[stop])) ++stop;
    std::string_view word(name.data() + start, stop - start);
    std::size_t init = 0;
    Mode mode = Mode::Boundary;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (i + 1 == word.size()) {
        add_word(word.substr(init));
        break;
      }
      char next = word[i + 1];
      // A digit keeps the mode of the letter before it. In Dc1Ch the 1 counts as lower, so a word
      // ends before the second capital; in V2Data the 2 counts as upper, and the split waits until
      // D is seen with a lower-case letter after it.
      Mode next_mode = is_lower(c) ? Mode::Lower : is_upper(c) ? Mode::Upper : mode;
      if (next_mode == Mode::Lower && is_upper(next)) {
        add_word(word.substr(init, i + 1 - init));
        init = i + 1;
        mode = Mode::Boundary;
      } else if (mode == Mode::Upper && is_upper(c) && is_lower(next)) {
        // Splits before c, which starts the next word: at S in HTTPServer the word HTTP is added
        // and S becomes init.
        add_word(word.substr(init, i - init));
        init = i;
        mode = Mode::Boundary;
      } else {
        mode = next_mode;
      }
    }
    start = stop + 1;
  }
  return out;
}

}  // namespace vek::proto
