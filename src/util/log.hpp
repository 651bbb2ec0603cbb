#pragma once
// The process-wide logging facade: targets, levels, filter directives and the line format.
//
// Until a logger is installed every record is dropped unformatted; the first successful
// install wins for the rest of the process.

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vek::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level any directive lets through; call sites compare against it first.
Level max_level();

// Whether a record of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one record if it passes the filter.
void write(Level level, std::string_view target, std::string_view message);

// Installs the logger with a filter text ("info,grpc=warn"). Returns false, and
// changes nothing, when a logger is already installed.
bool install(std::string_view filter_spec);

// One line for a record, escape sequences included.
std::string format_record(Level level, std::string_view message, const std::tm& local_time);

// Removes ANSI escape sequences, for output that is not a terminal.
std::string strip_ansi(std::string_view text);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  if (level > max_level() || !enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace vek::log
