#include "http/share.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace vek::http {

double Refill::level(double burst, double rate, Time now) const {
  const std::chrono::duration<double> since = now - at_;
  return std::clamp(used_ - rate * since.count(), 0.0, burst);
}

bool Refill::take(double burst, double rate, Time now) {
  const double used = level(burst, rate, now);
  if (used + 1 > burst) return false;
  used_ = used + 1;
  at_ = now;
  return true;
}

bool ClientShare::abandoned(Tally& tally, Time now) {
  // The server's budget is only looked at: past it, the connection's share is the smaller one.
  const bool pressed = !server_.take(limits_.server_burst, limits_.server_rate, now);
  const double burst = pressed ? std::min(limits_.pressed_burst, limits_.connection_burst)
                               : limits_.connection_burst;
  return tally.abandoned.take(burst, limits_.connection_rate, now);
}

bool may_hold(const HoldLimits& limits, std::size_t before, std::size_t bytes, std::size_t total) {
  if (before == 0) return true;
  const std::size_t connection = before + bytes;
  if (connection > limits.connection) return false;
  return total <= limits.total || connection <= limits.small;
}

std::optional<std::size_t> to_make_room(std::span<const Standing> open, std::int64_t now) {
  auto recent = [now](const Standing& s) { return now - s.since < kRecentNs; };
  // A newcomer at work never makes room for a silent one that came before it: that one has
  // had longer to send something.
  std::int64_t oldest_silent = std::numeric_limits<std::int64_t>::max();
  for (const Standing& s : open) {
    if (recent(s) && !s.completed && s.calls == 0) oldest_silent = std::min(oldest_silent, s.since);
  }
  // Who goes first: idle past kRecentNs never answered without a call; holding calls never
  // answered for that long; a newcomer holding calls that came before every silent newcomer;
  // idle answered without a call; a newcomer without a call; the other newcomers holding calls;
  // answered recently without a call. A connection answered recently with a call under way:
  // never.
  auto group = [&](const Standing& s) -> std::optional<int> {
    const bool busy = s.calls > 0;
    if (!recent(s)) return busy ? 1 : (s.completed ? 3 : 0);
    if (!s.completed) return busy ? (s.since <= oldest_silent ? 2 : 5) : 4;
    if (!busy) return 6;
    return std::nullopt;
  };
  auto key = [&](const Standing& s) {
    const int in = *group(s);
    // Those holding calls, the one holding the most; then the one idle longest.
    const bool holding = in == 1 || in == 2 || in == 5;
    return std::tuple(in, holding ? -s.calls : 0, s.since);
  };
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (!group(open[i])) continue;
    if (!chosen || key(open[i]) < key(open[*chosen])) chosen = i;
  }
  return chosen;
}

}  // namespace vek::http
