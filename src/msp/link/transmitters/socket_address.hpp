#pragma once
// Socket addresses given as text: an IP literal and a port ("127.0.0.1:5760", "[::1]:5760").
// Host names are never resolved.

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "msp/link/io_error.hpp"

namespace vek::msp {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "127.0.0.1:5760" or "[::1]:5760".
  std::string text() const;
};

// InvalidInput with the parser's text when the text is no socket address.
IoResult<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace vek::msp
