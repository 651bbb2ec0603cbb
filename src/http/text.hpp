#pragma once
// The few ASCII text rules of HTTP heads that several parts of the server need: letter case,
// blanks around a value, and tokens (RFC 9110). Locale-free on purpose: header names and
// media types are ASCII whatever the process's locale says.

#include <string>
#include <string_view>

namespace vek::http {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text);

bool equals_ignoring_case(std::string_view a, std::string_view b);

// Without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

// One or more token characters: letters, digits and !#$%&'*+-.^_`|~
bool is_token(std::string_view text);

}  // namespace vek::http
