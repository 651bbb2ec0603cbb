#include "msp/link/command.hpp"

#include <exception>

#include "util/log.hpp"

namespace vek::msp {

ReplyTo& ReplyTo::operator=(ReplyTo&& other) noexcept {
  if (this != &other) {
    drop();
    target_ = std::move(other.target_);
  }
  return *this;
}

void ReplyTo::report(std::optional<MspResponse> response) noexcept {
  std::unique_ptr<Target> target = std::move(target_);
  if (!target) return;
  // The callback is the caller's; a fault in it must not end the daemon's threads.
  try {
    target->call(std::move(response));
  } catch (const std::exception& e) {
    log::error(kDaemonLogTarget, "reply callback failed: {}", e.what());
  } catch (...) {
    log::error(kDaemonLogTarget, "reply callback failed");
  }
}

}  // namespace vek::msp
