#include "msp/command_queue.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace vek::msp {

bool DaemonQueue::submit_get(std::uint16_t code, Bytes payload, OnReply on_reply) {
  // The daemon calls back from its own thread. A command refused by the queue is destroyed
  // inside send(), which reports it dropped; that report must not reach the caller, who learns
  // of the refusal from the result instead. A drop reported before send() has returned is
  // therefore held back and passed on once the command is known to have been queued.
  struct Pending {
    std::mutex mutex;
    bool queued = false;
    bool dropped_early = false;
    OnReply on_reply;
  };
  auto pending = std::make_shared<Pending>();
  pending->on_reply = std::move(on_reply);
  ReplyTo reply([pending](std::optional<MspResponse> response) {
    {
      std::lock_guard lock(pending->mutex);
      if (!pending->queued && !response) {
        pending->dropped_early = true;
        return;
      }
    }
    pending->on_reply(std::move(response));
  });
  MspCommand command{code, std::move(payload), false, std::move(reply)};
  if (sender_.send(std::move(command)) != util::SendStatus::Sent) return false;
  bool report_drop = false;
  {
    std::lock_guard lock(pending->mutex);
    pending->queued = true;
    report_drop = pending->dropped_early;
  }
  if (report_drop) pending->on_reply(std::nullopt);
  return true;
}

bool DaemonQueue::submit_set(std::uint16_t code, Bytes payload) {
  MspCommand command{code, std::move(payload), true, std::nullopt};
  return sender_.send(std::move(command)) == util::SendStatus::Sent;
}

}  // namespace vek::msp
