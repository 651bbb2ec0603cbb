#pragma once
// The configuration loader: a preset merged key by key with the nearest config.toml.

#include <filesystem>
#include <optional>

#include "config.pb.h"
#include "config/error.hpp"
#include "config/presets.hpp"

namespace vek::config {

// Never fails: a config.toml that cannot be used gives the warning
// "Ошибка загрузки конфигурации: {}" and the preset alone. Nothing is cached: every call
// searches for the file and reads it again.
Config load_config(std::optional<DroneModel> model);

// The first config.toml that is a regular file (or a link to one) in `start` or one of its
// ancestors; directories, FIFOs and other entries of that name are passed over.
std::optional<std::filesystem::path> find_config_file(const std::filesystem::path& start);

// The preset written into the value tree with the file (if any) merged over it, read back as
// a Config; the error of a file that cannot be read, parsed or typed.
ReadResult<Config> load_layers(const Config& preset,
                               const std::optional<std::filesystem::path>& file);

}  // namespace vek::config
