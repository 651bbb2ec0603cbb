#pragma once
// gRPC's client, cancelling a call whose HEADERS it has not written yet, sends RST_STREAM for a
// stream it never opened. HTTP/2 makes that a connection error, and nghttp2 answers it with
// GOAWAY; gRPC's own servers ignore such a frame. One connection (the gateway's channel) carries
// the calls of many clients, and none of them may lose its call because another left early: such
// frames are taken out of a client's bytes before the session sees them.
//
//   IdleResets filter;                                  // one per connection
//   filter.feed(data, size, [&](const std::uint8_t* run, std::size_t n) { return take(run, n); });
//
// The class does no I/O: it splits what it is fed into frames, remembers the highest stream the
// client has opened, and passes on every byte but those of a well-formed RST_STREAM for a
// client stream above it. It holds at most a frame's 9-byte head between feeds.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vek::http {

class IdleResets {
 public:
  static constexpr std::size_t kPreface = 24;  // the client connection preface
  static constexpr std::size_t kHead = 9;

  // Calls keep(run, size) with each run of the bytes that are to reach the session, in order;
  // keep returns false to stop (the connection is ending). Returns false if it was stopped.
  template <class Keep>
  bool feed(const std::uint8_t* data, std::size_t size, Keep&& keep) {
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + size;
    const std::uint8_t* run = p;  // the start of the bytes not yet passed on
    while (p < end) {
      const std::size_t left = static_cast<std::size_t>(end - p);
      if (preface_left_ > 0 || payload_left_ > 0) {
        std::size_t& part = preface_left_ > 0 ? preface_left_ : payload_left_;
        const std::size_t n = std::min(part, left);
        p += n;
        part -= n;
        if (dropping_) {
          run = p;
          dropping_ = payload_left_ > 0;
        }
        continue;
      }
      // A frame's head; one begun in an earlier feed was held back, not passed on.
      const std::uint8_t* head_start = p;
      const bool held = have_ > 0;
      const std::size_t n = std::min(kHead - have_, left);
      std::memcpy(head_.data() + have_, p, n);
      have_ += n;
      p += n;
      if (have_ < kHead) {
        if (head_start > run && !keep(run, static_cast<std::size_t>(head_start - run))) return false;
        return true;
      }
      have_ = 0;
      payload_left_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
      if (is_idle_reset()) {
        if (head_start > run && !keep(run, static_cast<std::size_t>(head_start - run))) return false;
        dropping_ = payload_left_ > 0;
        run = p;
      } else if (held) {
        if (!keep(head_.data(), kHead)) return false;
        run = p;
      }
    }
    if (end > run) return keep(run, static_cast<std::size_t>(end - run));
    return true;
  }

 private:
  static constexpr std::uint8_t kHeaders = 0x1;
  static constexpr std::uint8_t kRstStream = 0x3;

  // Remembers the streams the client opens; tells a RST_STREAM for one it has not.
  bool is_idle_reset() {
    const std::uint32_t stream = ((std::uint32_t{head_[5]} << 24) | (std::uint32_t{head_[6]} << 16) |
                                  (std::uint32_t{head_[7]} << 8) | head_[8]) &
                                 0x7fffffffu;
    const bool client_stream = stream % 2 == 1;
    if (head_[3] == kHeaders && client_stream) highest_opened_ = std::max(highest_opened_, stream);
    return head_[3] == kRstStream && payload_left_ == 4 && client_stream &&
           stream > highest_opened_;
  }

  std::size_t preface_left_ = kPreface;
  std::array<std::uint8_t, kHead> head_{};
  std::size_t have_ = 0;  // bytes of head_ filled
  std::size_t payload_left_ = 0;
  bool dropping_ = false;  // the payload under way is of a dropped frame
  std::uint32_t highest_opened_ = 0;
};

}  // namespace vek::http
