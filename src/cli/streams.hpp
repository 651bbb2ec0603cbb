#pragma once
// Standard streams shared with the hosting Python interpreter.

#include <string_view>

#include "util/result.hpp"

namespace vek::cli {

// Flushes Python's sys.stdout and sys.stderr (the caller holds the GIL), then C's and C++'s
// standard streams, so that what the host wrote comes out before our own output. Fails only
// when standard output could not be flushed.
util::Status flush_standard_streams();

// Writes all of `text` to a file descriptor, retrying short and interrupted writes.
util::Status write_all(int fd, std::string_view text);

// Whether the parser may style what it writes to this descriptor.
bool styled(int fd);

// Flushes every standard stream and ends the process with `status` at once. No static
// destructor runs: service threads started from other Python threads may still be using them.
[[noreturn]] void exit_process(int status);

}  // namespace vek::cli
