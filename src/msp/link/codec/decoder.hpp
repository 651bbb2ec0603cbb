#pragma once
// Byte-at-a-time MSP frame decoder: V1 (with jumbo frames) and V2, in every direction.
// It never fails: a bad checksum or an error reply is flagged on the message, not dropped.

#include <cstdint>
#include <vector>

#include "msp/link/bytes.hpp"

namespace vek::msp {

// One completed frame.
struct MSPMessage {
  Bytes payload;
  std::uint16_t code = 0;
  bool checksum_error = false;
  bool is_error = false;  // direction '!'
  std::uint8_t version = 0;
  std::uint8_t direction = 0;

  bool operator==(const MSPMessage&) const = default;
};

enum class DecoderState : std::uint8_t {
  Idle = 0,
  Header = 1,
  Direction = 2,
  V1Size = 3,
  V1Code = 4,
  V1JumboSizeLow = 5,
  V1JumboSizeHigh = 6,
  V2Flag = 7,
  V2CodeLow = 8,
  V2CodeHigh = 9,
  V2SizeLow = 10,
  V2SizeHigh = 11,
  Payload = 12,
  Checksum = 13,
};

class Decoder {
 public:
  // 2048 bytes: the most a transmitter returns from one exchange.
  explicit Decoder(std::size_t capacity = 2048);

  // Frames completed while consuming these bytes, in the order their checksums arrived. A
  // partial frame stays pending for the next call.
  std::vector<MSPMessage> decode_bytes(ByteView bytes);

  // Consumes one byte; true when it completed a frame, which is then appended to out.
  bool feed(std::uint8_t byte, std::vector<MSPMessage>& out);

  // Abandons any partial frame; the counters keep their values.
  void reset();

  DecoderState state() const { return state_; }
  std::uint64_t frames_decoded() const { return frames_decoded_; }
  std::uint64_t checksum_errors() const { return checksum_errors_; }
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  void complete(std::uint8_t received_checksum, std::vector<MSPMessage>& out);

  Bytes buffer_;
  std::uint64_t expected_size_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t frames_decoded_ = 0;
  std::uint64_t checksum_errors_ = 0;
  std::uint16_t code_ = 0;
  DecoderState state_ = DecoderState::Idle;
  std::uint8_t version_ = 0;
  std::uint8_t direction_ = 0;
};

}  // namespace vek::msp
