#pragma once
// What the MSP benches share: raw exchanges with the flight-controller simulator as the
// baseline, and a daemon whose link counts the exchanges that reach the wire.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "msp/link/codec/decoder.hpp"
#include "msp/link/codec/encoder.hpp"
#include "msp/link/daemon.hpp"
#include "msp/link/transmitters/socket_address.hpp"
#include "msp/link/transmitters/tcp.hpp"
#include "msp/link/transmitters/transport.hpp"

namespace vek::msp::bench {

// Counts the exchanges that reach the link, to tell coalesced answers from wire traffic.
class CountingTransmitter final : public Transmitter {
 public:
  CountingTransmitter(std::unique_ptr<Transmitter> inner, std::atomic<long>& count)
      : inner_(std::move(inner)), count_(count) {}
  IoResult<Bytes> exchange(ByteView frame, ReplyEnd& reply) override {
    count_.fetch_add(1, std::memory_order_relaxed);
    return inner_->request(frame, reply);
  }
  IoStatus write(ByteView frame) override { return inner_->send(frame); }
  bool reconnect_failed() const override { return inner_->reconnect_failed(); }

 private:
  std::unique_ptr<Transmitter> inner_;
  std::atomic<long>& count_;
};

// The daemon's factory of a TCP link to `address` that counts its exchanges into `count`, which
// must outlive the daemon.
inline TransmitterFactory counting_tcp_link(const std::string& address, std::atomic<long>& count) {
  return transmitter_factory(
      TransportConfig::Tcp{address},
      [address, &count](std::stop_token stop) -> IoResult<std::unique_ptr<Transmitter>> {
        auto link = TcpTransmitter::create(address, {}, std::move(stop));
        if (!link) return link.error();
        return std::make_unique<CountingTransmitter>(std::move(link).value(), count);
      });
}

// A GET request frame with no payload.
inline Bytes request_frame(std::uint16_t code) {
  Encoder encoder;
  auto encoded = encoder.encode(code, {}).value();
  return Bytes(encoded.begin(), encoded.end());
}

// A TCP connection of its own to the endpoint, without delayed sends; -1 on a failure.
inline int raw_connection(const std::string& endpoint) {
  auto address = parse_socket_address(endpoint);
  if (!address) return -1;
  int fd = ::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address->sockaddr_ptr(), address->length) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Writes the frame and reads until one complete frame has come back; false on a failure.
inline bool raw_exchange(int fd, ByteView frame, Decoder& decoder) {
  std::uint8_t buffer[2048];
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return false;
  decoder.reset();
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (!decoder.decode_bytes(ByteView(buffer, static_cast<std::size_t>(n))).empty()) return true;
  }
}

inline double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace vek::msp::bench
