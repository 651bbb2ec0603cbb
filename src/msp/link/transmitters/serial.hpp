#pragma once
// The flight-controller link over a serial line: 8N1, no flow control. A reply ends as soon
// as it holds the frame that answers the request; one that never completes ends after 200 ms
// of silence or at 2048 bytes. After a request that ended without its answer, the next write
// waits until the line has been quiet for a short gap, discarding what arrives meanwhile, so
// that a late reply is not taken for the next one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "msp/link/transmitters/fd.hpp"
#include "msp/link/transmitters/transmitter.hpp"

namespace vek::msp {

// How the line is brought back in step after a request that went unanswered.
struct SerialResync {
  // The silence that shows nothing more is on its way. Zero: a few frame times at the rate.
  std::chrono::milliseconds quiet_gap{0};
  // The longest the discarding may take: a line that never falls quiet cannot hold the link.
  std::chrono::milliseconds bound{1000};
};

class SerialTransmitter final : public Transmitter {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{200};

  // Opens and configures the device; every failure is kind Other with the system's text.
  // Rates without a termios constant are set through termios2.
  static IoResult<std::unique_ptr<SerialTransmitter>> open(const std::string& path,
                                                           std::uint32_t baudrate,
                                                           SerialResync resync = {});

  IoStatus send(ByteView frame) override;

  // The quiet gap used at this rate when none is given: four 64-byte frames' time, at least
  // 20 ms (USB adapters hand bytes over in bursts) and at most the 200 ms reply silence.
  static std::chrono::milliseconds quiet_gap_for(std::uint32_t baudrate);

 protected:
  IoResult<Bytes> exchange(ByteView frame, ReplyEnd& reply) override;
  void out_of_step() override { out_of_step_ = true; }

 private:
  SerialTransmitter(Fd port, SerialResync resync) : port_(std::move(port)), resync_(resync) {}

  IoStatus write_all(ByteView frame);
  // Before a write after an unanswered request: discards until the quiet gap, then clears
  // the input.
  IoStatus resync_if_needed();

  Fd port_;
  SerialResync resync_;
  bool out_of_step_ = false;
};

// Sets a rate without a termios constant; 0 or the error number.
int set_custom_baudrate(int fd, std::uint32_t baudrate);

}  // namespace vek::msp
