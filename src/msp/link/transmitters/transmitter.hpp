#pragma once
// The daemon's view of the byte transport to the flight controller. A transmitter moves
// frames; it does not build them, and it reads a reply only as far as the reply check says.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "msp/link/bytes.hpp"
#include "msp/link/codec/encoder.hpp"
#include "msp/link/codec/reply_end.hpp"
#include "msp/link/io_error.hpp"

namespace vek::msp {

class Transmitter {
 public:
  virtual ~Transmitter() = default;

  // Writes one frame and returns the bytes read back as its reply. Every byte read is fed
  // to the reply check, and the reading ends once the check holds the answer (or at the
  // transmitter's bound). The caller has set the check to expect this request's reply.
  IoResult<Bytes> request(ByteView frame, ReplyEnd& reply);

  // Writes one frame and reads nothing.
  IoStatus send(ByteView frame);

  // True while the link is down: the last attempt to reconnect failed. Until a later
  // operation has reconnected, the other commands of a pass need not wait for it again.
  virtual bool reconnect_failed() const { return false; }

  // False from an exchange that ended without its answer until a marker has come back.
  bool in_step() const { return owed_.empty(); }

  // The requests that put the link back in step, in the order they are tried: the version
  // reads every flight controller answers (one that does not know a code answers it with an
  // error frame of that code, which serves as well).
  static constexpr std::uint16_t kMarkerCodes[] = {1, 2, 3};

 protected:
  // MSP frames carry no sequence number: once a request has ended without its answer (a
  // reply time-out above all), that answer may still come and would be taken for the reply
  // to a later request of the same id. Replies come in order, so a request whose reply cannot
  // be taken for any owed one (a marker) brings the link back in step once its reply is read:
  // everything late came before it. Until then nothing else is written. A transmitter that
  // only wraps another (or a test's fake) leaves this to the link it wraps.
  enum class Resync { None, Marker };
  explicit Transmitter(Resync resync = Resync::None) : resync_(resync) {}

  // One write and the reading of its reply, as request() describes.
  virtual IoResult<Bytes> exchange(ByteView frame, ReplyEnd& reply) = 0;
  // The marker's exchange: reads and discards until the marker's reply, within the
  // transmitter's marker bound. By default a plain exchange.
  virtual IoResult<Bytes> marker_exchange(ByteView frame, ReplyEnd& reply) {
    return exchange(frame, reply);
  }
  // One write, nothing read.
  virtual IoStatus write(ByteView frame) = 0;
  // A marker went unanswered, the n-th in a row. True when the transmitter has replaced its
  // connection for it (the count then starts again).
  virtual bool marker_unanswered(unsigned /*in_a_row*/) { return false; }

 private:
  IoStatus bring_in_step();
  void owe(std::uint16_t code);
  std::uint16_t next_marker() const;

  Resync resync_;
  // The ids whose replies may still come, the latest last: the lost request's, then each
  // marker that went unanswered. A marker never carries one of them.
  std::vector<std::uint16_t> owed_;
  unsigned unanswered_ = 0;
  Encoder marker_encoder_{8};  // a marker is a request with no payload
  std::optional<ReplyEnd> marker_reply_;
};

// Builds the link on the daemon thread; the stop token ends a connect or a reconnect schedule
// early (the build then fails Interrupted).
using TransmitterFactory =
    std::function<IoResult<std::unique_ptr<Transmitter>>(std::stop_token stop)>;

}  // namespace vek::msp
