#pragma once
// The daemon's view of the byte transport to the flight controller. A transmitter moves
// frames; it does not build them, and it reads a reply only as far as the reply check says.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "msp/link/bytes.hpp"
#include "msp/link/codec/decoder.hpp"
#include "msp/link/codec/encoder.hpp"
#include "msp/link/codec/reply_end.hpp"
#include "msp/link/io_error.hpp"

namespace vek::msp {

class Transmitter {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Transmitter() = default;

  // Writes one frame and returns the bytes read back as its reply. Every byte read is fed
  // to the reply check, and the reading ends once the check holds the answer (or at the
  // transmitter's bound). The caller has set the check to expect this request's reply.
  IoResult<Bytes> request(ByteView frame, ReplyEnd& reply);

  // Asked right before a command's bytes go out (after any marker it waits for): false, and
  // the command is not written; its caller has gone or its time is up.
  using WriteClaim = std::function<bool()>;

  // Writes one frame that asks for no reply. A frame that fails is never delivered later; a
  // claim refused fails it with IoErrorKind::Other, unwritten.
  IoStatus send(ByteView frame, const WriteClaim& claim = {});

  // Confirms that the flight controller has read every frame written so far: a request written
  // after them has been answered. An error: what was written may or may not be acted on.
  virtual IoStatus confirm() { return {}; }

  // True while the link is down: the last attempt to reconnect failed. Until a later
  // operation has reconnected, the other commands of a pass need not wait for it again.
  virtual bool reconnect_failed() const { return false; }

  // True when the last request failed because the flight controller left a marker unanswered
  // (or none could be sent): it is stalled, and the commands waiting now would only wait as
  // long again.
  virtual bool stalled() const { return stalled_; }

  // Changes whenever what is written may no longer follow what was written before on the same
  // input of the flight controller: a replaced connection, a frame written only in part. A DXL
  // fetch answers its forward only on the link the forward went out on.
  virtual std::uint64_t epoch() const { return epoch_; }

  // The requests that put the link back in step, in the order they are tried: version, board
  // and identity reads every flight controller answers the same way each time (one that does
  // not know a code answers it with an error frame of that code, which serves as well).
  static constexpr std::uint16_t kMarkerCodes[] = {1, 2, 3, 4, 5, 160};

 protected:
  // MSP frames carry no sequence number, but a flight controller answers the requests of one
  // input in order. So every request written whose reply has not come is remembered, and a
  // request is written only when its id is not among them: its reply is then its own. A reply
  // resolves its request and every one written before it on the same connection (their
  // replies, if any, came before it). A request whose id is still owed waits for a marker, a
  // request of a free id, to come back first. A transmitter that only wraps another (or a
  // test's fake) leaves this to the link it wraps.
  enum class Resync { None, Marker };
  explicit Transmitter(Resync resync = Resync::None) : resync_(resync) {}

  // How a reply is read: kept for the caller, or read past and thrown away (a marker's).
  enum class Reading { Keep, Discard };

