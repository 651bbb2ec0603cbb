#pragma once
// What the service operations need of the daemon: a queue that takes a command and, for a
// GET, calls back once with the answer. The operations are written against this seam only,
// so tests put a fake behind it.

#include <cstdint>
#include <optional>

#include "msp/bytes.hpp"
#include "msp/callback.hpp"
#include "msp/daemon.hpp"

namespace vek::msp {

class CommandQueue {
 public:
  // The daemon's answer, or nullopt when the daemon dropped the command unanswered (it was
  // stopped or ended with the command still queued).
  using OnReply = Callback<void(std::optional<MspResponse>)>;

  virtual ~CommandQueue() = default;

  // Queues a GET command, waiting while the queue is full. False when the queue no longer
  // takes commands: `on_reply` is then dropped uncalled. Otherwise `on_reply` runs exactly
  // once, on whichever thread has the answer.
  virtual bool submit_get(std::uint16_t code, Bytes payload, OnReply on_reply) = 0;

  // Queues a SET command (no reply), waiting while the queue is full. False when the queue no
  // longer takes commands.
  virtual bool submit_set(std::uint16_t code, Bytes payload) = 0;
};

// The queue of a running daemon, through a sending end of its command queue. It keeps the
// queue open for as long as it exists.
// submit_get returns once the command is queued; the daemon runs `on_reply` later from its
// own thread, so no thread waits for the flight controller.
class DaemonQueue final : public CommandQueue {
 public:
  explicit DaemonQueue(CommandSender sender) : sender_(std::move(sender)) {}

  bool submit_get(std::uint16_t code, Bytes payload, OnReply on_reply) override;
  bool submit_set(std::uint16_t code, Bytes payload) override;

 private:
  CommandSender sender_;
};

}  // namespace vek::msp
