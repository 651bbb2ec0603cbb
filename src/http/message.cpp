/*
 * Turns methods into names and back through one table, and looks up or edits headers by scanning
 * their vector in order. Name comparisons are exact, so callers pass header names in lower case.
 */
#include "http/message.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vek::http {
namespace {

struct MethodRow {
  Method method;
  std::string_view name;
};

constexpr std::array<MethodRow, 7> kMethods = {{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Patch, "PATCH"},
    {Method::Options, "OPTIONS"},
}};

// Shared by Request and Response. The pointer leads into the vector, so it lasts only until the
// headers change; null means no such header.
template <class Headers>
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

}  // namespace

Method parse_method(std::string_view text) {
  // Methods are case-sensitive: "get" is some other method.
  for (const auto& row : kMethods) {
    if (row.name == text) return row.method;
  }
  return Method::Other;
}

std::string_view method_name(Method method) {
  for (const auto& row : kMethods) {
    if (row.method == method) return row.name;
  }
  // Method::Other has no row, so it ends here.
  return "";
}

const std::string* Request::header(std::string_view name) const {
  return find_header(headers, name);
}

const std::string* Response::header(std::string_view name) const {
  return find_header(headers, name);
}

void Response::set_header(std::string_view name, std::string value) {
  // Duplicates go too, and the new header lands last.
  std::erase_if(headers, [&](const Header& h) { return h.name == name; });
  add_header(name, std::move(value));
}

void Response::add_header(std::string_view name, std::string value) {
  headers.push_back(Header{std::string(name), std::move(value)});
}

std::string_view path_of(std::string_view target) {
  // Without a '?', find gives npos and substr keeps the whole target.
  return target.substr(0, target.find('?'));
}

}  // namespace vek::http
