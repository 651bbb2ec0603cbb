#pragma once
// The command line "vek-api", run by the module function `cli` with the GIL held.

#include "util/result.hpp"

namespace vek::cli {

// Reads the arguments (Python's, or the process's in a host that embeds Python) and runs the
// command they name. Help, version and usage errors end the process (status 0 or 2) after
// flushing Python's and C++'s standard streams; every other outcome returns. Errors carry the text the caller shows.
util::Status run();

}  // namespace vek::cli
