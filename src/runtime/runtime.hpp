#pragma once
// Runs one service to its end against Ctrl+C and turns the outcome into a log line and a
// result for the Python function that called it.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rpc/addrs.hpp"
#include "util/result.hpp"

namespace vek::runtime {

// A service's main routine. It runs on a worker thread and must return promptly once stop
// is requested, releasing what it owns, without its own closing log lines.
using ServiceMain = std::function<util::Status(rpc::Addrs, std::stop_token)>;

struct RuntimeOutcome {
  util::Status status;               // success, or the error text for RuntimeError
  std::optional<std::string> fault;  // an internal fault that escaped the service
};

RuntimeOutcome vek_runtime(std::string_view label, ServiceMain service, rpc::Addrs addrs);

// Installs the process-wide interrupt listener once; it chains to the handler that was
// installed before it. Exposed for tests that deliver SIGINT themselves.
void ensure_interrupt_listener();

}  // namespace vek::runtime
