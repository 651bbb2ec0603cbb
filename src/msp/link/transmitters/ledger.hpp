#pragma once
// What the link still owes the flight controller's replies, kept by order alone.
//
// MSP frames carry no sequence number, but a flight controller answers the requests of one
// input in the order it reads them: a reply (or the whole copy of a damaged one) comes before
// the replies to later requests. So a reply to a request settles every request written before
// it on its connection, and every request of a connection that was left before it was written
// (over one input behind TCP, the old connection's replies come first on the new one). A
// request is written only when no reply of its id may still come: its reply is then its own.
//
// No I/O and no clock of its own: the link tells it what was written, what arrived and when.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vek::msp {

class Ledger {
 public:
  using Clock = std::chrono::steady_clock;
  using Seq = std::uint64_t;

  // One reply that may still come.
  struct Owed {
    std::uint16_t code = 0;
    std::uint64_t connection = 0;
    Seq seq = 0;           // its place in the order of writing
    bool damaged = false;  // its reply came damaged: only a whole copy or a later reply settles it
    bool extra = false;    // a frame nothing asked for came: more of the id may follow it
    bool marker = false;   // written only to be answered; its reply is read past
  };

  // What an arriving whole frame was.
  enum class Arrival {
    Answer,      // the reply to a request still owed
    Unexpected,  // nothing asked for it (a duplicate, or an extra reply)
    Ignored,     // read on a connection left behind, and nothing there asked for it
  };

  // A request of this id was written on the connection; it must not be owed, unless it is a
  // marker: replies of one id come in the order their requests were written, so each settles
  // the oldest request of its id still owed.
  Seq request_written(std::uint16_t code, std::uint64_t connection, bool marker = false);
  // A frame that asks for no reply (a command) was written on the connection.
  Seq command_written(std::uint64_t connection);
  // A whole frame of this id arrived on the connection; `current`: the connection written on
  // now (frames read on a connection left behind settle only what was asked there).
  Arrival arrived(std::uint16_t code, std::uint64_t connection, bool current, Clock::time_point now);
  // The reply to the newest request of this id came damaged.
  void damaged(std::uint16_t code);
  // Nothing more is written on the connection.
  void left(std::uint64_t connection);

  // The owed reply that keeps a request of this id from being written; nothing: it may go.
  const Owed* blocker(std::uint16_t code) const;
  // The newest request on the connection whose reply may still come whole (not a damaged or
  // an extra one): waiting for it settles everything written before it.
  const Owed* newest_request(std::uint64_t connection) const;
  // True once a reply to a request written after this command came: the flight controller has
  // read it.
  bool confirmed(std::uint64_t connection, Seq command) const;
  // True once a reply to a request written on the connection has come.
  bool answered_on(std::uint64_t connection) const;
  // The id for a marker: the first of the candidates with nothing owed; when every one is, the
  // one whose oldest owed request is the newest (its reply, taken for that request's, then
  // settles the most), never one a stray frame came of. Nothing only without candidates.
  std::optional<std::uint16_t> marker_id(std::span<const std::uint16_t> candidates) const;
  // Greater than every seq handed out so far.
  Seq next_seq() const { return seq_ + 1; }
  // When a reply last settled something; nothing before the first.
  std::optional<Clock::time_point> last_answer() const { return last_answer_; }
  const std::vector<Owed>& owed() const { return owed_; }

  // The most entries kept: beyond it unexplained frames are forgotten first, then the newest of
  // several markers of one id (a reply of it later is then a stray frame, which is safe), so a
  // long stall or a peer that sends stray ids cannot grow the ledger.
  static constexpr std::size_t kCapacity = 512;

 private:
  const Owed* find(std::uint16_t code) const;
  // Settles the entry and everything it answers for.
  void settle(const Owed& answered, Clock::time_point now);
  void bound();

  std::vector<Owed> owed_;  // in the order of writing; no two of one id
  // Connections left behind and the last seq written before each was left.
  std::vector<std::pair<std::uint64_t, Seq>> left_;
  // Per connection, the newest request whose reply came: commands before it are confirmed.
  std::vector<std::pair<std::uint64_t, Seq>> answered_;
  Seq seq_ = 0;
  std::optional<Clock::time_point> last_answer_;
};

}  // namespace vek::msp
