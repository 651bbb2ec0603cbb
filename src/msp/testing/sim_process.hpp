#pragma once
// Runs the flight-controller simulator (tests/sim/fc_sim.py) as a child process for tests and
// benchmarks, and collects the event lines it prints.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace vek::msp::testing {

class SimProcess {
 public:
  // Starts "python3 fc_sim.py ARGS" and waits for its READY line. ARGS name the mode
  // ("--tcp", "0" or "--pty") and any faults. The bounds of the waits here are generous: on a
  // loaded machine the interpreter can take seconds to start or to print.
  static util::Result<std::unique_ptr<SimProcess>> start(
      std::vector<std::string> args, std::chrono::milliseconds ready_timeout = std::chrono::seconds(30));

  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // "127.0.0.1:PORT", "[::1]:PORT" or the pseudo-terminal's path.
  const std::string& endpoint() const { return endpoint_; }

  // Waits until some event line satisfies the predicate.
  bool wait_line(const std::function<bool(const std::string&)>& matches,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Lines seen so far that start with the prefix.
  std::size_t count_prefix(std::string_view prefix) const;
  std::vector<std::string> lines() const;
  // Sends a command line (the simulator started with "--commands") and waits for its
  // acknowledgement: true on "ok COMMAND".
  bool command(const std::string& line,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  SimProcess() = default;
  void read_lines();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string endpoint_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// A loopback port that was free a moment ago.
int free_loopback_port();

}  // namespace vek::msp::testing
