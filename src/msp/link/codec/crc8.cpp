/*
 * Computes the checksum of V2 frames by table lookup, one step per byte, with the table built at
 * compile time. A running value can be passed back in to continue over further bytes.
 */
#include "msp/link/codec/crc8.hpp"

#include <array>

namespace vek::msp {
namespace {

// Each entry is its index after eight shifts: 1 reaches 80 after seven, and the eighth pushes that
// bit out and leaves D5.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0xD5)
                         : static_cast<std::uint8_t>(crc << 1);
    }
    table[static_cast<std::size_t>(i)] = crc;
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint8_t crc8_dvb_s2(std::uint8_t crc, std::uint8_t byte) { return kTable[crc ^ byte]; }

std::uint8_t crc8_dvb_s2(ByteView bytes, std::uint8_t crc) {
  for (auto b : bytes) crc = kTable[crc ^ b];
  return crc;
}

}  // namespace vek::msp
