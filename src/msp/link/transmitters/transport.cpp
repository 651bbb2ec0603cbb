/*
 * Turns a transport configuration into a deferred build: no port or connection is opened until the
 * returned factory is called with a stop token. One overload picks the serial or TCP builder and
 * hands it to the other, which wraps a builder with logging and passes its result or error on
 * unchanged.
 */
#include "msp/link/transmitters/transport.hpp"

#include "msp/link/command.hpp"
#include "msp/link/transmitters/serial.hpp"
#include "util/log.hpp"

namespace vek::msp {

TransmitterFactory transmitter_factory(TransportConfig config, TcpTiming tcp) {
  // Copies config, because the wrapper below still needs it for its log lines; tcp has no later
  // use and is moved.
  auto build = [config, tcp = std::move(tcp)](
                   std::stop_token stop) -> IoResult<std::unique_ptr<Transmitter>> {
    if (const auto* serial = std::get_if<TransportConfig::Serial>(&config.transport)) {
      // The serial open takes no stop token, so a stop requested meanwhile does not reach it.
      auto port = SerialTransmitter::open(serial->port, serial->baudrate);
      if (!port) return port.error();
      return std::unique_ptr<Transmitter>(std::move(port).value());
    }
    const auto& link = std::get<TransportConfig::Tcp>(config.transport);
    auto stream = TcpTransmitter::create(link.address, tcp, std::move(stop));
    if (!stream) return stream.error();
    return std::unique_ptr<Transmitter>(std::move(stream).value());
  };
  return transmitter_factory(std::move(config), std::move(build));
}

TransmitterFactory transmitter_factory(TransportConfig config, TransmitterFactory build) {
  return [config = std::move(config), build = std::move(build)](
             std::stop_token stop) -> IoResult<std::unique_ptr<Transmitter>> {
    // Passes a copy of the token, since stop is asked again below: an Interrupted error goes
    // unlogged only if a stop was really requested.
    auto made = build(stop);
    const auto* serial = std::get_if<TransportConfig::Serial>(&config.transport);
    if (!made) {
      // A start given up on: the link was cut short by the stop, and nobody waits for it.
      if (made.error().kind() == IoErrorKind::Interrupted && stop.stop_requested()) return made;
      if (serial) {
        log::error(kDaemonLogTarget, "Не удалось создать Serial передатчик: {}",
                   made.error().text());
      } else {
        log::error(kDaemonLogTarget, "Не удалось создать TCP передатчик: {}", made.error().text());
      }
      return made;
    }
    if (serial) {
      log::info(kDaemonLogTarget, "Serial: {} @ {} baud", serial->port, serial->baudrate);
    } else {
      log::info(kDaemonLogTarget, "TCP: {}",
                std::get<TransportConfig::Tcp>(config.transport).address);
    }
    return made;
  };
}

}  // namespace vek::msp
