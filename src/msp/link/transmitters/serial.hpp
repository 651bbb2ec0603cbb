#pragma once
// The flight-controller link over a serial line: 8N1, no flow control. A reply ends as soon
// as it holds the frame that answers the request; one that never completes ends after 200 ms
// of silence or at 2048 bytes. After a request that ended without its answer, a marker puts
// the line back in step before the next write (see Transmitter): a flight controller busy for
// a second or two answers late, and no quiet gap tells when it is done. A command is done once
// its bytes have left the port; a frame cut short by a write that timed out is completed with
// a wrong checksum before anything else is written, so the flight controller drops it whole
// and reads the next frame from its start.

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
  // How long one frame may take to be written and to leave the port.
  std::chrono::milliseconds write_timeout{1000};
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
  IoStatus write_request(ByteView frame) override;
  void read_waiting() override;
  IoResult<Bytes> read_reply(ReplyEnd& reply, Reading how) override;
  IoStatus write(ByteView frame) override;

 private:
  using Clock = std::chrono::steady_clock;

  SerialTransmitter(Fd port, SerialTiming timing)
      : Transmitter(Resync::Marker), port_(std::move(port)), timing_(timing) {}

  // Writes the frame within the deadline, after what a cut-short frame still owes.
  IoStatus write_all(ByteView frame, Clock::time_point deadline);
  IoStatus write_bytes(ByteView bytes, Clock::time_point deadline, std::size_t& done);
  // Keeps the part of the frame not written, its last byte spoilt, to be written next.
  void spoil_rest(ByteView frame, std::size_t written);
  IoResult<Bytes> read_marker_reply(ReplyEnd& reply);

  Fd port_;
  SerialTiming timing_;
  Bytes spoilt_rest_;  // the rest of a frame cut short, its checksum made wrong
};

// Sets a rate without a termios constant; 0 or the error number.
int set_custom_baudrate(int fd, std::uint32_t baudrate);

}  // namespace vek::msp
