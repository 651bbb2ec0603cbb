#pragma once
// Payload layouts as data: where each field of a message sits in an MSP payload, and the one
// routine that reads a payload into a message (replies) or packs a message into a payload
// (commands) by that description. Integers are little-endian throughout.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msp/link/bytes.hpp"
#include "util/result.hpp"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace vek::msp {

// How one value sits in the payload.
enum class Wire : std::uint8_t {
  U8,
  U16,
  U32,  // unsigned; widened with zeros
  I16,
  I32,          // signed; widened with the sign
  F32,          // IEEE 754 single precision, copied bit for bit
  Milli,        // a signed 32-bit count of thousandths, as a double of whole units
  Text,         // `size` bytes of text (0: the rest of the payload; always so in commands)
  CountedText,  // as many bytes of text as the byte just before it says
  Bits,         // bits shift .. shift+size-1 of the 32-bit word at the offset
};

struct Field {
  std::string_view name;  // the message field; empty for the element of a list of numbers
  Wire wire;
  std::uint16_t offset = 0;  // from the start of the payload, or of a list entry
  std::uint8_t size = 0;     // Text: its window; Bits: the width
  std::uint8_t shift = 0;    // Bits: the lowest bit
  bool optional = false;     // read only when the payload reaches it, else left at zero
};

// One record, or a list: the payload cut into equal groups, one entry of `list` per group.
struct Layout {
  std::span<const Field> fields;
  std::string_view list = {};   // the repeated field; empty for a record
  std::uint8_t group = 0;       // bytes per list entry
  std::string_view label = {};  // a list element's name in its range text
  // Commands: the fields belong to this sub-message of the request, which must be present.
  std::string_view within = {};
  std::uint16_t base = 0;  // commands: where the fields' offsets start in the payload
};

enum class Direction { Read, Write };

// A layout with its message fields looked up once.
class BoundLayout {
 public:
  // Looks up every field of the layout in `message`. A name the message lacks, or a wire
  // type its field cannot take in that direction, is an error naming both.
  static util::Result<BoundLayout> bind(const google::protobuf::Descriptor& message,
                                        const Layout& layout, Direction direction);

  // The bytes a record needs for its fields that are not optional (for a list: one group).
  std::size_t fixed_end() const { return fixed_end_; }

  // Fills `out`, of the bound type, from `payload`, which must reach fixed_end() for a
  // record; a list takes every whole group and ignores a last partial one. False when a
  // counted text runs past the payload.
  bool read(ByteView payload, google::protobuf::Message& out) const;

  // Commands, first: "Missing color" when the sub-message the fields belong to is absent.
  util::Status check_present(const google::protobuf::Message& in) const;

  // Commands, then: packs the fields of `in` (of the bound type) into `out` in layout order,
  // growing it as needed; the first value out of its wire type's range is the error ("hue
  // must fit in u16"). Bits fields are masked, never refused.
  util::Status write(const google::protobuf::Message& in, Bytes& out) const;

 private:
  struct Bound {
    const Field* def;
    const google::protobuf::FieldDescriptor* field;  // null: the element of a list of numbers
  };

  bool read_entry(ByteView payload, google::protobuf::Message* entry,
                  google::protobuf::Message& owner) const;

  Layout layout_;
  const google::protobuf::FieldDescriptor* list_ = nullptr;
  const google::protobuf::FieldDescriptor* within_ = nullptr;
  std::vector<Bound> fields_;
  std::size_t fixed_end_ = 0;
};

// "{} must fit in u8" and its kin, for a value outside the wire type's range.
std::string range_text(std::string_view name, Wire wire);

}  // namespace vek::msp
