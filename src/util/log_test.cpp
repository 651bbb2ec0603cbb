/*
 * Checks the exact text of formatted lines and the choice of directive for a target. The format
 * tests call pure functions with a fixed time, so they need no logger. The filter test installs
 * the process's only logger, which cannot be removed, so its steps depend on their order.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

namespace {

using vek::log::Level;

// Sets only the time of day, the one part of the date that format_record() prints.
std::tm at(int h, int m, int s) {
  std::tm t{};
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(LogFormat, PlainLineHasPaddedLevel) {
  auto line = vek::log::strip_ansi(
      vek::log::format_record(Level::Info, "Конфиг сервис остановлен", at(9, 5, 3)));
  // INFO is padded from 4 to 8 characters and one space follows, hence five spaces before the
  // message.
  EXPECT_EQ(line, "[09:05:03] INFO     Конфиг сервис остановлен\n");
  struct Case {
    Level level;
    const char* expected;
  } cases[] = {{Level::Error, "[09:05:03] ERROR    m\n"},
               {Level::Warn, "[09:05:03] WARN     m\n"},
               {Level::Debug, "[09:05:03] DEBUG    m\n"},
               {Level::Trace, "[09:05:03] TRACE    m\n"}};
  for (const auto& c : cases) {
    EXPECT_EQ(vek::log::strip_ansi(vek::log::format_record(c.level, "m", at(9, 5, 3))), c.expected);
  }
}

TEST(LogFormat, ColouredErrorLine) {
  auto line = vek::log::format_record(Level::Error, "boom", at(14, 3, 7));
  EXPECT_EQ(line,
            "\x1b[2m\x1b[36m[14:03:07]\x1b[39m\x1b[0m \x1b[1m\x1b[31mERROR   \x1b[39m\x1b[0m boom\n");
  // Only the error level is bold; here the padding must also sit before the closing colour code.
  auto info = vek::log::format_record(Level::Info, "x", at(0, 0, 0));
  EXPECT_NE(info.find("\x1b[34mINFO    \x1b[39m x\n"), std::string::npos);
}

// One process-wide logger: the filter cases run against a single install.
TEST(LogFilter, DirectivesAndFirstInstallWins) {
  // Must run before the install below, while the logger pointer is still null.
  EXPECT_FALSE(vek::log::enabled(Level::Error, "anything"));  // nothing installed yet
  ASSERT_TRUE(vek::log::install("debug,grpc=warn,h2=warn,http=warn"));
  // Had this second filter replaced the first, the maximum checked next would be Trace.
  EXPECT_FALSE(vek::log::install("trace"));
  EXPECT_EQ(vek::log::max_level(), Level::Debug);
  struct Case {
    Level level;
    const char* target;
    bool expected;
  } cases[] = {
      {Level::Debug, "vek_api_msp::daemon", true},
      {Level::Trace, "vek_api_msp::daemon", false},
      {Level::Info, "grpc", false},
      {Level::Warn, "grpc", true},
      {Level::Debug, "h2::codec", false},
      {Level::Error, "http", true},
      {Level::Info, "vek_api_core::vek_api_core", true},
  };
  // "h2::codec" falls under "h2=warn" by its prefix, so Debug fails there although the bare
  // "debug" would allow it.
  for (const auto& c : cases) {
    EXPECT_EQ(vek::log::enabled(c.level, c.target), c.expected) << c.target;
  }
}

}  // namespace