  // Without resync: one write and the reading of its reply, as request() describes.
  virtual IoResult<Bytes> exchange(ByteView frame, ReplyEnd& reply);
  // With resync, the two halves of an exchange: the request's write, and its reply's reading
  // (a marker's within the marker bound).
  virtual IoStatus write_request(ByteView /*frame*/) {
    return IoError(IoErrorKind::Unsupported, "write_request");
  }
  virtual IoResult<Bytes> read_reply(ReplyEnd& /*reply*/, Reading /*how*/) {
    return IoError(IoErrorKind::Unsupported, "read_reply");
  }
  // A frame that asks for no reply, taken by the flight controller's side (see send()).
  virtual IoStatus write(ByteView frame) = 0;
  // A marker went unanswered, the n-th in a row. True when the transmitter has replaced its
  // connection for it (the count then starts again).
  virtual bool marker_unanswered(unsigned /*in_a_row*/) { return false; }
  // The connection frames are written on now.
  virtual std::uint64_t connection() const { return 0; }
  // When an earlier connection ended for good (nothing written on it can still be read by the
  // flight controller); nothing while it may still be.
  virtual std::optional<Clock::time_point> ended(std::uint64_t /*connection*/) const {
    return std::nullopt;
  }
  // Waits a short while for an earlier connection to end; true once it has.
  virtual bool await_end(std::uint64_t /*connection*/) { return false; }
  // False for a connection that replaced one whose peer went silent, until the flight
  // controller has answered on it: a command waits for a marker's answer first.
  virtual bool answering() const { return true; }
  // How long after its connection ended an owed reply is still awaited.
  virtual Clock::duration owed_horizon() const { return std::chrono::seconds(60); }
  // A reply came on the current connection; after_last_command: to a request written after
  // the last command, so the flight controller has read every command written on it.
  virtual void replied(bool /*after_last_command*/) {}
  // The whole replies that came on earlier connections since the last call, in order:
  // (connection, reply id). Each resolves what it answers there.
  virtual std::vector<std::pair<std::uint64_t, std::uint16_t>> earlier_replies() { return {}; }

  // Reads what has arrived on the current connection without waiting, each frame resolving
  // what it answers (see absorb()).
  virtual void read_waiting() {}
  // Frames read outside an exchange (what waits before a write): each one resolves what it
  // answers.
  void absorb(ByteView bytes);
  void bump_epoch() { ++epoch_; }

 private:
  // Why a reply of the id may still come.
  enum class Owing {
    Reply,    // its request was written and has not been answered
    Damaged,  // its reply came damaged: the whole one may follow, even after later replies
    Extra,    // a frame of the id came that nothing asked for: one asked may have been
              // answered with another's reply, so the id waits for a marker
  };
  struct Owed {
    std::uint16_t code;
    std::uint64_t connection;
    std::uint64_t sequence;  // order of writing
    Clock::time_point written;
    Owing owing = Owing::Reply;
  };

  IoResult<Bytes> tracked_request(std::uint16_t code, ByteView frame, ReplyEnd& reply);
  // Sends markers until the code is no longer owed (nothing: until nothing is owed on the
  // current connection); an error when that cannot be done now.
  IoStatus bring_in_step(std::optional<std::uint16_t> code);
  bool blocks(const Owed& o, std::optional<std::uint16_t> code) const;
  void remember(std::uint16_t code);
  // The reply of this id has come: its request and what came before it are resolved. False
  // when no request of the id was owed.
  bool resolved(std::uint16_t code);
  // Goes over the frames an exchange read past; those that answered owed requests are left
  // out of its skipped ones.
  void settle(ReplyEnd& reply);
  void forget_expired();
  // A frame read past that nothing owed explains.
  void unexpected(std::uint16_t code);
  // Resolves what the replies that came on earlier connections answer.
  void take_earlier_replies();
  const Owed* owed(std::uint16_t code) const;
  std::optional<std::uint16_t> free_marker() const;

  Resync resync_;
  std::vector<Owed> owed_;  // oldest first; no two of one id
  std::uint64_t sequence_ = 0;
  std::uint64_t set_sequence_ = 0;  // the sequence of the last frame that asks for no reply
  unsigned unanswered_ = 0;
  bool stalled_ = false;
  std::uint64_t epoch_ = 0;
  Encoder marker_encoder_{8};  // a marker is a request with no payload
  std::optional<ReplyEnd> marker_reply_;
  Decoder absorbed_{2048};
  std::vector<MSPMessage> absorbed_frames_;
};

// Builds the link on the daemon thread; the stop token ends a connect or a reconnect schedule
// early (the build then fails Interrupted).
using TransmitterFactory =
    std::function<IoResult<std::unique_ptr<Transmitter>>(std::stop_token stop)>;

}  // namespace vek::msp
