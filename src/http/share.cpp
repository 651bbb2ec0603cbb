#include "http/share.hpp"

#include <algorithm>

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

bool Refill::full(double burst, double rate, Time now) const {
  return level(burst, rate, now) == 0;
}

ClientShare::Host& ClientShare::host(const std::string& name, Time now) {
  auto it = hosts_.find(name);
  if (it != hosts_.end()) return it->second;
  if (hosts_.size() >= limits_.hosts) forget_idle(now);
  // Still full: every host has something to remember; the first goes, so that the record stays
  // bounded whatever addresses connect.
  if (hosts_.size() >= limits_.hosts) hosts_.erase(hosts_.begin());
  return hosts_[name];
}

void ClientShare::forget_idle(Time now) {
  std::erase_if(hosts_, [&](const auto& entry) {
    const Host& h = entry.second;
    return h.waiting == 0 && h.held_until <= now &&
           h.abandoned.full(limits_.host_burst, limits_.host_rate, now);
  });
}

ClientShare::Admission ClientShare::admit(const std::string& name, Time now) {
  auto it = hosts_.find(name);
  if (it == hosts_.end() || it->second.held_until <= now) return {};
  Host& h = it->second;
  if (h.waiting >= limits_.waiting) return {Admission::Kind::Refuse, {}};
  ++h.waiting;
  return {Admission::Kind::Wait, h.held_until};
}

void ClientShare::waited(const std::string& name) {
  auto it = hosts_.find(name);
  if (it != hosts_.end() && it->second.waiting > 0) --it->second.waiting;
}

bool ClientShare::abandoned(const std::string& name, Tally& tally, Time now) {
  Host& h = host(name, now);
  const bool within =
      tally.abandoned.take(limits_.connection_burst, limits_.connection_rate, now) &&
      h.abandoned.take(limits_.host_burst, limits_.host_rate, now);
  if (!within) h.held_until = std::max(h.held_until, now + limits_.hold);
  return within;
}

ClientShare::Time ClientShare::held_until(const std::string& name) const {
  auto it = hosts_.find(name);
  return it == hosts_.end() ? Time{} : it->second.held_until;
}

bool may_hold(const HoldLimits& limits, std::size_t before, std::size_t bytes, std::size_t total) {
  if (before == 0) return true;
  const std::size_t connection = before + bytes;
  if (connection > limits.connection) return false;
  return total <= limits.total || connection <= limits.small;
}

}  // namespace vek::http
