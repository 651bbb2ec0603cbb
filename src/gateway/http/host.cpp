/*
 * Tells whether a request's authority names the loopback host, with or without a port. The
 * comparison is purely textual, with no name lookup or address parsing.
 */
#include "gateway/http/host.hpp"

#include <algorithm>
#include <array>

namespace vek::gateway::http {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "[::1]"};

bool is_port(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool same_name(std::string_view a, std::string_view b, LetterCase letters) {
  if (letters == LetterCase::Exact) return a == b;
  // Folds ASCII letters only, independent of the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool is_loopback_authority(std::string_view authority, LetterCase letters) {
  for (std::string_view name : kLoopbackNames) {
    if (authority.size() < name.size() ||
        !same_name(authority.substr(0, name.size()), name, letters))
      continue;
    std::string_view rest = authority.substr(name.size());
    if (rest.empty()) return true;
    // The name must end here or at a colon with digits: "localhost:80" passes, "localhost:" and
    // "localhost.example" do not. The port's range is not checked.
    if (rest.front() == ':' && is_port(rest.substr(1))) return true;
  }
  return false;
}

}  // namespace vek::gateway::http
