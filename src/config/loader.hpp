#pragma once
// The configuration loader: a preset merged key by key with the nearest config.toml.

#include <optional>

#include "config.pb.h"
#include "config/presets.hpp"

namespace vek::config {

// Never fails: a config.toml that cannot be used gives a warning and the preset alone.
Config load_config(std::optional<DroneModel> model);

}  // namespace vek::config
