#pragma once
// The process's logger, set up from the `logger` section of the configuration.

#include "config.pb.h"

namespace vek::config {

// The capped layers: the gRPC core (HTTP/2 and its HTTP layer) and the gateway's HTTP layers.
inline constexpr const char* kCappedLayers = "grpc=warn,h2=warn,http=warn";

// Installs the process logger with the section's level as default; a second call in the
// same process changes nothing.
void init_logger(const LoggerConfig& section);

// Loads the configuration without a drone model and installs the logger from it.
void init_logger_from_config();

}  // namespace vek::config
