/*
 * Builds the instruction packets sent over the DXL bus and takes status packets apart, both as
 * plain byte arrays with no I/O. Encoding and checking share one checksum helper, so both
 * directions cover the same span: from the id up to the byte before the checksum. A failure is a
 * DxlError value, which dxl_status turns into the Internal answer a caller sees.
 */
#include "msp/dxl.hpp"

#include <fmt/format.h>

namespace vek::msp {
namespace {

// The sum keeps its low eight bits and is then inverted: 01 02 01 adds up to 04 and gives FB.
std::uint8_t checksum(ByteView bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return static_cast<std::uint8_t>(~sum);
}

}  // namespace

std::string dxl_debug_text(const DxlError& error) {
  switch (error.kind) {
    case DxlError::Kind::BadPacket:
      return "BadPacket";
    case DxlError::Kind::ChecksumError:
      return "ChecksumError";
    case DxlError::Kind::Timeout:
      return "Timeout";
    case DxlError::Kind::StatusError:
      return fmt::format("StatusError({})", error.status);
    case DxlError::Kind::EmptyResponse:
      return "EmptyResponse";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "BadPacket";
}

rpc::CallStatus dxl_status(const DxlError& error) {
  return rpc::CallStatus{rpc::Code::Internal, "DXL: " + dxl_debug_text(error), std::nullopt};
}

util::Result<Bytes, DxlError> encode_instruction(std::uint8_t id, std::uint8_t instruction,
                                                 ByteView params) {
  if (params.size() > kDxlMaxParams) return DxlError{DxlError::Kind::BadPacket};
  Bytes packet;
  // Six bytes surround the parameters: two FF, id, length, instruction and checksum.
  packet.reserve(params.size() + 6);
  packet.insert(packet.end(),
                {0xFF, 0xFF, id, static_cast<std::uint8_t>(params.size() + 2), instruction});
  packet.insert(packet.end(), params.begin(), params.end());
  // The two FF bytes stay out of the sum, and the checksum is appended only after it has been
  // computed over the rest.
  packet.push_back(checksum(ByteView(packet).subspan(2)));
  return packet;
}

util::Result<Bytes, DxlError> check_status_packet(ByteView reply) {
  // Six bytes is a packet without parameters; this check must come first because the ones below
  // index up to reply[4].
  if (reply.size() < 6) return DxlError{DxlError::Kind::EmptyResponse};
  if (reply[0] != 0xFF || reply[1] != 0xFF) return DxlError{DxlError::Kind::BadPacket};
  std::size_t length = reply[3];
  // The length byte counts what follows it, so the packet takes length + 4 bytes. A length of at
  // least 2 also keeps length - 2 below from wrapping around.
  if (length < 2 || reply.size() < length + 4) return DxlError{DxlError::Kind::BadPacket};
  // For FF FF 07 04 00 0A 14 D6 the length is 4: the five bytes from 07 to 14 are summed to 29,
  // and its inverse D6 must stand at index 7.
  if (checksum(reply.subspan(2, length + 1)) != reply[length + 3]) {
    return DxlError{DxlError::Kind::ChecksumError};
  }
  if (reply[4] != 0) return DxlError{DxlError::Kind::StatusError, reply[4]};
  ByteView params = reply.subspan(5, length - 2);
  return Bytes(params.begin(), params.end());
}

}  // namespace vek::msp
