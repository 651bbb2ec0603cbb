#pragma once
// What decoding a client's HTTP/2 header blocks may cost the server. HPACK lets one byte name a
// 4 KB entry of the dynamic table, so a frame of 16 KB may decode to 64 MB: the bytes a client
// sends say nothing of the work they ask for. So the work is counted as it is done, in decoded
// fields, each counted as HTTP/2 counts a header list (name, value and 32 bytes), and bounded
// twice by the one count:
// - one header block (a request's head, or its trailers) decodes to kBlockLimit at most, the
//   bound of an HTTP/1 head. Past it the connection is sent GOAWAY and closed at once: the rest
//   of the block cannot be skipped (the HPACK table must be kept in step), so the only way to
//   spend nothing more on it is to stop reading the connection.
// - one turn of the connection's event loop decodes kTurnLimit at most. Past it the connection
//   takes in nothing more of what it has read until its next turn, which comes after the loop
//   has served its other connections: a client that sends blocks within the bound as fast as it
//   can costs the others a turn's work at a time.
//
//   HeaderDecoding decoding;                              // one per connection
//   decoding.next_turn();                                 // before taking in what was read
//   decoding.begin_block();                               // a HEADERS frame begins
//   switch (decoding.field(name.size(), value.size())) {  // each field decoded
//     case HeaderDecoding::Field::over: go_away();
//     case HeaderDecoding::Field::last_this_turn: pause();
//   }
//
// The class does no I/O: it counts what it is told.

#include <cstddef>
#include <cstdint>

namespace vek::http {

class HeaderDecoding {
 public:
  static constexpr std::size_t kBlockLimit = 64 * 1024;
  static constexpr std::size_t kFieldOverhead = 32;
  static constexpr std::size_t kTurnLimit = kBlockLimit;

  enum class Field {
    kept,            // go on
    last_this_turn,  // the turn's work is done: the rest waits for the next turn
    over,            // the block is past its bound: the connection goes
  };

  void begin_block() { block_ = 0; }
  void next_turn() { turn_ = 0; }

  Field field(std::size_t name_size, std::size_t value_size) {
    const std::size_t size = name_size + value_size + kFieldOverhead;
    block_ += size;
    if (block_ > kBlockLimit) return Field::over;
    turn_ += size;
    return turn_ >= kTurnLimit ? Field::last_this_turn : Field::kept;
  }

 private:
  std::size_t block_ = 0;
  std::size_t turn_ = 0;
};

}  // namespace vek::http
