#pragma once
// The argument vector and the command-line parser of "vek-api".
//
// A small parser of our own: the command tree is three levels deep and every outcome (help,
// version, usage errors, their streams and exit statuses) is fixed.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek::cli {

inline constexpr std::string_view kProgram = "vek-api";
inline constexpr std::string_view kVersion = "1.2.0-pre.2";

// "vek-api" followed by the arguments that the Python program was given: `process_args` is
// the interpreter's own command line (interpreter, its options, then a script, "-", or a
// `-c` command or `-m` module), and only what follows the script, the "-", the command or the
// module is kept. With none of these there is nothing to keep.
std::vector<std::string> argument_vector(const std::vector<std::string>& process_args);

// The process's own arguments, from /proc/self/cmdline; empty if it cannot be read.
std::vector<std::string> process_arguments();

enum class ConfigAction { List, Info };

struct ConfigCommand {
  ConfigAction action;
  std::string field;  // FIELD of `info`
};

// The parser printing instead of producing a command: help and version on standard output
// with status 0, usage errors (and the help shown for a missing subcommand) on standard
// error with status 2.
struct ParseExit {
  int status;
  bool to_stdout;
  std::string text;
};

using ParseOutcome = std::variant<ConfigCommand, ParseExit>;

// Which streams get styled output; the parser styles only what goes to a terminal.
struct Terminals {
  bool stdout_styled = false;
  bool stderr_styled = false;
};

ParseOutcome parse(const std::vector<std::string>& args, Terminals terminals);

}  // namespace vek::cli
