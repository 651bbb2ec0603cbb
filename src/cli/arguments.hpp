#pragma once
// The argument vector and the command-line parser of "vek-api".
//
// A small parser of our own: the command tree is three levels deep and every outcome (help,
// version, usage errors, their streams and exit statuses) is fixed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek::cli {

inline constexpr std::string_view kProgram = "vek-api";
inline constexpr std::string_view kVersion = "1.2.0-pre.2";

// "vek-api" followed by `process_args` without the leading run of arguments that name
// existing file system entries (the interpreter, the launcher script). An argument that is
// not UTF-8 text ends that run, so that the parser sees and rejects it.
std::vector<std::string> argument_vector(
    const std::vector<std::string>& process_args,
    const std::function<bool(const std::string&)>& exists);

// The process's own arguments, from /proc/self/cmdline; empty if it cannot be read.
std::vector<std::string> process_arguments();

// Whether a path names an existing entry (symbolic links followed).
bool path_exists(const std::string& path);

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
