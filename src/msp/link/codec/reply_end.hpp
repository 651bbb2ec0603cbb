#pragma once
// Where the reply to one request ends: the first complete frame that answers it. A frame
// with another command id (a late reply to an earlier request, say) is passed over and the
// reading goes on; a frame whose checksum fails answers, since its id cannot be trusted.
// Both transmitters read until this check is satisfied, and the daemon takes the answer
// from it, so the bytes are decoded once. What the same read brought after the answer is
// decoded too, for the link to account for: whole frames, and the start of one; so is the start
// of a frame that a read ended in the middle of without an answer.

#include <cstdint>
#include <optional>
#include <vector>

#include "msp/link/bytes.hpp"
#include "msp/link/codec/decoder.hpp"

namespace vek::msp {

// The command id a request frame carries ('$M<' or '$X<' head); nothing for other bytes.
std::optional<std::uint16_t> request_code(ByteView frame);

class ReplyEnd {
 public:
  // 2048 bytes: the most a transmitter reads back for one request.
  explicit ReplyEnd(std::size_t capacity = 2048);

  // Starts watching for the answer to a request with this id; the last watch is forgotten.
  void expect(std::uint16_t code);
  // The same for a request frame; when its id cannot be read, any complete frame answers.
  void expect_reply_to(ByteView request);

  // Consumes the next bytes read back; true once they hold the answer. Bytes after the
  // answer end up in after_answer() and unfinished().
  bool feed(ByteView bytes);

  // The id watched for; nothing when any complete frame answers.
  std::optional<std::uint16_t> expected() const { return code_; }
  bool answered() const { return answer_.has_value(); }
  const std::optional<MSPMessage>& answer() const { return answer_; }
  // The ids of the frames passed over, in arrival order.
  const std::vector<std::uint16_t>& skipped() const { return skipped_; }
  // Leaves out of skipped() the frames the link expected (late replies it still owed).
  void expected_skipped(std::vector<std::uint16_t> unexpected) { skipped_ = std::move(unexpected); }

  // A whole frame read past: before the answer, or after it.
  struct Behind {
    std::uint16_t code = 0;
    bool damaged = false;  // its checksum failed: its id cannot be trusted
    bool error = false;    // an error reply ('!'): the flight controller refused its request
    bool operator==(const Behind&) const = default;
  };
  // The frames passed over before the answer, in arrival order, as read (never damaged: a
  // damaged frame answers).
  const std::vector<Behind>& passed() const { return passed_; }
  // The whole frames read after the answer, in arrival order.
  const std::vector<Behind>& after_answer() const { return after_; }
  // The bytes of a frame begun and not ended by the bytes fed so far (one cut short by the end
  // of a read, whose rest the next read brings).
  const Bytes& unfinished() const { return unfinished_; }

 private:
  // Feeds one byte to the decoder and keeps the bytes of the frame it is in; true when it
  // ended a frame (in completed_).
  bool next_byte(std::uint8_t b);

  Decoder decoder_;
  std::optional<std::uint16_t> code_;
  std::optional<MSPMessage> answer_;
  std::vector<std::uint16_t> skipped_;
  std::vector<Behind> passed_;
  std::vector<Behind> after_;
  Bytes unfinished_;
  std::vector<MSPMessage> completed_;
};

}  // namespace vek::msp
