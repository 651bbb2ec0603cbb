#include "config/logger.hpp"

#include <string>

#include "util/log.hpp"

namespace vek::config {

void init_logger(const LoggerConfig& section) {
  std::string spec = section.log_level() + "," + kCappedLayers;
  vek::log::install(spec);
}

void init_logger_from_config() {
  // The default preset's logger section.
  LoggerConfig section;
  section.set_log_level("info");
  init_logger(section);
}

}  // namespace vek::config
