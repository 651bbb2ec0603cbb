/*
 * Filters log records for the whole process and writes those that pass to standard error.
 * install() parses the filter text, publishes the finished logger through an atomic pointer and
 * then stores the most verbose level it lets through. From then on enabled() reads the directives
 * without a lock, since nothing changes them after publication. write() asks enabled(), builds a
 * coloured line with format_record() and strips the colours again when standard error is not a
 * terminal. Before install() the pointer is null and every record is dropped.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "util/utf8.hpp"

namespace vek::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Logger {
  std::vector<Directive> directives;
  bool colour = false;
};

// The one logger of the process; written once under install_mutex, read without locking.
std::atomic<const Logger*> g_logger{nullptr};
// A cheap first check for call sites, so relaxed order is enough: enabled() still decides against
// the directives. Off until install() has stored the real level.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::mutex install_mutex;

// Ignores case but not surrounding blanks, which parse_filter() trims first. An empty result
// matters to that caller: a bare word that is no level becomes a target.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower = util::ascii_lower(text);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  // The configuration's own documentation names WARNING, so it is taken as warn.
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Directives follow the usual facade syntax: "level", "target=level" or a bare target (every
// level of that target). Directives that cannot be read are skipped.
std::vector<Directive> parse_filter(std::string_view spec) {
  std::vector<Directive> out;
  // "debug, grpc=warn" gives {"", Debug} and {"grpc", Warn}. Empty parts, as in "a,,b", are passed
  // over, and an empty text gives no directives, so nothing is logged.
  while (true) {
    auto comma = spec.find(',');
    std::string_view part = util::trim_unicode(spec.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(part)) {
          out.push_back({"", *level});
        } else {
          out.push_back({std::string(part), Level::Trace});
        }
      } else if (auto level = parse_level(util::trim_unicode(part.substr(eq + 1)))) {
        // An empty name before the sign, as in "=info", covers every target, just like a bare
        // level.
        out.push_back({std::string(util::trim_unicode(part.substr(0, eq))), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "";
}

struct Colour {
  std::string_view before;
  std::string_view after;
};

Colour level_colour(Level level) {
  switch (level) {
    case Level::Error: return {"\x1b[1m\x1b[31m", "\x1b[39m\x1b[0m"};
    case Level::Warn: return {"\x1b[33m", "\x1b[39m"};
    case Level::Info: return {"\x1b[34m", "\x1b[39m"};
    case Level::Debug: return {"\x1b[32m", "\x1b[39m"};
    case Level::Trace: return {"\x1b[90m", "\x1b[39m"};
    case Level::Off: break;
  }
  return {};
}

}  // namespace

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || level == Level::Off) return false;
  // The longest matching target wins; a record no directive covers is dropped.
  const Directive* best = nullptr;
  for (const auto& d : logger->directives) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // Targets match as plain text prefixes, so "h2" covers "h2::codec", and the empty target
    // matches everything but loses to any longer one. On equal length the later directive wins:
    // "grpc=warn,grpc=debug" lets debug through.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level <= best->level;
}

std::string format_record(Level level, std::string_view message, const std::tm& local_time) {
  char time_text[16];
  std::strftime(time_text, sizeof time_text, "%H:%M:%S", &local_time);
  auto name = level_name(level);
  auto colour = level_colour(level);
  std::string line;
  // The time, padded level, escapes and newline add at most 57 bytes (for Error), so the line is
  // built without growing again.
  line.reserve(message.size() + 64);
  line += "\x1b[2m\x1b[36m[";
  line += time_text;
  line += "]\x1b[39m\x1b[0m ";
  line += colour.before;
  line += name;
  // Padding goes inside the colour codes and counts only the name's letters, so messages line up
  // with or without colour.
  line.append(name.size() < 8 ? 8 - name.size() : 0, ' ');
  line += colour.after;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      // Leaves i on the sequence's final byte, which the loop's increment then skips. A sequence
      // with no final byte swallows the rest of the text; an escape not followed by '[' is kept.
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !enabled(level, target)) return;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = format_record(level, message, local);
  // This also removes sequences that the message itself brought along.
  if (!logger->colour) line = strip_ansi(line);
  // One write per line so that lines of different threads never interleave; a line that
  // cannot be written is lost.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool install(std::string_view filter_spec) {
  std::lock_guard lock(install_mutex);
  if (g_logger.load(std::memory_order_acquire) != nullptr) return false;
  auto* logger = new Logger{parse_filter(filter_spec), ::isatty(STDERR_FILENO) == 1};
  Level most = Level::Off;
  for (const auto& d : logger->directives) most = std::max(most, d.level);
  // The logger lives for the rest of the process, like the process's standard error.
  g_logger.store(logger, std::memory_order_release);
  // A thread that sees only one of the two stores drops its record: either the level is still Off
  // or the pointer is still null.
  g_max_level.store(static_cast<int>(most), std::memory_order_relaxed);
  return true;
}

}  // namespace vek::log
