#include "msp/link/transmitters/transmitter.hpp"

#include <algorithm>

#include "msp/link/command.hpp"
#include "util/log.hpp"

namespace vek::msp {
namespace {

// The longest list of owed ids kept: a reply owed longer ago than this many markers is
// taken as never coming.
constexpr std::size_t kOwedKept = 8;

}  // namespace

IoResult<Bytes> Transmitter::request(ByteView frame, ReplyEnd& reply) {
  if (auto in_step = bring_in_step(); !in_step) return in_step.error();
  auto bytes = exchange(frame, reply);
  if (resync_ == Resync::Marker && !reply.answered()) {
    // 0 when the id cannot be read: the link is out of step all the same.
    owe(reply.expected().value_or(request_code(frame).value_or(0)));
  }
  return bytes;
}

IoStatus Transmitter::send(ByteView frame) {
  if (auto in_step = bring_in_step(); !in_step) return in_step;
  return write(frame);
}

void Transmitter::owe(std::uint16_t code) {
  std::erase(owed_, code);
  owed_.push_back(code);
  if (owed_.size() > kOwedKept) owed_.erase(owed_.begin());
}

// The first marker id owed nothing; when every one is owed, the one owed longest ago.
std::uint16_t Transmitter::next_marker() const {
  auto position = [&](std::uint16_t code) {
    return std::find(owed_.begin(), owed_.end(), code) - owed_.begin();
  };
  std::uint16_t best = kMarkerCodes[0];
  for (std::uint16_t code : kMarkerCodes) {
    if (position(code) == static_cast<std::ptrdiff_t>(owed_.size())) return code;
    if (position(code) < position(best)) best = code;
  }
  return best;
}

IoStatus Transmitter::bring_in_step() {
  if (resync_ != Resync::Marker || owed_.empty()) return {};
  const std::uint16_t code = next_marker();
  auto frame = marker_encoder_.encode(code, {});
  if (!frame) return frame.error();
  if (!marker_reply_) marker_reply_.emplace();
  marker_reply_->expect(code);
  auto read = marker_exchange(*frame, *marker_reply_);
  const auto& answer = marker_reply_->answer();
  if (answer && !answer->checksum_error) {
    log::debug(kDaemonLogTarget, "Link back in step: marker {} answered, {} late frames discarded",
               code, marker_reply_->skipped().size());
    owed_.clear();
    unanswered_ = 0;
    return {};
  }
  owe(code);
  if (marker_unanswered(++unanswered_)) unanswered_ = 0;
  if (!read) return read.error();
  return IoError(IoErrorKind::TimedOut, fmt::format("Нет ответа на маркер (code={})", code));
}

}  // namespace vek::msp
