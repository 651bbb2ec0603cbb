/*
 * Builds HTTP/2 byte streams by hand and checks which bytes come out of the filter. Small helpers
 * return whole frames as strings, so a case's input is a concatenation and its expected output is
 * the same one less the dropped frames. Each case goes through a fresh filter at several feed
 * sizes, because the result must not depend on where reads split.
 */
#include "http/idle_resets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::http {
namespace {

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The 9-byte head is a 24-bit length, type, flags and a 32-bit stream, big-endian: reset(5)
// becomes 00 00 04 03 00 00 00 00 05 and four payload bytes.
std::string frame(std::uint8_t type, std::uint32_t stream, const std::string& payload) {
  std::string out;
  const std::size_t n = payload.size();
  for (int shift : {16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(0);  // flags
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  return out + payload;
}

std::string headers(std::uint32_t stream) { return frame(0x1, stream, "\x82\x87\x84"); }
// Four bytes is the one payload length the filter drops; another `code` length makes a malformed
// frame.
std::string reset(std::uint32_t stream, std::string code = std::string(4, '\x08')) {
  return frame(0x3, stream, code);
}
const std::string kSettings = frame(0x4, 0, "");

// What reaches the session when `bytes` are fed in pieces of `piece` bytes (0: all at once).
std::string passed(const std::string& bytes, std::size_t piece) {
  IdleResets filter;
  std::string out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t step = piece == 0 ? bytes.size() : piece;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    filter.feed(data + at, std::min(step, bytes.size() - at), [&](const std::uint8_t* run, std::size_t n) {
      out.append(reinterpret_cast<const char*>(run), n);
      return true;
    });
  }
  return out;
}

TEST(IdleResets, OnlyAResetOfAStreamTheClientNeverOpenedIsTakenOut) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::string start = kPreface + kSettings;
  // The filter counts off the preface without comparing it, so in the last case a 13-byte reset
  // and 11 more bytes fill the 24, and only the second reset is dropped.
  const std::vector<Case> cases = {
      {"a stream's own reset", start + headers(1) + reset(1), start + headers(1) + reset(1)},
      {"a reset above every opened stream", start + headers(1) + reset(5) + headers(3),
       start + headers(1) + headers(3)},
      {"before any stream", start + reset(1) + headers(1), start + headers(1)},
      {"a stream skipped over is closed, not idle", start + headers(7) + reset(3),
       start + headers(7) + reset(3)},
      {"stream 0 is the session's error", start + reset(0), start + reset(0)},
      {"a server stream", start + headers(1) + reset(2), start + headers(1) + reset(2)},
      {"a malformed reset is the session's error", start + reset(9, std::string(8, '\0')),
       start + reset(9, std::string(8, '\0'))},
      {"a payload is never read as frames", start + frame(0x0, 1, reset(9)),
       start + frame(0x0, 1, reset(9))},
      {"a preface that looks like a frame", reset(9).substr(0, 13) + kPreface.substr(13) + reset(9),
       reset(9).substr(0, 13) + kPreface.substr(13)},
  };
  for (const Case& c : cases) {
    // Pieces under nine bytes split every frame head, which exercises the bytes held between
    // feeds.
    for (std::size_t piece : {0, 1, 2, 5, 9, 10, 13}) {
      EXPECT_EQ(passed(c.in, piece), c.out) << c.what << ", in pieces of " << piece;
    }
  }
}

TEST(IdleResets, StopsWhenTheSessionTakesNoMore) {
  IdleResets filter;
  const std::string bytes = kPreface + kSettings + headers(1) + reset(3) + headers(3);
  int runs = 0;
  // The first run, 45 bytes up to the reset, is refused, so headers(3) is never offered.
  EXPECT_FALSE(filter.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                           [&](const std::uint8_t*, std::size_t) { return ++runs > 1; }));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vek::http
