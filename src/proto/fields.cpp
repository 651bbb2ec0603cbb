/*
 * Tells whether a field value is zero and lists the entries of a map field in key order without
 * duplicates. Both switch on the C++ type of the field and read through FieldReader, so one
 * routine serves all message types.
 */
#include "proto/fields.hpp"

#include <algorithm>

namespace vek::proto::detail {

bool FieldReader::is_zero() const {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return int32() == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return int64() == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return uint32() == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return uint64() == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return float32() == 0.0f;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return float64() == 0.0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !boolean();
    case FieldDescriptor::CPPTYPE_ENUM:
      return enumeration() == 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The reference returned may point into this buffer, so it has to live until the text has
      // been used.
      std::string scratch;
      return string(scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A message value never counts as zero, not even an empty one.
      break;
  }
  return false;
}

namespace {

// Orders two map entries by key; keys are integers, booleans or texts.
bool key_less(const Message& a, const Message& b) {
  const FieldDescriptor& key = *a.GetDescriptor()->map_key();
  FieldReader x{a, key}, y{b, key};
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return x.int32() < y.int32();
    case FieldDescriptor::CPPTYPE_INT64:
      return x.int64() < y.int64();
    case FieldDescriptor::CPPTYPE_UINT32:
      return x.uint32() < y.uint32();
    case FieldDescriptor::CPPTYPE_UINT64:
      return x.uint64() < y.uint64();
    case FieldDescriptor::CPPTYPE_BOOL:
      return x.boolean() < y.boolean();
    case FieldDescriptor::CPPTYPE_STRING: {
      // Two buffers, because both texts are alive during the comparison; with a shared one the
      // second read could overwrite the first.
      std::string s1, s2;
      return x.string(s1) < y.string(s2);
    }
    default:
      return false;
  }
}

}  // namespace

std::vector<const Message*> map_entries(const Message& message, const FieldDescriptor& field) {
  const Reflection& reflection = *message.GetReflection();
  int n = reflection.FieldSize(message, &field);
  std::vector<const Message*> entries;
  entries.reserve(static_cast<std::size_t>(n));
  // The pointers lead into `message` and hold only as long as it is not changed.
  for (int i = 0; i < n; ++i) entries.push_back(&reflection.GetRepeatedMessage(message, &field, i));
  auto less = [](const Message* a, const Message* b) { return key_less(*a, *b); };
  // Stability keeps entries with equal keys in the order they were read, which makes the last of a
  // run the latest.
  std::stable_sort(entries.begin(), entries.end(), less);
  // Keep the last of each run of equal keys.
  std::vector<const Message*> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Once sorted, "not less than the next" means equal keys. Read as b=1, a=2, b=3, the entries
    // sort to a=2, b=1, b=3, and b=1 is dropped.
    if (i + 1 < entries.size() && !less(entries[i], entries[i + 1])) continue;
    out.push_back(entries[i]);
  }
  return out;
}

}  // namespace vek::proto::detail
