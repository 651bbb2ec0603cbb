#pragma once
// A blocking loopback HTTP client for tests, with a generous receive time-out so that a fault
// fails the test rather than hanging it. It sends raw bytes, so tests can also play malformed,
// slow and closing peers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::http::testing {

class Peer {
 public:
  explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends no more (a half-close); answers can still be read.
  bool shutdown_send() { return ::shutdown(fd_, SHUT_WR) == 0; }

  // Sends all of the data; false when the connection refuses some of it.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Answer {
    int status = 0;
    std::string head;  // status line and headers, with the blank line
    std::string body;
    bool has(std::string_view header) const { return head.find(header) != std::string::npos; }
  };

  // One HTTP/1 answer: the head, then content-length bytes of body. Nothing when the connection
  // ends before a whole answer.
  std::optional<Answer> read() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer answer;
    answer.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    if (answer.head.size() > 12) answer.status = std::atoi(answer.head.c_str() + 9);
    std::size_t length = 0;
    if (auto at = answer.head.find("content-length: "); at != std::string::npos) {
      length = std::stoul(answer.head.substr(at + 16));
    }
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }

  // The same answer as text, head and body; "closed" when the connection ends first.
  std::string read_answer() {
    std::optional<Answer> answer = read();
    return answer ? answer->head + answer->body : "closed";
  }

  // True when the server closes the connection (EOF or reset) before the time-out.
  bool closed_by_server() {
    while (true) {
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Reads what has arrived into buffer(); false on end, error or time-out.
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Received and not yet taken by read().
  std::string& buffer() { return buffer_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace vek::http::testing
