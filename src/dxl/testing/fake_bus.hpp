#pragma once
// A command queue with DXL devices behind it, for tests of the DXL operations: it records the
// commands queued, and answers each fetch as the test says for the instruction packet
// forwarded last: at once, or held until the test releases it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "dxl/packet.hpp"
#include "msp/testing/recording_queue.hpp"

namespace vek::dxl::testing {

using msp::MspResponse;

class FakeDxlBus final : public msp::testing::RecordingQueue {
 public:
  // The fetch reply for a forwarded packet (nullopt: the daemon dropped the fetch).
  using Answer = std::function<std::optional<MspResponse>(const Bytes& packet)>;

  // Devices that answer a well-formed status packet with no error and no parameters.
  FakeDxlBus() : answer_(ping_answer({})) {}

  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  // Fetches after a packet to this id wait for release().
  void hold_id(std::optional<std::uint8_t> id) {
    std::lock_guard lock(mutex_);
    hold_id_ = id;
  }

  // Forwards are reported written with this response while it is set (nullopt: dropped
  // unwritten); by default every forward is written.
  void forwards_report(std::optional<std::optional<MspResponse>> report) {
    std::lock_guard lock(mutex_);
    forward_report_ = std::move(report);
  }

  // While on, forwards are queued but their write reports wait for release_forward().
  void hold_forwards(bool on) {
    std::lock_guard lock(mutex_);
    hold_forwards_ = on;
  }

  // Reports the oldest held forward; false when none is held.
  bool release_forward() { return report_oldest(held_forwards_); }

  // Answers the oldest held fetch; false when none is held.
  bool release() { return report_oldest(held_); }

  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  // What each forward asked of its writing, in order.
  struct ForwardTerms {
    std::optional<std::chrono::steady_clock::time_point> answer_by;
    bool confirm;
  };
  std::vector<ForwardTerms> forward_terms() const {
    std::lock_guard lock(mutex_);
    return forward_terms_;
  }

  // The instruction packets forwarded so far, in order.
  std::vector<Bytes> forwarded() const {
    std::vector<Bytes> out;
    for (const Queued& q : queued()) {
      if (q.is_set && q.code == kDxlForward) out.push_back(q.payload);
    }
    return out;
  }

  void submit_get(std::uint16_t code, Bytes payload, OnReply on_reply, OnQueued on_queued,
                  msp::CommandTerms) override {
    std::optional<MspResponse> answer;
    {
      std::lock_guard lock(mutex_);
      if (!take_get(code, std::move(payload), on_queued)) return;
      answer = answer_(last_);
      if (hold_id_ && last_.size() > 2 && last_[2] == *hold_id_) {
        held_.emplace_back(std::move(on_reply), std::move(answer));
        on_queued(true);
        return;
      }
    }
    on_queued(true);
    on_reply(std::move(answer));
  }

  void submit_set(std::uint16_t code, Bytes payload, OnReply on_written, OnQueued on_queued,
                  msp::CommandTerms terms) override {
    std::optional<MspResponse> report = MspResponse{{}, code, true, std::nullopt};
    bool hold = false;
    bool taken = false;
    {
      std::lock_guard lock(mutex_);
      if (forward_report_) report = *forward_report_;
      hold = hold_forwards_;
      Bytes packet = code == kDxlForward ? payload : Bytes{};
      taken = take_set(code, std::move(payload));
      if (taken && code == kDxlForward) {
        last_ = std::move(packet);
        forward_terms_.push_back({terms.answer_by, terms.confirm});
      }
    }
    on_queued(taken);
    if (!taken) return;
    if (hold) {
      std::lock_guard lock(mutex_);
      held_forwards_.emplace_back(std::move(on_written), std::move(report));
      return;
    }
    on_written(std::move(report));
  }

  // A successful fetch carrying `data`.
  static MspResponse fetched(Bytes data) {
    return msp::testing::reply_with(std::move(data), kDxlFetch);
  }

  // The status packet of a device without error, with these parameters.
  static Bytes status_packet(std::uint8_t id, ByteView params, std::uint8_t error = 0) {
    Bytes packet;
    packet.reserve(params.size() + 6);
    for (std::uint8_t b : {std::uint8_t{0xFF}, std::uint8_t{0xFF}, id,
                           static_cast<std::uint8_t>(params.size() + 2), error}) {
      packet.push_back(b);
    }
    for (std::uint8_t b : params) packet.push_back(b);
    std::uint8_t sum = 0;
    for (std::size_t i = 2; i < packet.size(); ++i) sum = static_cast<std::uint8_t>(sum + packet[i]);
    packet.push_back(static_cast<std::uint8_t>(~sum));
    return packet;
  }

  // Devices at `ids` answer with an empty status packet; any other id stays silent.
  static Answer ping_answer(std::vector<std::uint8_t> ids) {
    return [ids = std::move(ids)](const Bytes& packet) -> std::optional<MspResponse> {
      if (packet.size() < 3) return fetched({});
      bool present = ids.empty();
      for (std::uint8_t id : ids) present = present || id == packet[2];
      return fetched(present ? status_packet(packet[2], {}) : Bytes{});
    };
  }

  // Every fetch answers these bytes.
  static Answer always(std::optional<MspResponse> response) {
    return [response = std::move(response)](const Bytes&) { return response; };
  }

 private:
  using Held = std::deque<std::pair<OnReply, std::optional<MspResponse>>>;

  // Reports the oldest of `held`; false when none is held.
  bool report_oldest(Held& held) {
    std::pair<OnReply, std::optional<MspResponse>> next;
    {
      std::lock_guard lock(mutex_);
      if (held.empty()) return false;
      next = std::move(held.front());
      held.pop_front();
    }
    next.first(std::move(next.second));
    return true;
  }

  Answer answer_;
  Bytes last_;
  std::optional<std::uint8_t> hold_id_;
  std::optional<std::optional<MspResponse>> forward_report_;
  bool hold_forwards_ = false;
  Held held_forwards_;
  Held held_;
  std::vector<ForwardTerms> forward_terms_;
};

}  // namespace vek::dxl::testing
