#pragma once
// The configuration process's main routine.

#include <stop_token>

#include "rpc/addrs.hpp"
#include "util/result.hpp"

namespace vek::config {

// The configuration service's side of the start-up handshake with the observer (permission,
// then readiness) around serving vek.config.ConfigService on the configuration address until
// stop is requested. Each failure ends the run at once with its own text and no context:
// "transport error" for an observer that cannot be reached, the status display of a refused
// WaitForService or NotifyReady, the system's reason for a listener that cannot be bound.
util::Status run(rpc::Addrs addrs, std::stop_token stop);

}  // namespace vek::config
