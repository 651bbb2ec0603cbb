/*
 * Turns a dotted field path into coloured default text by walking a filled message through
 * protobuf reflection, one segment per loop turn. Each turn looks the name up in the current
 * record's descriptor and, unless it is the last, moves into that sub-record. The last segment is
 * only looked up, so a path may end on a scalar, a list or an absent record.
 */
#include "cli/default_value.hpp"

#include <google/protobuf/descriptor.h>

#include "cli/style.hpp"
#include "proto/json.hpp"

namespace vek::cli {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

util::Result<std::string> default_text(const Message& config, std::string_view field) {
  const Message* current = &config;
  const FieldDescriptor* reached = nullptr;
  while (true) {
    auto dot = field.find('.');
    std::string segment(field.substr(0, dot));
    reached = current->GetDescriptor()->FindFieldByName(segment);
    if (reached == nullptr) return util::make_error("невозможно получить сегмент по индексу");
    // For "msp.port" the first turn enters msp and the second stops here, with `current` still the
    // record that holds port.
    if (dot == std::string_view::npos) break;
    // After a trailing dot the rest is empty, which matches no field name, so the next lookup
    // reports the error.
    field.remove_prefix(dot + 1);
    // Only a present singular sub-record is a JSON object; a list is an array and an absent
    // record is null, and neither has members.
    const auto* reflection = current->GetReflection();
    if (reached->is_repeated() || reached->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE ||
        !reflection->HasField(*current, reached)) {
      return util::make_error("невозможно получить сегмент по индексу");
    }
    current = &reflection->GetMessage(*current, reached);
  }

  std::string out;
  // Only a single string is put raw, with inner quotes and backslashes unescaped; a list of
  // strings takes the JSON branch.
  if (!reached->is_repeated() && reached->type() == FieldDescriptor::TYPE_STRING) {
    std::string scratch;
    const std::string& text =
        current->GetReflection()->GetStringReference(*current, reached, &scratch);
    style::put(out, style::kGreen, "\"");
    style::put(out, style::kGreen, text);
    style::put(out, style::kGreen, "\"");
  } else {
    style::put(out, style::kMagenta, proto::field_to_json(*current, *reached));
  }
  return out;
}

}  // namespace vek::cli
