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
// Nothing that guards an id is ever forgotten: an entry goes only when a reply settles it.
// Markers of one id on one connection share an entry (a long stall reuses a few ids over and
// over); stray frames beyond the bound are kept as a set of ids, settled together. Requests of
// distinct ids are few; the link asks has_room() before it writes one, and a link that owes so
// much is taken as stalled rather than written to.
//
// No I/O and no clock of its own: the link tells it what was written, what arrived and when.

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vek::msp {

class Ledger {
 public:
  using Clock = std::chrono::steady_clock;
  using Seq = std::uint64_t;

  // Replies that may still come: one request, several markers of one id, or stray frames.
  struct Owed {
    std::uint16_t code = 0;
    std::uint64_t connection = 0;
    Seq seq = 0;           // its place in the order of writing (of the newest, for markers)
    bool damaged = false;  // its reply came damaged: only a whole copy or a later reply settles it
    bool extra = false;    // a frame nothing asked for came: more of the id may follow it
    bool marker = false;   // written only to be answered; its reply is read past
    std::uint32_t replies = 1;  // markers of the id written on the connection, still owed
    // Where the next reply of the id settles up to: the oldest marker's seq. Only its own is
    // known; replies after it settle no more until the last, which settles up to `seq`.
    Seq first = 0;
    Clock::time_point written{};  // when the newest request was written
  };

  // What an arriving whole frame was.
  enum class Arrival {
    Answer,      // the reply to a request still owed
    Unexpected,  // nothing asked for it (a duplicate, or an extra reply)
    Ignored,     // read on a connection left behind, and nothing there asked for it
  };

  // A request of this id was written on the connection at `at`; it must not be owed, unless it
  // is a marker: replies of one id come in the order their requests were written, so each
  // settles the oldest request of its id still owed. Recorded whether or not there was room.
  Seq request_written(std::uint16_t code, std::uint64_t connection, bool marker = false,
                      Clock::time_point at = {});
  // A frame that asks for no reply (a command) was written on the connection.
  Seq command_written(std::uint64_t connection);
  // A whole frame of this id arrived on the connection; `current`: the connection written on
  // now (frames read on a connection left behind settle only what was asked there).
  Arrival arrived(std::uint16_t code, std::uint64_t connection, bool current, Clock::time_point now);
  // The reply to the oldest request of this id still owed came damaged.
  void damaged(std::uint16_t code);
  // Nothing more is written on the connection.
  void left(std::uint64_t connection);

  // True when a request of this id may be recorded without going past the bound: below it, or
  // a marker that joins the entry of its id on the connection.
  bool has_room(std::uint16_t code, std::uint64_t connection, bool marker) const;
  // True when requests fill the bound: only markers that join their id's entry may go.
  bool full() const;
  // The owed reply that keeps a request of this id from being written; nothing: it may go.
  std::optional<Owed> blocker(std::uint16_t code) const;
  // The newest request on the connection whose reply may still come whole (not a damaged or
  // an extra one): waiting for it settles everything written before it.
  const Owed* newest_request(std::uint64_t connection) const;
  // True once a reply to a request written after this command came: the flight controller has
  // read it.
  bool confirmed(std::uint64_t connection, Seq command) const;
  // True once a reply to a request written on the connection has come.
  bool answered_on(std::uint64_t connection) const;
  // The id for a marker on the connection: the first of the candidates with nothing owed; when
  // every one is, the one whose oldest owed request is the newest (its reply, taken for that
  // request's, then settles the most), never one a stray frame came of. Without room, only an
  // id whose markers the new one can join. Nothing when none fits.
  std::optional<std::uint16_t> marker_id(std::span<const std::uint16_t> candidates,
                                         std::uint64_t connection = 0) const;
  // Greater than every seq handed out so far.
  Seq next_seq() const { return seq_ + 1; }
  // When a reply last settled something; nothing before the first.
  std::optional<Clock::time_point> last_answer() const { return last_answer_; }
  // The entries, in the order they were made (stray frames beyond the bound not among them).
  const std::vector<Owed>& owed() const { return owed_; }
  // Stray frames kept as a set of ids beyond the bound (see above); 0 when none.
  std::size_t stray_ids_beyond_bound() const { return spill_ ? spill_->ids.count() : 0; }

  // The most entries of requests, and of stray frames, each. Beyond it a request that would
  // make a new entry is not written, and a stray frame's id joins a set of such ids (which
  // stays within 8 KiB).
  static constexpr std::size_t kCapacity = 512;

 private:
  // Stray frames that found the entries full: every id among them is guarded until a reply to
  // a request written after the newest of them.
  struct Spill {
    std::bitset<65536> ids;
    std::uint64_t connection = 0;
    Seq seq = 0;
  };

  const Owed* find(std::uint16_t code) const;
  Owed* find(std::uint16_t code);
  // The entry a marker of this id written on the connection joins; nothing: a new one.
  const Owed* joinable(std::uint16_t code, std::uint64_t connection) const;
  Owed* joinable(std::uint16_t code, std::uint64_t connection);
  bool strayed(std::uint16_t code) const;
  std::size_t count(bool extra) const;
  // Whether a reply settling up to `seq` on the connection `answered` settles what was owed
  // at `owed_seq` on `owed_connection`.
  bool settles(std::uint64_t answered, Seq seq, std::uint64_t owed_connection, Seq owed_seq) const;
  // Settles the entry and everything it answers for.
  void settle(Owed& answered, Clock::time_point now);

  std::vector<Owed> owed_;        // in the order made; for one id, its oldest first
  std::unique_ptr<Spill> spill_;  // made only when entries are full
  // Connections left behind and the last seq written before each was left.
  std::vector<std::pair<std::uint64_t, Seq>> left_;
  // Per connection, the newest request whose reply came: commands before it are confirmed.
  std::vector<std::pair<std::uint64_t, Seq>> answered_;
  Seq seq_ = 0;
  std::optional<Clock::time_point> last_answer_;
};

}  // namespace vek::msp
