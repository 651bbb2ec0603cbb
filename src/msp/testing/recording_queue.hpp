#pragma once
// What every fake command queue of the tests keeps: the commands queued, in order, and whether
// it has been closed, as when the daemon has ended and nothing more is taken.

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "msp/ops/command_queue.hpp"

namespace vek::msp::testing {

class RecordingQueue : public CommandQueue {
 public:
  struct Queued {
    std::uint16_t code;
    Bytes payload;
    bool is_set;
  };

  // From now on nothing is taken.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  std::vector<Queued> queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
  }

 protected:
  // Each records a submission unless the queue is closed, and returns whether it did; called
  // with mutex_ held. A GET not taken is reported so at once.
  bool take_get(std::uint16_t code, Bytes payload, OnQueued& on_queued) {
    if (take({.code = code, .payload = std::move(payload), .is_set = false})) return true;
    on_queued(false);
    return false;
  }

  bool take_set(std::uint16_t code, Bytes payload) {
    return take({.code = code, .payload = std::move(payload), .is_set = true});
  }

  mutable std::mutex mutex_;

 private:
  bool take(Queued submission) {
    if (closed_) return false;
    queued_.push_back(std::move(submission));
    return true;
  }

  bool closed_ = false;
  std::vector<Queued> queued_;
};

// A successful answer carrying `data`.
inline MspResponse reply_with(Bytes data, std::uint16_t code = 0) {
  return MspResponse{std::move(data), code, true, std::nullopt};
}

}  // namespace vek::msp::testing
