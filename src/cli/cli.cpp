#include "cli/cli.hpp"

#include <unistd.h>

#include <variant>

#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "cli/streams.hpp"

namespace vek::cli {

util::Status run() {
  // What the host printed so far comes first; our own output goes straight to the descriptors.
  if (auto flushed = flush_standard_streams(); !flushed) return flushed;

  auto outcome = parse(argument_vector(process_arguments()),
                       Terminals{styled(STDOUT_FILENO), styled(STDERR_FILENO)});
  if (const auto* exit = std::get_if<ParseExit>(&outcome)) {
    auto written = write_all(exit->to_stdout ? STDOUT_FILENO : STDERR_FILENO, exit->text);
    // Help that never reached standard output is an error, not a success.
    if (!written && exit->to_stdout) return written;
    exit_process(exit->status);
  }

  std::string out;
  if (auto executed = commands::config::execute(std::get<ConfigCommand>(outcome), out); !executed) {
    return executed;
  }
  return write_all(STDOUT_FILENO, out);
}

}  // namespace vek::cli
