#include "msp/command_queue.hpp"

#include <utility>

namespace vek::msp {

bool DaemonQueue::submit_get(std::uint16_t code, Bytes payload, OnReply on_reply) {
  auto [slot, receiver] = util::make_oneshot<MspResponse>();
  MspCommand command{code, std::move(payload), false, std::move(slot)};
  if (sender_.send(std::move(command)) != util::SendStatus::Sent) return false;
  auto received = receiver.recv();
  if (received.ok()) {
    on_reply(std::move(*received.value));
  } else {
    on_reply(std::nullopt);
  }
  return true;
}

bool DaemonQueue::submit_set(std::uint16_t code, Bytes payload) {
  MspCommand command{code, std::move(payload), true, std::nullopt};
  return sender_.send(std::move(command)) == util::SendStatus::Sent;
}

}  // namespace vek::msp
