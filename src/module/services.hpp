#pragma once
// The four services and the command line, as the module's functions run them.

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace vek::module {

struct ServiceEntry {
  const char* label;   // used in the runtime's log lines and error texts
  bool logger_first;   // set up the logger from the configuration before the run
  runtime::ServiceMain main;
};

extern const ServiceEntry kMspService;
extern const ServiceEntry kConfigService;
extern const ServiceEntry kObserverService;
extern const ServiceEntry kGatewayService;

util::Status run_cli();

}  // namespace vek::module
