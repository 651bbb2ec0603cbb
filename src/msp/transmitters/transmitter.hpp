#pragma once
// The daemon's view of the byte transport to the flight controller. A transmitter moves
// frames; it does not build them, and it reads a reply only as far as the reply check says.

#include "msp/bytes.hpp"
#include "msp/codec/reply_end.hpp"
#include "msp/io_error.hpp"

namespace vek::msp {

class Transmitter {
 public:
  virtual ~Transmitter() = default;

  // Writes one frame and returns the bytes read back as its reply. Every byte read is fed
  // to the reply check, and the reading ends once the check holds the answer (or at the
  // transmitter's bound). The caller has set the check to expect this request's reply.
  virtual IoResult<Bytes> request(ByteView frame, ReplyEnd& reply) = 0;

  // Writes one frame and reads nothing.
  virtual IoStatus send(ByteView frame) = 0;

  // True while the link is down: the last attempt to reconnect failed. Until a later
  // operation has reconnected, the other commands of a pass need not wait for it again.
  virtual bool reconnect_failed() const { return false; }
};

}  // namespace vek::msp
