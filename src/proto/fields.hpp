#pragma once
// Reflection access shared by the wire codec and the JSON writer: one value of a field
// (singular or one list element), read or written, and the walks both writers need.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vek::proto::detail {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// One value of a non-message field: the singular value when `index` is -1, else a list element.
struct FieldReader {
  const Message& message;
  const FieldDescriptor& field;
  int index = -1;

  const Reflection& reflection() const { return *message.GetReflection(); }

#define VEK_FIELD_GET(name, type, Suffix)                                           \
  type name() const {                                                               \
    return index < 0 ? reflection().Get##Suffix(message, &field)                    \
                     : reflection().GetRepeated##Suffix(message, &field, index);    \
  }
  VEK_FIELD_GET(int32, std::int32_t, Int32)
  VEK_FIELD_GET(int64, std::int64_t, Int64)
  VEK_FIELD_GET(uint32, std::uint32_t, UInt32)
  VEK_FIELD_GET(uint64, std::uint64_t, UInt64)
  VEK_FIELD_GET(float32, float, Float)
  VEK_FIELD_GET(float64, double, Double)
  VEK_FIELD_GET(boolean, bool, Bool)
  VEK_FIELD_GET(enumeration, int, EnumValue)
#undef VEK_FIELD_GET

  const std::string& string(std::string& scratch) const {
    return index < 0 ? reflection().GetStringReference(message, &field, &scratch)
                     : reflection().GetRepeatedStringReference(message, &field, index, &scratch);
  }

  // The zero value of the type; floating-point values compare by value, so -0.0 is zero.
  bool is_zero() const;
};

// Sets a singular field (a later value replaces an earlier one) or appends to a list.
struct FieldWriter {
  Message& message;
  const FieldDescriptor& field;

  const Reflection& reflection() const { return *message.GetReflection(); }

#define VEK_FIELD_PUT(name, type, Suffix)                          \
  void name(type v) const {                                        \
    if (field.is_repeated()) {                                     \
      reflection().Add##Suffix(&message, &field, std::move(v));    \
    } else {                                                       \
      reflection().Set##Suffix(&message, &field, std::move(v));    \
    }                                                              \
  }
  VEK_FIELD_PUT(int32, std::int32_t, Int32)
  VEK_FIELD_PUT(int64, std::int64_t, Int64)
  VEK_FIELD_PUT(uint32, std::uint32_t, UInt32)
  VEK_FIELD_PUT(uint64, std::uint64_t, UInt64)
  VEK_FIELD_PUT(float32, float, Float)
  VEK_FIELD_PUT(float64, double, Double)
  VEK_FIELD_PUT(boolean, bool, Bool)
  VEK_FIELD_PUT(enumeration, int, EnumValue)
  VEK_FIELD_PUT(string, std::string, String)
#undef VEK_FIELD_PUT
};

// Calls `fn(field)` for every field of `descriptor` in ascending field number.
template <class Fn>
void for_each_field_by_number(const Descriptor& descriptor, Fn&& fn) {
  int n = descriptor.field_count();
  bool ordered = true;
  for (int i = 1; i < n && ordered; ++i) {
    ordered = descriptor.field(i - 1)->number() < descriptor.field(i)->number();
  }
  if (ordered) {
    for (int i = 0; i < n; ++i) fn(*descriptor.field(i));
    return;
  }
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < n; ++i) fields.push_back(descriptor.field(i));
  std::sort(fields.begin(), fields.end(),
            [](const auto* a, const auto* b) { return a->number() < b->number(); });
  for (const auto* f : fields) fn(*f);
}

// The entries of a map field ordered by key; of entries with equal keys only the last one
// read, as a map keeps it.
std::vector<const Message*> map_entries(const Message& message, const FieldDescriptor& field);

}  // namespace vek::proto::detail
