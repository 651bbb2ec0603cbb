#pragma once
// The four drone-model presets: each built once, process-wide and read-only.

#include "config.pb.h"

namespace vek::config {

enum class DroneModel { Pell, Ruvo, Ostrak, Default };

const Config& preset(DroneModel model);

}  // namespace vek::config
