/*
 * Moves values between MSP payload bytes and protobuf messages by following a table of fields.
 * BoundLayout::bind resolves field names to descriptors once and rejects layouts the later steps
 * could not handle, so read and write do no such checks themselves. Reading goes from read to
 * read_entry, once for a plain record or once per group for a list. Writing expects check_present
 * first, then appends or merges the values into a buffer that several layouts may share. Numbers
 * are little-endian and travel through the helpers as 64-bit integers, so signed and unsigned
 * fields share one path.
 */
#include "msp/ops/layout.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "util/utf8.hpp"

namespace vek::msp {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using CppType = FieldDescriptor::CppType;

// Bytes a value takes; 0 for text, whose length comes from elsewhere.
std::size_t width(Wire wire) {
  // A bit field counts as four bytes because its whole 32-bit word is read or written, however few
  // bits it takes.
  switch (wire) {
    case Wire::U8:
      return 1;
    case Wire::U16:
    case Wire::I16:
      return 2;
    case Wire::U32:
    case Wire::I32:
    case Wire::F32:
    case Wire::Milli:
    case Wire::Bits:
      return 4;
    case Wire::Text:
    case Wire::CountedText:
      return 0;
  }
  return 0;
}

// Does no bounds check: the caller must know that offset + n bytes are there. The bytes DC 05 give
// 0xDC + (0x05 << 8) = 1500.
std::uint32_t read_le(ByteView bytes, std::size_t offset, std::size_t n) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

// Merges with OR instead of overwriting, which lets several bit fields build up one word: y 2
// leaves 02 in the first byte, then x 1 turns it into 12. This needs the target bytes to be zero
// or to hold other bits only, hence the zero fill when the buffer grows.
void write_le(Bytes& out, std::size_t offset, std::uint32_t value, std::size_t n) {
  if (out.size() < offset + n) out.resize(offset + n, 0);
  for (std::size_t i = 0; i < n; ++i)
    out[offset + i] |= static_cast<std::uint8_t>(value >> (8 * i));
}

// The integer a fixed-size wire value stands for, sign included.
std::int64_t integer(ByteView bytes, const Field& f) {
  std::uint32_t raw = read_le(bytes, f.offset, width(f.wire));
  switch (f.wire) {
    case Wire::I16:
      // The narrowing cast restores the sign: FF FF reads as 65535 and becomes -1.
      return static_cast<std::int16_t>(raw);
    case Wire::I32:
      return static_cast<std::int32_t>(raw);
    case Wire::Bits: {
      // Shifting a 32-bit value by 32 is undefined, so a full-width field gets its mask without a
      // shift. A size of 4 gives 16 - 1 = 15.
      std::uint32_t mask = f.size >= 32 ? ~0u : (1u << f.size) - 1;
      return (raw >> f.shift) & mask;
    }
    default:
      return raw;
  }
}

// Which field types a wire value can fill (reads) or come from (writes).
bool fits(Wire wire, const FieldDescriptor& field, Direction direction) {
  // Reads never narrow a value: U32 may not fill an int32 field, whose upper half it could exceed,
  // while U8 and U16 fit either type. F32, Milli and CountedText are for reads alone, as write has
  // no packing for them.
  CppType type = field.cpp_type();
  switch (wire) {
    case Wire::U8:
    case Wire::U16:
      return type == CppType::CPPTYPE_UINT32 || type == CppType::CPPTYPE_INT32;
    case Wire::U32:
    case Wire::Bits:
      return type == CppType::CPPTYPE_UINT32;
    case Wire::I16:
    case Wire::I32:
      return type == CppType::CPPTYPE_INT32;
    case Wire::F32:
      return type == CppType::CPPTYPE_FLOAT && direction == Direction::Read;
    case Wire::Milli:
      return type == CppType::CPPTYPE_DOUBLE && direction == Direction::Read;
    case Wire::Text:
      return type == CppType::CPPTYPE_STRING;
    case Wire::CountedText:
      return type == CppType::CPPTYPE_STRING && direction == Direction::Read;
  }
  return false;
}

// The range a write accepts for a wire type; anything wider passes.
bool in_range(std::int64_t value, Wire wire) {
  // Works on 64 bits so that a uint32 of 4294967295 is seen as too large and an int32 of -1 as
  // negative, instead of both wrapping to the same number.
  switch (wire) {
    case Wire::U8:
      return value >= 0 && value <= 0xFF;
    case Wire::U16:
      return value >= 0 && value <= 0xFFFF;
    case Wire::I16:
      return value >= -32768 && value <= 32767;
    case Wire::U32:
      return value >= 0 && value <= 0xFFFFFFFFll;
    case Wire::I32:
      return value >= std::numeric_limits<std::int32_t>::min() &&
             value <= std::numeric_limits<std::int32_t>::max();
    default:
      return true;
  }
}

// Handles two field types, and takes whatever is not int32 for uint32; bind's type check is what
// makes that hold. A repeated field is appended to, so reading into a message that already has
// entries adds to them.
void set_integer(Message& message, const FieldDescriptor& field, std::int64_t value) {
  const auto* reflection = message.GetReflection();
  if (field.cpp_type() == CppType::CPPTYPE_INT32) {
    if (field.is_repeated()) {
      reflection->AddInt32(&message, &field, static_cast<std::int32_t>(value));
    } else {
      reflection->SetInt32(&message, &field, static_cast<std::int32_t>(value));
    }
  } else if (field.is_repeated()) {
    reflection->AddUInt32(&message, &field, static_cast<std::uint32_t>(value));
  } else {
    reflection->SetUInt32(&message, &field, static_cast<std::uint32_t>(value));
  }
}

// An index below zero means a singular field, otherwise it picks an element of a repeated one.
// Reflection has separate calls for the two and must not be given the wrong kind.
std::int64_t get_integer(const Message& message, const FieldDescriptor& field, int index) {
  const auto* reflection = message.GetReflection();
  if (field.cpp_type() == CppType::CPPTYPE_INT32) {
    return index < 0 ? reflection->GetInt32(message, &field)
                     : reflection->GetRepeatedInt32(message, &field, index);
  }
  return index < 0 ? reflection->GetUInt32(message, &field)
                   : reflection->GetRepeatedUInt32(message, &field, index);
}

// A view onto the same bytes, valid only as long as they are.
std::string_view as_chars(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The last branch stands for I32; bit fields are masked and never refused, so they do not get
// here.
std::string range_text(std::string_view name, Wire wire) {
  std::string_view type = wire == Wire::U8    ? "u8"
                          : wire == Wire::U16 ? "u16"
                          : wire == Wire::I16 ? "i16"
                          : wire == Wire::U32 ? "u32"
                                              : "i32";
  return fmt::format("{} must fit in {}", name, type);
}

// Walks from the message to the type that owns the fields: first into the sub-message named by
// within, then into the entries of list. The result keeps pointers to the elements of
// layout.fields and to descriptors, so both must outlive it.
util::Result<BoundLayout> BoundLayout::bind(const Descriptor& message, const Layout& layout,
                                            Direction direction) {
  auto fail = [&](std::string_view name, std::string_view why) {
    return util::make_error(fmt::format("{}.{}: {}", message.full_name(), name, why));
  };
  BoundLayout bound;
  bound.layout_ = layout;
  const Descriptor* owner = &message;
  if (!layout.within.empty()) {
    bound.within_ = message.FindFieldByName(std::string(layout.within));
    if (direction == Direction::Read || bound.within_ == nullptr || bound.within_->is_repeated() ||
        bound.within_->message_type() == nullptr) {
      return fail(layout.within, "no sub-message of that name for a command");
    }
    owner = bound.within_->message_type();
  }
  if (!layout.list.empty()) {
    bound.list_ = owner->FindFieldByName(std::string(layout.list));
    if (bound.list_ == nullptr || !bound.list_->is_repeated()) {
      return fail(layout.list, "no repeated field of that name");
    }
    owner = bound.list_->message_type();  // null for a list of plain numbers
  }
  for (const Field& field : layout.fields) {
    Bound entry{&field, nullptr};
    // The type check runs against the list itself when the element is a bare number, and against
    // the named field otherwise.
    const FieldDescriptor* target = bound.list_;
    if (!field.name.empty()) {
      entry.field = owner != nullptr ? owner->FindFieldByName(std::string(field.name)) : nullptr;
      if (entry.field == nullptr || entry.field->is_repeated()) {
        return fail(field.name, "no such field");
      }
      target = entry.field;
    } else if (bound.list_ == nullptr || owner != nullptr) {
      return fail("", "an unnamed field stands only for the element of a list of numbers");
    }
    if (!fits(field.wire, *target, direction)) return fail(field.name, "type does not fit");
    // Text of size 0 takes everything from its offset to the end of the payload, leaving nothing
    // for a field after it. The last field is recognised by address.
    if (field.wire == Wire::Text && field.size == 0 && &field != &layout.fields.back()) {
      return fail(field.name, "the rest of the payload must be the last field");
    }
    // A command's text is sent whole, never cut to a window.
    if (field.wire == Wire::Text && direction == Direction::Write && field.size != 0) {
      return fail(field.name, "a command's text is the rest of the payload");
    }
    if (field.wire == Wire::CountedText && field.offset == 0) {
      return fail(field.name, "a counted text needs its length byte before it");
    }
    // Tracks the end of the part that must be present, leaving optional fields out. For hue at 0,
    // saturation at 2 and value at 3 it ends up as max(2, 3, 4) = 4. A counted text adds just its
    // offset, which covers its length byte.
    if (!field.optional) {
      bound.fixed_end_ =
          std::max<std::size_t>(bound.fixed_end_, field.offset + width(field.wire) +
                                                      (field.wire == Wire::Text ? field.size : 0));
    }
    bound.fields_.push_back(entry);
  }
  // A group of 0 would keep read's loop from advancing, and one shorter than its entry would let
  // fields reach past the slice they are given.
  if (bound.list_ != nullptr && (layout.group == 0 || layout.group < bound.fixed_end_)) {
    return fail(layout.list, "the group is smaller than its entry");
  }
  // The list branch of write uses the first field alone and fetches plain integers, so other
  // shapes are turned away here.
  if (bound.list_ != nullptr && direction == Direction::Write &&
      (layout.fields.size() != 1 || owner != nullptr)) {
    return fail(layout.list, "a command's list is one number per group");
  }
  return bound;
}

// Fields that are not optional are read without a length check, so the payload must hold at least
// fixed_end_ bytes; for list groups bind has ensured this. Returns false when a counted text runs
// past the end, and fields set before that stay set.
bool BoundLayout::read_entry(ByteView payload, Message* entry, Message& owner) const {
  for (const Bound& bound : fields_) {
    const Field& f = *bound.def;
    std::size_t end = f.offset + width(f.wire) + (f.wire == Wire::Text ? f.size : 0);
    // An absent optional field is left unset. The loop goes on, since fields need not be sorted by
    // offset and a later one may still fit.
    if (f.optional && end > payload.size()) continue;
    if (bound.field == nullptr) {  // the element of a list of numbers
      set_integer(owner, *list_, integer(payload, f));
      continue;
    }
    Message& target = *entry;
    const FieldDescriptor& field = *bound.field;
    const auto* reflection = target.GetReflection();
    switch (f.wire) {
      case Wire::Text: {
        std::size_t n = f.size == 0 ? payload.size() - f.offset : f.size;
        // Protobuf strings must be valid UTF-8, while payload bytes can be anything, so they are
        // converted before being stored.
        reflection->SetString(&target, &field,
                              util::utf8_lossy(as_chars(payload.subspan(f.offset, n))));
        break;
      }
      case Wire::CountedText: {
        std::size_t n = payload[f.offset - 1];
        if (f.offset + n > payload.size()) return false;
        reflection->SetString(&target, &field,
                              util::utf8_lossy(as_chars(payload.subspan(f.offset, n))));
        break;
      }
      case Wire::F32:
        reflection->SetFloat(&target, &field, std::bit_cast<float>(read_le(payload, f.offset, 4)));
        break;
      case Wire::Milli:
        // The cast comes before the division to keep the sign: a raw 1500 gives 1.5, and FF FF FF
        // FF gives -0.001 instead of about 4294967.
        reflection->SetDouble(&target, &field,
                              static_cast<std::int32_t>(read_le(payload, f.offset, 4)) / 1000.0);
        break;
      default:
        set_integer(target, field, integer(payload, f));
        break;
    }
  }
  return true;
}

bool BoundLayout::read(ByteView payload, Message& out) const {
  if (list_ == nullptr) return read_entry(payload, &out, out);
  const auto* reflection = out.GetReflection();
  // Takes whole groups only: five bytes with a group of 2 give two entries, and the fifth byte is
  // ignored. An empty payload gives no entries and still succeeds.
  for (std::size_t at = 0; at + layout_.group <= payload.size(); at += layout_.group) {
    ByteView group = payload.subspan(at, layout_.group);
    Message* entry =
        list_->message_type() != nullptr ? reflection->AddMessage(&out, list_) : nullptr;
    if (!read_entry(group, entry, out)) return false;
  }
  return true;
}

// Presence is what counts, not content: an empty "color {}" passes and is later written as zeros.
util::Status BoundLayout::check_present(const Message& in) const {
  if (within_ != nullptr && !in.GetReflection()->HasField(in, within_)) {
    return util::make_error("Missing " + within_->name());
  }
  return {};
}

util::Status BoundLayout::write(const Message& in, Bytes& out) const {
  // For an absent sub-message GetMessage returns the default instance, which would be packed as
  // zeros without an error. That is why check_present has to come first.
  const Message& source = within_ != nullptr ? in.GetReflection()->GetMessage(in, within_) : in;

  // Bit fields are cut to their width, so an overlay of 64 in six bits becomes 0. Other numbers
  // are checked before anything is written, though values packed earlier remain in the buffer
  // after a failure.
  auto pack = [&](const Field& f, std::size_t at, std::int64_t value) -> bool {
    if (f.wire == Wire::Bits) {
      std::uint32_t mask = f.size >= 32 ? ~0u : (1u << f.size) - 1;
      write_le(out, at, (static_cast<std::uint32_t>(value) & mask) << f.shift, 4);
      return true;
    }
    if (!in_range(value, f.wire)) return false;
    write_le(out, at, static_cast<std::uint32_t>(value), width(f.wire));
    return true;
  };

  if (list_ != nullptr) {
    const Field& f = *fields_.front().def;
    int count = source.GetReflection()->FieldSize(source, list_);
    out.reserve(out.size() + static_cast<std::size_t>(count) * layout_.group);
    for (int i = 0; i < count; ++i) {
      std::size_t at = layout_.base + static_cast<std::size_t>(i) * layout_.group + f.offset;
      if (!pack(f, at, get_integer(source, *list_, i))) {
        // The element has no field name of its own, so the layout's label names it in the error.
        return util::make_error(range_text(layout_.label, f.wire));
      }
    }
    return {};
  }

  for (const Bound& bound : fields_) {
    const Field& f = *bound.def;
    std::size_t at = layout_.base + f.offset;
    if (f.wire == Wire::Text) {
      // Reflection may place the string in scratch and return a reference to it, so scratch must
      // live until the copy below is done.
      std::string scratch;
      const std::string& text =
          source.GetReflection()->GetStringReference(source, bound.field, &scratch);
      if (out.size() < at + text.size()) out.resize(at + text.size(), 0);
      // Not memcpy: an empty text into a still empty payload would pass it a null pointer.
      std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    if (!pack(f, at, get_integer(source, *bound.field, -1))) {
      return util::make_error(range_text(f.name, f.wire));
    }
  }
  // A record is as long as its layout, also when its last fields are zero.
  if (out.size() < layout_.base + fixed_end_) out.resize(layout_.base + fixed_end_, 0);
  return {};
}

}  // namespace vek::msp
