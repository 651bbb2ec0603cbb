/*
 * Writes each frame into one member buffer and returns a view of it instead of a copy. encode
 * builds what fits the short form itself and passes the rest to encode_v2. Both clear the buffer
 * before they copy the payload in, so a payload must not be a view of an earlier frame from the
 * same encoder.
 */
#include "msp/link/codec/encoder.hpp"

#include "msp/link/codec/crc8.hpp"

namespace vek::msp {

Encoder::Encoder(std::size_t capacity) { buffer_.reserve(capacity); }

IoResult<ByteView> Encoder::encode(std::uint16_t code, ByteView payload) {
  if (code < 255 && payload.size() < 255) {
    buffer_.clear();
    buffer_.insert(buffer_.end(), {'$', 'M', '<'});
    buffer_.push_back(static_cast<std::uint8_t>(payload.size()));
    buffer_.push_back(static_cast<std::uint8_t>(code));
    buffer_.insert(buffer_.end(), payload.begin(), payload.end());
    std::uint8_t checksum = 0;
    // Index 3 skips '$', 'M' and '<': an empty 108 request gives 0x00 ^ 0x6C = 0x6C.
    for (std::size_t i = 3; i < buffer_.size(); ++i) checksum ^= buffer_[i];
    buffer_.push_back(checksum);
    return ByteView(buffer_);
  }
  // Checked ahead of encode_v2, whose own check would report Other.
  if (payload.size() > kMaxPayload) {
    return IoError(IoErrorKind::InvalidInput, "Size of data over that max of MSP v2 (65535 bytes)");
  }
  return encode_v2(code, payload, 0);
}

IoResult<ByteView> Encoder::encode_v2(std::uint16_t code, ByteView payload, std::uint8_t flag) {
  buffer_.clear();
  buffer_.insert(buffer_.end(), {'$', 'X', '<', flag, static_cast<std::uint8_t>(code & 0xFF),
                                 static_cast<std::uint8_t>(code >> 8)});
  if (payload.size() > kMaxPayload) {
    return IoError(IoErrorKind::Other, "out of range integral type conversion attempted");
  }
  // Low byte first, like the id: 255 goes out as FF 00.
  buffer_.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  buffer_.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  buffer_.push_back(crc8_dvb_s2(ByteView(buffer_).subspan(3)));
  return ByteView(buffer_);
}

}  // namespace vek::msp
