#pragma once
// The daemon's view of the byte transport to the flight controller. A transmitter moves
// frames; it does not build or interpret them.

#include "msp/bytes.hpp"
#include "msp/io_error.hpp"

namespace vek::msp {

class Transmitter {
 public:
  virtual ~Transmitter() = default;

  // Writes one frame and returns the bytes read back as its reply.
  virtual IoResult<Bytes> request(ByteView frame) = 0;

  // Writes one frame and reads nothing.
  virtual IoStatus send(ByteView frame) = 0;
};

}  // namespace vek::msp
