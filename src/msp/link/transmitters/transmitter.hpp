#pragma once
// The daemon's view of the byte transport to the flight controller. A transmitter moves
// frames; it does not build them, and it reads a reply only as far as the reply check says.

#include <functional>
#include <memory>
#include <stop_token>

#include "msp/link/bytes.hpp"
#include "msp/link/codec/reply_end.hpp"
#include "msp/link/io_error.hpp"

namespace vek::msp {

class Transmitter {
 public:
  virtual ~Transmitter() = default;

  // Writes one frame and returns the bytes read back as its reply. Every byte read is fed
  // to the reply check, and the reading ends once the check holds the answer (or at the
  // transmitter's bound). The caller has set the check to expect this request's reply.
  //
  // MSP frames carry no sequence number: once a request has ended without its answer (a
  // reply time-out above all), that answer may still come and would be taken for the reply
  // to the next request of the same id. So the link is no longer trusted to be in step, and
  // the transmitter puts it back in step before its next write.
  IoResult<Bytes> request(ByteView frame, ReplyEnd& reply) {
    auto bytes = exchange(frame, reply);
    if (!reply.answered()) out_of_step();
    return bytes;
  }

  // Writes one frame and reads nothing.
  virtual IoStatus send(ByteView frame) = 0;

  // True while the link is down: the last attempt to reconnect failed. Until a later
  // operation has reconnected, the other commands of a pass need not wait for it again.
  virtual bool reconnect_failed() const { return false; }

 protected:
  // One write and the reading of its reply, as request() describes.
  virtual IoResult<Bytes> exchange(ByteView frame, ReplyEnd& reply) = 0;

  // A request ended without its answer: whatever it may still bring must answer nothing.
  virtual void out_of_step() {}
};

// Builds the link on the daemon thread; the stop token ends a connect or a reconnect schedule
// early (the build then fails Interrupted).
using TransmitterFactory =
    std::function<IoResult<std::unique_ptr<Transmitter>>(std::stop_token stop)>;

}  // namespace vek::msp
