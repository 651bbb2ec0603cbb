#pragma once
// Turns one MSP command into one frame towards the flight controller ('<' direction).

#include <cstdint>

#include "msp/bytes.hpp"
#include "msp/io_error.hpp"

namespace vek::msp {

class Encoder {
 public:
  // The buffer is reused for every frame; 512 bytes hold any frame of up to 503 payload bytes.
  explicit Encoder(std::size_t capacity = 512);

  // A V1 frame when the id is below 255 and the payload shorter than 255 bytes, else a V2
  // frame with flag 0. Payloads over 65535 bytes: InvalidInput.
  IoResult<Bytes> encode(std::uint16_t code, ByteView payload);

  // Always a V2 frame with the given flag (1 asks the flight controller not to reply).
  // Payloads over 65535 bytes: Other.
  IoResult<Bytes> encode_v2(std::uint16_t code, ByteView payload, std::uint8_t flag);

  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  Bytes buffer_;
};

}  // namespace vek::msp
