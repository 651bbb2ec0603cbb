#pragma once
// Runs one service to its end against Ctrl+C and turns the outcome into a log line and a
// result for the Python function that called it.

#include <functional>
#include <memory>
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

// Watches for Ctrl+C from the moment it is made. A service function makes one before any
// start-up work of its own, so that an interrupt arriving while it starts is not lost: the
// run it is then given ends at once with the Ctrl+C outcome. One watch serves one run.
class InterruptWatch {
 public:
  InterruptWatch();  // installs the process-wide listener on first use
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool interrupted() const;
  // Counts an interrupt seen elsewhere: one that reached only the interpreter's own handler
  // before this watch existed.
  void interrupt();

 private:
  friend struct WatchAccess;
  struct State;
  std::unique_ptr<State> state_;
};

// Runs `service` on a worker thread until it ends or `watch` sees Ctrl+C (also one that
// arrived before the call: the service is then never started). First, once for the process,
// large blocks are mapped apart from the heap (util::keep_large_blocks_apart).
RuntimeOutcome vek_runtime(std::string_view label, ServiceMain service, rpc::Addrs addrs,
                           InterruptWatch& watch);
// The same with a watch of its own, made at the call.
RuntimeOutcome vek_runtime(std::string_view label, ServiceMain service, rpc::Addrs addrs);

// Installs the process-wide interrupt listener once; it chains to the handler that was
// installed before it. Exposed for tests that deliver SIGINT themselves.
void ensure_interrupt_listener();

}  // namespace vek::runtime
