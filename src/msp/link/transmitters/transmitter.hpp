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
#include "msp/link/transmitters/ledger.hpp"
#include "msp/link/transmitters/marker_policy.hpp"

namespace vek::msp {

class Transmitter {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Transmitter() = default;

  // Asked before a request's or a command's bytes go out: after each wait of the link's (`now`
  // false: may it still go?) and right before they do (`now` true: a yes makes them the
  // caller's). False, and nothing is written; its callers have gone or their time is up.
  using WriteClaim = std::function<bool(bool now)>;

  // Writes one frame and returns the bytes read back as its reply. Every byte read is fed
  // to the reply check, and the reading ends once the check holds the answer (or at the
  // transmitter's bound). The caller has set the check to expect this request's reply. A claim
  // refused fails it with IoErrorKind::Other, unwritten.
  IoResult<Bytes> request(ByteView frame, ReplyEnd& reply, const WriteClaim& claim = {});

  // Writes one frame that asks for no reply, only to a flight controller that has answered
  // within the last second (a marker goes first otherwise). Success: written, not yet known to
  // be read (see confirm()). A frame that fails is never delivered later; a claim refused fails
  // it with IoErrorKind::Other, unwritten.
  IoStatus send(ByteView frame, const WriteClaim& claim = {});

  // Confirms that the flight controller has read every frame sent so far: a request written
  // after them (a marker, shared by every command before it) has been answered, in one round
  // trip. An error: what was sent may or may not be acted on.
  virtual IoStatus confirm();
  // Bounds the waits of the next confirm() further (nothing: its own bounds alone), so that it
  // fails while its callers still wait rather than after they have given up.
  void confirm_by(std::optional<Clock::time_point> by) { confirm_by_ = by; }

  // The command send() wrote last: its place in the order of writing (0: none yet).
  std::uint64_t last_command() const { return command_ ? command_->seq : 0; }
  // Told when the flight controller refuses a command: an error reply of the command's id came
  // after it was written and before its confirmation (replies keep the order of the requests).
  // `sure` false: several commands of that id were unconfirmed, and which one it refused cannot
  // be told. Runs on the link's thread, inside the operation that read the reply.
  using Refusal = std::function<void(std::uint64_t command, bool sure)>;
  void on_refusal(Refusal refusal) { on_refusal_ = std::move(refusal); }

  // True while the link is down: the last attempt to reconnect failed. Until a later
  // operation has reconnected, the other commands of a pass need not wait for it again.
  virtual bool reconnect_failed() const { return false; }

  // True when the last operation failed because the flight controller left a marker unanswered
  // (or none could be sent): it is stalled, and the commands waiting now would only wait as
  // long again.
  virtual bool stalled() const { return stalled_; }

  // Changes whenever what is written may no longer follow what was written before on the same
  // input of the flight controller: a replaced connection, a frame written only in part. A DXL
  // fetch answers its forward only on the link the forward went out on.
  std::uint64_t epoch() const { return epoch_; }

  // How long a marker's reply may take before the marker counts as unanswered (both links'
  // usual reply bound; a link's own read bound still ends each read).
  static constexpr std::chrono::milliseconds kMarkerBound{1000};

  // Requests that change nothing on the flight controller, tried in this order as markers:
  // version, board and identity reads first, then the other reads. A firmware that does not
  // know one answers it with an error frame of its id, in order, which serves as well.
  static constexpr std::uint16_t kMarkerCodes[] = {1,   2,   3,   4,   5,   160, 10,  12,  46,
                                                   48,  58,  101, 102, 104, 105, 108, 109, 110,
                                                   121, 127, 130, 150, 151, 222, 223};

 protected:
  // With resync, what is owed is kept in a ledger (see ledger.hpp), and a request is written
  // only when its id is free; markers (requests whose reply is read past) settle what is owed.
  // A transmitter that only wraps another (or a test's fake) leaves this to the link it wraps.
  enum class Resync { None, Marker };
  // marker_bound: how long a marker's reply may take (a test's scripted link shortens it).
  explicit Transmitter(Resync resync = Resync::None,
                       std::chrono::milliseconds marker_bound = kMarkerBound)
      : resync_(resync), markers_(marker_bound) {}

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
  // A frame that asks for no reply; it is written whole or, as far as the flight controller
  // can tell, not at all.
  virtual IoStatus write(ByteView frame) = 0;
  // Before a command: a connection known to be gone is replaced now, so that the command is
  // written after the markers that show the new one answering.
  virtual IoStatus ready_for_command() { return {}; }
  // A marker went unanswered; the flight controller has answered nothing for this long (since
  // the link began, if ever).
  virtual void unanswered(Clock::duration /*silent_for*/) {}
  // The connection frames are written on now.
  virtual std::uint64_t connection() const { return 0; }
  // Reads what has arrived on the current connection without waiting, each frame settling
  // what it answers (see absorb()).
  virtual void read_waiting() {}

