/*
 * Turns an IP literal with a port into a socket address ready for connect(), and formats such an
 * address back to text. A leading '[' selects IPv6, anything else is read as IPv4. Both paths fill
 * a zeroed address of their family and copy it into the generic storage, whose family field later
 * tells text() which layout to read.
 */
#include "msp/link/transmitters/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace vek::msp {
namespace {

IoError syntax_error() {
  return IoError(IoErrorKind::InvalidInput, "invalid socket address syntax");
}

// Decimal digits only; leading zeros are allowed, a value beyond the type is not.
template <class T>
bool parse_decimal(std::string_view text, T& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "80x" parses as 80 but ends early and is refused;
  // 65536 overflows a 16-bit port.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

IoResult<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:5760" the bracket closes at 4, the host is the 3 characters from 1, and the port
    // starts at 6. The size test must precede the index: "[::1]" has nothing after the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return syntax_error();
    }
    std::string host(text.substr(1, close - 1));
    if (!parse_decimal(text.substr(close + 2), port)) return syntax_error();
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // A numeric scope after '%' names the interface of a link-local address.
    if (auto percent = host.find('%'); percent != std::string::npos) {
      if (!parse_decimal(std::string_view(host).substr(percent + 1), a.sin6_scope_id)) {
        return syntax_error();
      }
      // inet_pton takes no scope, so it is cut off once parsed.
      host.resize(percent);
    }
    if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return syntax_error();
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
    return out;
  }
  // An unbracketed "::1:80" splits into "::1" and 80, then fails as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return syntax_error();
  std::string host(text.substr(0, colon));
  if (!parse_decimal(text.substr(colon + 1), port)) return syntax_error();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return syntax_error();
  std::memcpy(&out.storage, &a, sizeof a);
  out.length = sizeof a;
  return out;
}

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    if (a->sin6_scope_id != 0) {
      return fmt::format("[{}%{}]:{}", host, a->sin6_scope_id, ntohs(a->sin6_port));
    }
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

}  // namespace vek::msp
