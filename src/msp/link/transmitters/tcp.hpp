#pragma once
// The flight-controller link over TCP: connects at start with a fixed reconnect schedule,
// reconnects when a write finds the connection gone (and writes once more), and reads each
// reply until the frame that answers it. After a request that ended without its answer, a
// marker puts the link back in step (see Transmitter); a late reply alone never replaces the
// connection, since a flight controller with one input behind TCP answers on whichever
// connection is current. A connection is replaced only when the peer has stopped reading (a
// write that cannot complete) or has left markers unanswered for a while (a deaf peer).
// Every wait is bounded and ends early on stop.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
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
  // on it when it resumes; one deaf to this connection for this long gets a new one.
  std::chrono::milliseconds silence_before_replacing{10000};
  // How long a connection given up on is still read (and what it sends discarded) before it
  // is closed, and how many such connections are held at once: a flight controller that
  // resumes after a long stall must find the connections it owes replies on still open. While
  // that many are held, a silent peer keeps its connection.
  std::chrono::milliseconds retire_linger{60000};
  std::size_t retire_capacity = 4;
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
  IoStatus write_request(ByteView frame) override { return write_frame(frame, Asks::Reply); }
  IoResult<Bytes> read_reply(ReplyEnd& reply, Reading how) override;
  // Commands are refused while a connection given up on may still hand the peer commands it
  // has not read; a command cut short by the write bound is never delivered (its connection
  // is reset).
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
  // What a frame asks of the flight controller: a reply (a request), or nothing (a command,
  // which must not overtake commands a connection given up on may still deliver).
  enum class Asks { Reply, Nothing };

  TcpTransmitter(SocketAddress address, Fd stream, TcpTiming timing, std::stop_token stop);

  // Before each write; false when the connection is no longer usable.
  bool drain();
  IoStatus write_frame(ByteView frame, Asks asks);
  // A usable connection: the current one while its peer has not closed it, else a new one.
  IoStatus connected(Asks asks);
  void give_up(GiveUp why);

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
};

}  // namespace vek::msp
