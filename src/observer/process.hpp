#pragma once
// The observer process's main routine.

#include <stop_token>

#include "rpc/addrs.hpp"
#include "util/result.hpp"

namespace vek::observer {

// Builds the observer (config already allowed), serves vek.observer.ObserverService on the
// observer's address until stop is requested, and shuts the server down. A listener that
// cannot be bound ends the run at once with "transport error".
util::Status run(rpc::Addrs addrs, std::stop_token stop);

}  // namespace vek::observer
