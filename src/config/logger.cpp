#include "config/logger.hpp"

#include <string>

#include "config/loader.hpp"
#include "util/log.hpp"

namespace vek::config {

void init_logger(const LoggerConfig& section) {
  std::string spec = section.log_level() + "," + kCappedLayers;
  vek::log::install(spec);
}

void init_logger_from_config() {
  // Without a logger section no logger is installed and records are dropped.
  Config config = load_config(std::nullopt);
  if (config.has_logger()) init_logger(config.logger());
}

}  // namespace vek::config
