/*
 * Matches a host text against a fixed list of loopback names by comparing its front with each
 * name, then requiring that what remains is nothing or a port.
 */
#include "http/host.hpp"

#include <algorithm>
#include <array>

#include "http/text.hpp"

namespace vek::http {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "[::1]"};

bool is_port(std::string_view text) {
  // all_of holds for an empty range, so without this test "localhost:" would pass.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `text` is `name`, optionally followed by ':' and a port.
bool is_name_and_port(std::string_view text, std::string_view name, LetterCase letters) {
  if (text.size() < name.size()) return false;
  std::string_view head = text.substr(0, name.size());
  if (letters == LetterCase::Exact ? head != name : !equals_ignoring_case(head, name)) return false;
  std::string_view rest = text.substr(name.size());
  // The empty test must come first, as front() needs a character. "localhost.rebind.example"
  // leaves ".rebind.example" and fails.
  return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
}

}  // namespace

bool is_loopback_authority(std::string_view authority, LetterCase letters) {
  return std::any_of(kLoopbackNames.begin(), kLoopbackNames.end(), [&](std::string_view name) {
    return is_name_and_port(authority, name, letters);
  });
}

bool is_loopback_host(std::string_view host) {
  return is_loopback_authority(host) || is_name_and_port(host, "::1", LetterCase::Exact);
}

}  // namespace vek::http
