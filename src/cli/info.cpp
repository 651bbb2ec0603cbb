/*
 * Explains one configuration field: it looks the path up in the schema tree for description and
 * kind, then in the defaults for the value. A scalar gets its default and a TOML snippet, a
 * message a listing of its fields, and an unknown path only a warning. Both lookups come before
 * the first line of normal output, so an error leaves the caller's string as it was.
 */
#include "cli/info.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "cli/default_value.hpp"
#include "cli/style.hpp"
#include "util/utf8.hpp"

namespace vek::cli::info {
namespace {

void put_warning(std::string& out) {
  out += "\n\n";
  style::put(out, style::kBoldRed, "[Внимание!]");
  out += '\n';
  style::put(out, style::kRed, "Выбранное поле отсутствует в списке конфигураций.");
  out += ' ';
  style::put(out, style::kRed, "Убедитесь в правильности написания поля.");
  out += "\n\n";
}

// Scalars first, then by kind and name, so that sub-records close the listing.
void put_field_listing(const ConfigNode& node, std::string& out) {
  std::vector<const ConfigNode*> children;
  std::size_t longest = 0;
  for (const auto& child : node.children) {
    children.push_back(&child);
    // Lengths are bytes, which equal columns for ASCII names.
    longest = std::max(longest, child.name.size());
  }
  // False sorts before true, so messages go last. Kinds compare in their original spelling: an
  // Int32 `port` precedes a String `ip`.
  std::stable_sort(children.begin(), children.end(), [](const ConfigNode* a, const ConfigNode* b) {
    return std::tuple(a->kind == "message", std::string_view(a->kind), std::string_view(a->name)) <
           std::tuple(b->kind == "message", std::string_view(b->kind), std::string_view(b->name));
  });
  // Six covers " - ", the colon and two blanks: for the 11 characters of "serial_port" the width
  // is 17.
  std::size_t width = longest + 6;
  out += '\n';
  style::put(out, style::kBoldGreen, "Поля сообщения:");
  out += '\n';
  for (const ConfigNode* child : children) {
    std::string label = " - " + child->name + ":";
    if (label.size() < width) label.append(width - label.size(), ' ');
    style::put(out, style::kBoldCyan, label);
    style::put(out, style::kDim, util::ascii_lower(child->kind));
    out += '\n';
  }
}

// Splits at the last dot: "msp.port" gives table "msp" and key "port". A path of one segment has
// no table header, but its line break stays. `value` arrives already coloured and is appended as
// it is.
void put_toml(std::string_view field, const std::string& value, std::string& out) {
  auto dot = field.rfind('.');
  std::string_view table = dot == std::string_view::npos ? std::string_view() : field.substr(0, dot);
  std::string_view key = dot == std::string_view::npos ? field : field.substr(dot + 1);
  out += '\n';
  style::put(out, style::kBoldGreen, "TOML:");
  out += "\n\n";
  if (!table.empty()) {
    style::put(out, style::kMagenta, "[");
    style::put(out, style::kCyan, table);
    style::put(out, style::kMagenta, "]");
  }
  out += '\n';
  style::put(out, style::kCyan, key);
  out += " = ";
  out += value;
  out += "\n\n";
}

}  // namespace

util::Status execute(ConfigNode root, std::string_view field, const vek::config::Config& defaults,
                     std::string& out) {
  const ConfigNode* node = root.find(field);
  if (node == nullptr) {
    put_warning(out);
    return {};
  }
  // This runs for messages too, although their text may go unused, so a message below an absent
  // record is an error and not a listing.
  auto value = default_text(defaults, field);
  if (!value) return value.error();

  out += '\n';
  style::put(out, style::kBoldGreen, "Описание:");
  out += '\n';
  out += node->description;
  out += "\n\n";
  if (node->kind != "message") {
    style::put(out, style::kBoldGreen, "Значение по умолчанию:");
    out += '\n';
    style::put(out, style::kDim, util::ascii_lower(node->kind));
    out += ' ';
    style::put(out, style::kCyan, node->name);
    out += " = ";
    out += *value;
    out += '\n';
  } else {
    style::put(out, style::kBoldGreen, "Значение по умолчанию: ");
    out += '\n';
    out += "Отсутствует... Выбрано поле сообщения. Пожалуйста, обратитесь к информации "
           "отдельных полей";
    out += '\n';
    if (!node->children.empty()) put_field_listing(*node, out);
  }
  // The test is on children, not on kind: a message node without children also gets a snippet,
  // with its JSON as the value.
  if (node->children.empty()) put_toml(field, *value, out);
  return {};
}

}  // namespace vek::cli::info
