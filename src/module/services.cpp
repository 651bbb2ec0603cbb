/*
 * Ties each service's label and run function into a constant entry, and forwards the command line.
 */
#include "module/services.hpp"

#include "cli/cli.hpp"
#include "config/process.hpp"
#include "gateway/process.hpp"
#include "msp/process.hpp"
#include "observer/process.hpp"

namespace vek::module {

const ServiceEntry kMspService{"MSP", true, msp::run};
// The one entry that has no logger set up before its run.
const ServiceEntry kConfigService{"CONFIG", false, config::run};
const ServiceEntry kObserverService{"Observer", true, observer::run};
const ServiceEntry kGatewayService{"GATEWAY", true, gateway::run};

util::Status run_cli() { return cli::run(); }

}  // namespace vek::module
