/*
 * Sorts the frames in a stream of bytes into the answer, those before it and those after it. feed
 * hands each byte to next_byte, which runs the decoder and records the frame in progress, and then
 * files any frame that was completed. Each new watch goes through expect, which also resets the
 * decoder, so half a frame from the last watch cannot run into the next.
 */
#include "msp/link/codec/reply_end.hpp"

namespace vek::msp {

std::optional<std::uint16_t> request_code(ByteView frame) {
  // Five bytes reach the V1 id at index 4; the V2 id also needs index 5, hence the second size
  // check.
  if (frame.size() < 5 || frame[0] != '$' || frame[2] != '<') return std::nullopt;
  if (frame[1] == 'M') return frame[4];
  if (frame[1] == 'X' && frame.size() >= 6) {
    return static_cast<std::uint16_t>(frame[4] | frame[5] << 8);
  }
  return std::nullopt;
}

ReplyEnd::ReplyEnd(std::size_t capacity) : decoder_(capacity) {}

void ReplyEnd::expect(std::uint16_t code) {
  decoder_.reset();
  code_ = code;
  answer_.reset();
  skipped_.clear();
  passed_.clear();
  after_.clear();
  unfinished_.clear();
}

void ReplyEnd::expect_reply_to(ByteView request) {
  // The 0 is a placeholder, replaced at once by the id or by nothing.
  expect(0);
  code_ = request_code(request);
}

bool ReplyEnd::feed(ByteView bytes) {
  for (std::uint8_t b : bytes) {
    if (!next_byte(b)) continue;
    MSPMessage& frame = completed_.back();
    // The first answer stands: later frames are noted here even when they carry the same id.
    if (answer_) {
      after_.push_back({frame.code, frame.checksum_error, frame.is_error});
    } else if (!code_ || frame.code == *code_ || frame.checksum_error) {
      answer_ = std::move(frame);
    } else {
      skipped_.push_back(frame.code);
      passed_.push_back({frame.code, false, frame.is_error});
    }
    // next_byte takes a non-empty list as the sign of a finished frame, so it must be emptied
    // before the next byte.
    completed_.clear();
  }
  return answer_.has_value();
}

bool ReplyEnd::next_byte(std::uint8_t b) {
  // Read before the decoder moves on: it tells whether this byte is the first of a frame.
  const bool between = decoder_.state() == DecoderState::Idle;
  if (decoder_.feed(b, completed_) || decoder_.state() == DecoderState::Idle) {
    unfinished_.clear();  // a frame ended, or these bytes began none
    return !completed_.empty();
  }
  if (between) unfinished_.clear();
  unfinished_.push_back(b);
  return false;
}

}  // namespace vek::msp
