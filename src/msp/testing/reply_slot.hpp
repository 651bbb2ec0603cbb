#pragma once
// A daemon reply that a test or benchmark waits on: the answer arrives in a one-shot slot,
// which closes when the command is dropped unanswered.

#include <optional>
#include <utility>

#include "msp/link/command.hpp"
#include "util/channel.hpp"

namespace vek::msp::testing {

using ReplySlot = util::OneShotSender<MspResponse>;
using ReplyReceiver = util::OneShotReceiver<MspResponse>;

inline ReplyTo reply_into(ReplySlot slot) {
  return ReplyTo([slot = std::move(slot)](std::optional<MspResponse> response) mutable {
    // A caller that stopped waiting is skipped silently.
    if (response) {
      slot.send(std::move(*response));
    } else {
      slot.close();
    }
  });
}

}  // namespace vek::msp::testing
