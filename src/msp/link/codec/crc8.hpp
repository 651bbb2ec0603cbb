#pragma once
// CRC-8/DVB-S2: polynomial 0xD5, initial value 0, no reflection, no final XOR.

#include <cstdint>

#include "msp/link/bytes.hpp"

namespace vek::msp {

std::uint8_t crc8_dvb_s2(std::uint8_t crc, std::uint8_t byte);
std::uint8_t crc8_dvb_s2(ByteView bytes, std::uint8_t crc = 0);

}  // namespace vek::msp
