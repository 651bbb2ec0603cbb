#include "module/services.hpp"

#include <string>

#include "cli/cli.hpp"
#include "config/process.hpp"
#include "gateway/process.hpp"
#include "observer/process.hpp"

namespace vek::module {
namespace {

// A service whose code is not part of this build ends at once with an error naming it.
runtime::ServiceMain missing(std::string name) {
  return [name](rpc::Addrs, std::stop_token) -> util::Status {
    return util::make_error("service not available in this build: " + name);
  };
}

}  // namespace

const ServiceEntry kMspService{"MSP", true, missing("msp")};
const ServiceEntry kConfigService{"CONFIG", false, config::run};
const ServiceEntry kObserverService{"Observer", true, observer::run};
const ServiceEntry kGatewayService{"GATEWAY", true, gateway::run};

util::Status run_cli() { return cli::run(); }

}  // namespace vek::module
