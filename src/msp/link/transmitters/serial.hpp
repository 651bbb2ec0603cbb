#pragma once
// The flight-controller link over a serial line: 8N1, no flow control. A reply ends as soon
// as it holds the frame that answers the request; one that never completes ends after 200 ms
// of silence or at 2048 bytes. After a request that ended without its answer, a marker puts
// the line back in step before the next write (see Transmitter): a flight controller busy for
// a second or two answers late, and no quiet gap tells when it is done.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "msp/link/transmitters/fd.hpp"
#include "msp/link/transmitters/transmitter.hpp"

namespace vek::msp {

struct SerialTiming {
  // How long a marker waits for its reply, discarding the late ones before it.
  std::chrono::milliseconds marker_timeout{1000};
};

class SerialTransmitter final : public Transmitter {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{200};

  // Opens and configures the device; every failure is kind Other with the system's text.
  // Rates without a termios constant are set through termios2.
  static IoResult<std::unique_ptr<SerialTransmitter>> open(const std::string& path,
                                                           std::uint32_t baudrate,
                                                           SerialTiming timing = {});

 protected:
  IoResult<Bytes> exchange(ByteView frame, ReplyEnd& reply) override;
  IoResult<Bytes> marker_exchange(ByteView frame, ReplyEnd& reply) override;
  IoStatus write(ByteView frame) override { return write_all(frame); }

 private:
  SerialTransmitter(Fd port, SerialTiming timing)
      : Transmitter(Resync::Marker), port_(std::move(port)), timing_(timing) {}

  IoStatus write_all(ByteView frame);

  Fd port_;
  SerialTiming timing_;
};

// Sets a rate without a termios constant; 0 or the error number.
int set_custom_baudrate(int fd, std::uint32_t baudrate);

}  // namespace vek::msp
