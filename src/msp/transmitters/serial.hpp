#pragma once
// The flight-controller link over a serial line: 8N1, no flow control. A reply ends as soon
// as it holds the frame that answers the request; one that never completes ends after 200 ms
// of silence or at 2048 bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "msp/transmitters/fd.hpp"
#include "msp/transmitters/transmitter.hpp"

namespace vek::msp {

class SerialTransmitter final : public Transmitter {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{200};

  // Opens and configures the device; every failure is kind Other with the system's text.
  // Rates without a termios constant are set through termios2.
  static IoResult<std::unique_ptr<SerialTransmitter>> open(const std::string& path,
                                                           std::uint32_t baudrate);

  IoResult<Bytes> request(ByteView frame, ReplyEnd& reply) override;
  IoStatus send(ByteView frame) override;

 private:
  explicit SerialTransmitter(Fd port) : port_(std::move(port)) {}

  IoStatus write_all(ByteView frame);

  Fd port_;
};

// Sets a rate without a termios constant; 0 or the error number.
int set_custom_baudrate(int fd, std::uint32_t baudrate);

}  // namespace vek::msp
