#pragma once
// Turns one MSP command into one frame towards the flight controller ('<' direction).

#include <cstddef>
#include <cstdint>

#include "msp/link/bytes.hpp"
#include "msp/link/io_error.hpp"

namespace vek::msp {

class Encoder {
 public:
  // The largest payload any frame can carry (the 16-bit size of a V2 frame).
  static constexpr std::size_t kMaxPayload = 65535;

  // The buffer is reused for every frame; 512 bytes hold any frame of up to 503 payload bytes.
  explicit Encoder(std::size_t capacity = 512);

  // A V1 frame when the id is below 255 and the payload shorter than 255 bytes, else a V2
  // frame with flag 0. Payloads over kMaxPayload: InvalidInput.
  // The frame lies in the encoder's buffer and stays valid until the next call.
  IoResult<ByteView> encode(std::uint16_t code, ByteView payload);

  // Always a V2 frame with the given flag (1 asks the flight controller not to reply).
  // Payloads over kMaxPayload: Other. Valid until the next call, as above.
  IoResult<ByteView> encode_v2(std::uint16_t code, ByteView payload, std::uint8_t flag);

  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  Bytes buffer_;
};

}  // namespace vek::msp
