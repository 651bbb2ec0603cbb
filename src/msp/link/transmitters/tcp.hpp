#pragma once
// The flight-controller link over TCP: connects at start with a fixed reconnect schedule, and
// reads each reply until the frame that answers it. A connection found gone is replaced only
// while the link gets ready (before a request or a marker), never by a command's write: a
// command goes only on a connection the flight controller has answered a marker on, and one
// that finds its connection gone fails unwritten. After a request that ended without its
// answer, a marker puts the link back in step (see Transmitter); a late reply alone never
// replaces the connection, since a flight controller with one input behind TCP answers on
// whichever connection is current. A connection is replaced only when the peer has stopped
// reading (a write that cannot complete), has closed it, or has left markers unanswered for a
// while (a deaf peer); while it stays silent, each further replacement waits twice as long.
// Every wait is bounded and ends early on stop.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "msp/link/transmitters/fd.hpp"
#include "msp/link/transmitters/retiring.hpp"
#include "msp/link/transmitters/socket_address.hpp"
#include "msp/link/transmitters/transmitter.hpp"

namespace vek::msp {

inline constexpr std::string_view kTcpLogTarget = "vek_api_msp::transmitters::tcp";

struct ReconnectStep {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds pause_after_failure;
};

struct TcpTiming {
  std::chrono::milliseconds connect_timeout{2000};
  std::array<ReconnectStep, 3> reconnect{{
      {std::chrono::milliseconds(500), std::chrono::milliseconds(500)},
      {std::chrono::milliseconds(500), std::chrono::milliseconds(700)},
      {std::chrono::milliseconds(700), std::chrono::milliseconds(1100)},
  }};
  // How long a request waits for its reply; a silent peer then fails with TimedOut.
  std::chrono::milliseconds reply_timeout{1000};
  // The bound of the first request on a fresh connection: a flight controller that is still
  // starting answers late, and is not to be taken for a dead one.
  std::chrono::milliseconds first_reply_timeout{5000};
  // How long one frame may take to be written; a peer that stops reading then fails the
  // exchange with TimedOut, and the connection is replaced by the next write.
  std::chrono::milliseconds write_timeout{1000};
  // How long the peer may answer nothing, while markers go unanswered, before its connection
  // is replaced: a flight controller that stalls keeps its connection, and answers what waits
  // on it when it resumes; one deaf to this connection for this long gets a new one. While it
  // stays silent, each new connection is kept twice as long as the one before (at most
  // eight times this) before it is replaced in turn.
  std::chrono::milliseconds silence_before_replacing{10000};
  // The longest a connection given up on is kept open (read, what it sends discarded) when the
  // flight controller has neither closed it nor answered on a later one, and how many such
  // connections are held at once (while that many are, a silent peer keeps its connection).
  std::chrono::milliseconds retire_linger{600000};
  std::size_t retire_capacity = 4;
  // The longest a command left unconfirmed on a connection given up on holds later commands
  // back, when that connection is not done before (see RetiredConnection).
  std::chrono::milliseconds commands_held_at_most{60000};
  // The pause after a failed reconnect attempt. Empty: a sleep that ends early on stop.
  std::function<void(std::chrono::milliseconds, std::stop_token)> pause;
};

// Three connection attempts on the schedule of the timing; a connected stream with no-delay
// on, or NotConnected once all three have failed.
IoResult<Fd> reconnect(const SocketAddress& address, const TcpTiming& timing,
                       std::stop_token stop = {});

class TcpTransmitter final : public Transmitter {
 public:
  // Parses the address (InvalidInput when it is no IP literal with a port), connects, and on
  // failure follows the reconnect schedule. A stop request cuts the schedule short.
  static IoResult<std::unique_ptr<TcpTransmitter>> create(std::string_view address,
                                                          TcpTiming timing = {},
                                                          std::stop_token stop = {});

  bool reconnect_failed() const override { return reconnect_failed_; }

  const SocketAddress& address() const { return address_; }

 protected:
  IoStatus write_request(ByteView frame) override;
  IoResult<Bytes> read_reply(ReplyEnd& reply, Reading how) override;
  // Writes on the current connection only: one found gone fails the command unwritten, and so
  // does a connection given up on while a command on it was unconfirmed, until that connection
  // is done (see RetiredConnection) or the hold's bound has passed. A command cut short by the
  // write bound is never delivered (its connection is reset).
  IoStatus write(ByteView frame) override;
  IoStatus ready_for_command() override;
  // Replaces a connection whose peer has been silent too long, while there is room to keep it.
  void unanswered(Clock::duration silent_for) override;
  std::uint64_t connection() const override { return connection_; }
  void read_waiting() override {
    if (stream_.valid()) (void)drain();
  }

 private:
  // Why a connection is given up on: its peer closed or broke it, or the peer is there but
  // neither reads nor answers (its replacement then talks to a running flight controller and
  // gets the usual reply bound).
  enum class GiveUp { PeerGone, PeerSilent };

  TcpTransmitter(SocketAddress address, Fd stream, TcpTiming timing, std::stop_token stop);

  // Before each write; false when the connection is no longer usable.
  bool drain();
  IoStatus write_frame(ByteView frame);
  // A usable connection: the current one while its peer has not closed it, else a new one.
  IoStatus connected();
  void give_up(GiveUp why);
  // True while a command given up on unconfirmed may still be read by the flight controller.
  bool commands_held();
  // Once the flight controller has answered on the current connection, the retirer is told:
  // what was given up on before it has been answered past.
  void note_answers();

  SocketAddress address_;
  Fd stream_;  // invalid once given up on (a failed write, a lost reply): the next write reconnects
  TcpTiming timing_;
  std::stop_token stop_;
  mutable ConnectionRetirer retirer_;
  std::uint64_t connection_ = 0;  // the number of the current connection, or of the next one
  bool fresh_ = true;  // no request has been made on this connection yet
  // The connection was given up on while its peer ran (silent or not reading): the first
  // exchange of its replacement gets the usual reply bound, so that a mere stall does not hold
  // the daemon for the longer one. A peer that closed (a restart) gets the longer one.
  bool replacing_silent_ = false;
  bool reconnect_failed_ = false;
  // A connection given up on with a command unconfirmed: later commands wait until the
  // retirer's rule says it is done (the moment it may be closed), or until `until`. A flight
  // controller with one input has read the command before it answers the marker a later one
  // waits for on the new connection; one with an input per connection may still read the old
  // connection after the hold and act on the command late.
  struct Held {
    std::uint64_t connection;
    Clock::time_point until;
  };
  std::optional<Held> held_;
  // Silent connections replaced since the flight controller last answered, and when the last
  // one was: each further one waits twice as long.
  int silent_replacements_ = 0;
  Clock::time_point replaced_at_{};
};

}  // namespace vek::msp
