#pragma once
// The gateway process's main routine.

#include <stop_token>

#include "rpc/addrs.hpp"
#include "util/result.hpp"

namespace vek::gateway {

// Asks the observer for permission, connects the three upstreams with retry, assembles the
// routes under /vek-api/gateway, binds the gateway address, reports ready and serves until stop
// is requested. Each failure ends the run with its own text: "не удалось подключиться к
// observer", the status display of a refused WaitForService or NotifyReady, "не удалось
// забиндить gateway".
util::Status run(rpc::Addrs addrs, std::stop_token stop);

}  // namespace vek::gateway
