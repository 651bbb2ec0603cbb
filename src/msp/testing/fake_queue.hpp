#pragma once
// A command queue for tests of the service operations: it records what was queued, answers
// GETs as the test says, at once or later from any thread, and reports each SET's write at
// once as the test says (by default written). It keeps the queue's rule of one report per
// submission: a GET still waiting when it goes is reported dropped.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "msp/testing/recording_queue.hpp"

namespace vek::msp::testing {

class FakeQueue final : public RecordingQueue {
 public:
  // GETs are answered at once with this response while it is set; else they wait for reply().
  void answer_with(std::optional<MspResponse> response) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(response);
  }

  // SETs are reported with this response (nullopt: dropped unwritten) while it is set; else
  // as written.
  void writes_report(std::optional<std::optional<MspResponse>> report) {
    std::lock_guard lock(mutex_);
    write_report_ = std::move(report);
  }

  // Answers the oldest waiting GET (nullopt: the daemon dropped it). False when none waits.
  bool reply(std::optional<MspResponse> response) {
    ReplyTo next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) return false;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (response) {
      next.deliver(std::move(*response));
    } else {
      next.drop();
    }
    return true;
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

  void submit_get(std::uint16_t code, Bytes payload, OnReply on_reply, OnQueued on_queued,
                  CommandTerms) override {
    std::optional<MspResponse> answer;
    {
      std::lock_guard lock(mutex_);
      if (!take_get(code, std::move(payload), on_queued)) return;
      if (!answer_) waiting_.emplace_back(std::move(on_reply));
      answer = answer_;
    }
    on_queued(true);
    if (answer) on_reply(std::move(answer));
  }

  void submit_set(std::uint16_t code, Bytes payload, OnReply on_written, OnQueued on_queued,
                  CommandTerms) override {
    bool taken = false;
    std::optional<MspResponse> report = MspResponse{{}, code, true, std::nullopt};
    {
      std::lock_guard lock(mutex_);
      taken = take_set(code, std::move(payload));
      if (write_report_) report = *write_report_;
    }
    on_queued(taken);
    if (taken) on_written(std::move(report));
  }

 private:
  std::optional<MspResponse> answer_;
  std::optional<std::optional<MspResponse>> write_report_;
  std::deque<ReplyTo> waiting_;
};

}  // namespace vek::msp::testing
