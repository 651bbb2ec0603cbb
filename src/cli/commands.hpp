#pragma once
// Dispatch of a parsed `config` command.

#include <string>

#include "cli/arguments.hpp"
#include "util/result.hpp"

namespace vek::cli::commands::config {

// Builds the field tree and appends the command's output to `out`; on an error nothing is
// appended.
util::Status execute(const ConfigCommand& command, std::string& out);

}  // namespace vek::cli::commands::config
