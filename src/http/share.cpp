#include "http/share.hpp"

#include <algorithm>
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
  std::optional<std::size_t> chosen;
  auto key = [now](const Standing& s) {
    return std::tuple(now - s.since < kRecentNs, s.completed, s.since);
  };
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (open[i].busy) continue;
    if (!chosen || key(open[i]) < key(open[*chosen])) chosen = i;
  }
  return chosen;
}

}  // namespace vek::http
