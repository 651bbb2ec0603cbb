#pragma once
// The link a configuration names, and the factory that builds it on the daemon thread: the
// one place that picks a concrete transmitter.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "msp/link/transmitters/tcp.hpp"
#include "msp/link/transmitters/transmitter.hpp"

namespace vek::msp {

// Which link the daemon builds.
struct TransportConfig {
  struct Serial {
    std::string port;
    std::uint32_t baudrate = 0;
  };
  struct Tcp {
    std::string address;  // an IP literal, a colon and a port
  };
  std::variant<Serial, Tcp> transport;

  TransportConfig(Serial s) : transport(std::move(s)) {}
  TransportConfig(Tcp t) : transport(std::move(t)) {}
};

// The factory of the link the configuration names: the serial port, or the TCP peer with this
// timing. It logs the link it built, or why it could not (a build cut short by the stop is no
// failure and logs nothing).
TransmitterFactory transmitter_factory(TransportConfig config, TcpTiming tcp = {});

// The same, building the link another way (a test's fake, a bench's counting link) with the
// log lines of the link the configuration names.
TransmitterFactory transmitter_factory(TransportConfig config, TransmitterFactory build);

}  // namespace vek::msp
