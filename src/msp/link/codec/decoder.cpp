/*
 * Turns a byte stream into MSP messages with a state machine that takes one byte per step. The
 * buffer collects exactly the bytes the checksum covers, from the size or flag byte to the end of
 * the payload, while the start bytes and the checksum itself stay out. When the checksum byte
 * arrives, the frame is verified, handed out and cleared, so the next frame starts from Idle.
 */
#include "msp/link/codec/decoder.hpp"

#include "msp/link/codec/crc8.hpp"

namespace vek::msp {

Decoder::Decoder(std::size_t capacity) { buffer_.reserve(capacity); }

void Decoder::reset() {
  // Clearing keeps the allocated capacity, so later frames reuse it.
  buffer_.clear();
  expected_size_ = 0;
  received_ = 0;
  code_ = 0;
  version_ = 0;
  direction_ = 0;
  state_ = DecoderState::Idle;
}

std::vector<MSPMessage> Decoder::decode_bytes(ByteView bytes) {
  std::vector<MSPMessage> out;
  for (auto b : bytes) feed(b, out);
  return out;
}

bool Decoder::feed(std::uint8_t b, std::vector<MSPMessage>& out) {
  // After the size is known: the payload when there is one, else straight to the checksum.
  auto after_size = [this] {
    if (expected_size_ > 0) {
      received_ = 0;
      state_ = DecoderState::Payload;
    } else {
      state_ = DecoderState::Checksum;
    }
  };
  switch (state_) {
    case DecoderState::Idle:
      if (b == '$') {
        reset();
        state_ = DecoderState::Header;
      }
      break;
    case DecoderState::Header:
      if (b == 'M' || b == 'X') {
        version_ = b == 'M' ? 1 : 2;
        state_ = DecoderState::Direction;
      } else {
        // The refused byte is used up here and is not looked at again as a possible start.
        reset();
      }
      break;
    case DecoderState::Direction:
      if (b == '<' || b == '>' || b == '!') {
        direction_ = b;
        state_ = version_ == 1 ? DecoderState::V1Size : DecoderState::V2Flag;
      } else {
        reset();
      }
      break;
    case DecoderState::V1Size:
      expected_size_ = b;
      buffer_.push_back(b);
      state_ = DecoderState::V1Code;
      break;
    case DecoderState::V1Code:
      code_ = b;
      buffer_.push_back(b);
      // A V1 size of 255 announces a jumbo frame, whose real 16-bit size follows the code, low
      // byte first. FF 05 02 00 is therefore code 5 with two payload bytes.
      if (expected_size_ == 255) {
        state_ = DecoderState::V1JumboSizeLow;
      } else {
        after_size();
      }
      break;
    case DecoderState::V1JumboSizeLow:
      expected_size_ = b;
      buffer_.push_back(b);
      state_ = DecoderState::V1JumboSizeHigh;
      break;
    case DecoderState::V1JumboSizeHigh:
      // Adds the high byte to the low one stored in the step before: 2C then 01 gives 300.
      expected_size_ |= static_cast<std::uint64_t>(b) << 8;
      buffer_.push_back(b);
      after_size();
      break;
    case DecoderState::V2Flag:  // the flag byte counts only towards the checksum
      buffer_.push_back(b);
      state_ = DecoderState::V2CodeLow;
      break;
    case DecoderState::V2CodeLow:
      code_ = b;
      buffer_.push_back(b);
      state_ = DecoderState::V2CodeHigh;
      break;
    case DecoderState::V2CodeHigh:
      code_ |= static_cast<std::uint16_t>(b << 8);
      buffer_.push_back(b);
      state_ = DecoderState::V2SizeLow;
      break;
    case DecoderState::V2SizeLow:
      expected_size_ = b;
      buffer_.push_back(b);
      state_ = DecoderState::V2SizeHigh;
      break;
    case DecoderState::V2SizeHigh:
      expected_size_ |= static_cast<std::uint64_t>(b) << 8;
      buffer_.push_back(b);
      after_size();
      break;
    case DecoderState::Payload:
      buffer_.push_back(b);
      // Payload is entered only with a size above zero, so the count always meets it exactly.
      if (++received_ == expected_size_) state_ = DecoderState::Checksum;
      break;
    case DecoderState::Checksum:
      complete(b, out);
      return true;
  }
  return false;
}

// The payload is cut out of the buffer by a fixed offset for each frame form, and the message is
// delivered whether or not the checksum matches.
void Decoder::complete(std::uint8_t received_checksum, std::vector<MSPMessage>& out) {
  std::uint8_t computed = 0;
  std::size_t payload_start;
  if (version_ == 1) {
    for (auto b : buffer_) computed ^= b;
    // The first buffered byte is the original size byte. It has to be read from the buffer,
    // because a jumbo frame has overwritten expected_size_ with its real size. The payload starts
    // after size and code, or after two more size bytes in a jumbo frame.
    payload_start = buffer_.front() == 0xFF ? 4 : 2;
  } else {
    computed = crc8_dvb_s2(buffer_);
    // Skips the flag, two code bytes and two size bytes.
    payload_start = 5;
  }
  MSPMessage message;
  if (expected_size_ > 0) {
    message.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(payload_start),
                           buffer_.end());
  }
  // Frames with a bad checksum count here as well, so checksum_errors_ is a subset of this number.
  ++frames_decoded_;
  if (received_checksum != computed) {
    message.checksum_error = true;
    ++checksum_errors_;
  }
  message.code = code_;
  message.is_error = direction_ == '!';
  message.version = version_;
  message.direction = direction_;
  out.push_back(std::move(message));
  // Must come last: it clears the code, version and direction that the message has just copied.
  reset();
}

}  // namespace vek::msp
