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

// Where the arguments of "vek-api" come from.
struct ArgumentSources {
  // Python's sys.argv (the script, "-c", the module's path, "-" or "" first); absent when it is
  // not a list.
  std::optional<std::vector<std::string>> python_argv;
  // Python's sys.orig_argv: the interpreter's own command line; empty in a host program that
  // embeds Python.
  std::vector<std::string> python_orig_argv;
  // The process's own arguments, the program's name first.
  std::vector<std::string> process;
};

// "vek-api" followed by what comes after Python's program in sys.argv, which covers a script,
// "-c", "-m" and "-". Where Python's arguments were never set (a host program that embeds
// Python leaves sys.argv as [""] and sys.orig_argv empty), what follows the process's name.
std::vector<std::string> argument_vector(const ArgumentSources& sources);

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
