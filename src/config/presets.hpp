#pragma once
// The four drone-model presets: each built once, process-wide and read-only.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config.pb.h"

namespace vek::config {

enum class DroneModel { Pell, Ruvo, Ostrak, Default };

// The model's preset, built on first use (safely under concurrent first calls), never changed
// and never freed. The named models hold copies of the default preset.
const Config& preset(DroneModel model);

// The vehicle's address in `msp.ip` and `vision.camera.url`: this machine, so that a fresh
// install talks to a flight controller or simulator here and never to another network.
inline constexpr const char* kVehicleAddress = "127.0.0.1";

// One scalar of the default preset under its dotted key.
struct PresetValue {
  using Data = std::variant<std::string, bool, std::int32_t, std::uint32_t, float>;
  std::string_view key;
  Data data;
};

// Every scalar of the default preset, in schema order; the one colour filter of
// `vision.blob.color` ("tmp", upper 255 255 255, lower 0 0 0) is added beside them.
std::span<const PresetValue> default_values();

}  // namespace vek::config
