#pragma once
// The list entries the flight controller answers in its replies and takes in its commands:
// one layout each, for both directions.

#include "msp/ops/layout.hpp"

namespace vek::msp {

// LedColor: one palette entry.
inline constexpr Field kLedColor[] = {
    {"hue", Wire::U16, 0},
    {"saturation", Wire::U8, 2},
    {"value", Wire::U8, 3},
};

// LedStrip: one 32-bit word per LED, y in the low nibble.
inline constexpr Field kLedStripWord[] = {
    {"y", Wire::Bits, 0, 4, 0},
    {"x", Wire::Bits, 0, 4, 4},
    {"function", Wire::Bits, 0, 4, 8},
    {"overlay", Wire::Bits, 0, 6, 12},
    {"color", Wire::Bits, 0, 4, 18},
    {"direction", Wire::Bits, 0, 6, 22},
    {"params", Wire::Bits, 0, 4, 28},
};

// LedModeColor: the colour of one mode and direction.
inline constexpr Field kLedModeColor[] = {
    {"mode_index", Wire::U8, 0},
    {"direction_or_special_index", Wire::U8, 1},
    {"color_index", Wire::U8, 2},
};

// One 16-bit number per entry: motor outputs and RC channels.
inline constexpr Field kU16Element[] = {
    {"", Wire::U16, 0},
};

}  // namespace vek::msp