  // The end of a marker's wait: its own, or earlier when the marker policy listens only until
  // then (a confirmation that must be done by then, another's marker whose bound ends).
  Clock::time_point marker_deadline(Clock::time_point own) const {
    return listen_until_ && *listen_until_ < own ? *listen_until_ : own;
  }

  // Frames read outside an exchange: each settles what it answers. A frame begun in one read
  // and ended in the next is taken whole (on the same connection).
  void absorb(ByteView bytes);
  // Nothing more is written on this connection.
  void leave(std::uint64_t connection);
  // Commands written on the current connection that no reply has shown read yet.
  bool commands_unconfirmed() const;
  // A reply to a request written on the connection has come.
  bool answered_on(std::uint64_t connection) const { return ledger_.answered_on(connection); }
  void bump_epoch() { ++epoch_; }

 private:
  // What a step with markers must reach before the caller goes on.
  struct Goal {
    enum class Kind { Free, Answering, Confirmed } kind;
    std::uint16_t code = 0;     // Free: this id is owed nowhere
    Ledger::Seq command = 0;    // Confirmed: a reply to a request written after it has come
  };

  bool met(const Goal& goal) const;
  // The newest request owed on this connection whose answer would settle what the goal waits
  // for; `step`: the first seq of the wait (what it wrote itself has this or a later one).
  std::optional<MarkerPolicy::Pending> pending(const Goal& goal, Ledger::Seq step) const;
  // Waits for owed replies, or writes markers, as the marker policy says, until the goal is met;
  // an error when it cannot be now (the flight controller is silent, or the link broke). It runs
  // to its end even when what waits for it is answered meanwhile: a stall it finds fails at once
  // the commands waiting behind it.
  IoStatus bring_in_step(const Goal& goal);
  // Goes over the frames an exchange read: skipped ones that were owed are left out of its
  // skipped list, its answer settles the request (a damaged one leaves it owed), and the frames
  // read after its answer are taken as absorb() takes them.
  void settle(ReplyEnd& reply);
  // True, and the link counted as stalled, when a request of this id cannot be recorded: the
  // ledger is at its bound.
  bool no_room(std::uint16_t code);
  // The frames read after an exchange's answer, and the start of one its read ended in the
  // middle of, as absorb() takes them.
  void settle_after(const ReplyEnd& reply);
  // A whole frame arrived on the current connection: the ledger settles what it answers, and an
  // error reply that answers no request is the refusal of a command of its id.
  void arrived(std::uint16_t code, bool error, Clock::time_point now);
  // An error reply of this id answered no request: the unconfirmed command of the id it refuses.
  void take_refusal(std::uint16_t code);
  // Leaves out of unconfirmed_ the commands confirmed since, and those of connections left.
  void forget_settled();

  Resync resync_;
  Ledger ledger_;
  bool stalled_ = false;
  std::uint64_t epoch_ = 0;
  struct Command {
    std::uint64_t connection;
    Ledger::Seq seq;
  };
  std::optional<Command> command_;  // the newest command written
  // Commands written on the current connection, neither confirmed nor refused yet: what an
  // error reply may refuse.
  struct Unconfirmed {
    std::uint64_t connection;
    Ledger::Seq seq;
    std::uint16_t code;
  };
  std::vector<Unconfirmed> unconfirmed_;
  Refusal on_refusal_;
  std::optional<Clock::time_point> confirm_by_;  // see confirm_by()
  std::optional<Clock::time_point> marker_by_;   // set while a confirmation has that bound
  std::optional<Clock::time_point> listen_until_;  // set while a marker's reply is read
  Clock::time_point began_ = Clock::now();
  MarkerPolicy markers_{kMarkerBound};
  Encoder marker_encoder_{8};  // a marker is a request with no payload
  std::optional<ReplyEnd> marker_reply_;
  Decoder absorbed_{2048};
  std::uint64_t absorbed_connection_ = 0;  // the connection a frame begun in absorbed_ came on
  std::vector<MSPMessage> absorbed_frames_;
};

// Builds the link on the daemon thread; the stop token ends a connect or a reconnect schedule
// early (the build then fails Interrupted).
using TransmitterFactory =
    std::function<IoResult<std::unique_ptr<Transmitter>>(std::stop_token stop)>;

}  // namespace vek::msp
