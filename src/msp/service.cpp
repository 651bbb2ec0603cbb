#include "msp/service.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "util/channel.hpp"

namespace vek::msp {
namespace {

rpc::CallStatus status(rpc::Code code, std::string message) {
  return rpc::CallStatus{code, std::move(message), std::nullopt};
}

rpc::CallStatus disconnected() {
  return status(rpc::Code::Internal, "sending on a disconnected channel");
}

}  // namespace

void MspServiceImpl::send_msp_get_command(std::uint16_t code, Bytes payload, GetDone done) const {
  // The queue calls back only once it has taken the command, so `done` is shared with the
  // callback and answered here only when the queue refused it; the flag keeps the answer to
  // one even from a queue that broke that rule.
  struct Pending {
    GetDone done;
    std::atomic<bool> answered{false};
    void answer(rpc::Answer<MspResponse> answer) {
      if (!answered.exchange(true)) done(std::move(answer));
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  bool queued =
      queue_->submit_get(code, std::move(payload), [pending](std::optional<MspResponse> response) {
        if (response) {
          pending->answer(std::move(*response));
        } else {
          pending->answer(status(rpc::Code::DeadlineExceeded, "channel closed"));
        }
      });
  if (!queued) pending->answer(disconnected());
}

util::Result<void, rpc::CallStatus> MspServiceImpl::send_msp_set_command(std::uint16_t code,
                                                                     Bytes payload) const {
  // The daemon could only log such a command as unframable and drop it after the caller had
  // been told it was queued.
  if (payload.size() > kMaxSetPayload) {
    return status(rpc::Code::InvalidArgument, "Size of data over that max of MSP v2 (65535 bytes)");
  }
  if (!queue_->submit_set(code, std::move(payload))) return disconnected();
  return {};
}

void MspServiceImpl::get(const ReadRow& read, ReadDone done) const {
  send_msp_get_command(read.command, {},
                       [&read, done = std::move(done)](rpc::Answer<MspResponse> answer) mutable {
                         if (auto* failed = std::get_if<rpc::CallStatus>(&answer)) {
                           done(std::move(*failed));
                         } else {
                           done(read_reply(read, std::get<MspResponse>(answer)));
                         }
                       });
}

rpc::Answer<SetDataStatus> MspServiceImpl::set(const CommandRow& command,
                                               const google::protobuf::Message& request) const {
  rpc::Answer<Bytes> payload = command_payload(command, request);
  if (auto* failed = std::get_if<rpc::CallStatus>(&payload)) return std::move(*failed);
  auto queued = send_msp_set_command(command.command, std::move(std::get<Bytes>(payload)));
  if (!queued.ok()) return std::move(queued.error());
  return SetDataStatus{};
}

rpc::Answer<BoardInfo> MspServiceImpl::get_board_info(std::stop_token stop) const {
  auto [slot, receiver] = util::make_oneshot<ReadAnswer>();
  get(*find_read("GetBoardInfo"),
      [slot = std::move(slot)](ReadAnswer answer) mutable { slot.send(std::move(answer)); });
  auto received = receiver.recv(std::move(stop));
  if (received.status == util::RecvStatus::Stopped) return status(rpc::Code::Cancelled, "");
  if (!received.ok()) return status(rpc::Code::DeadlineExceeded, "channel closed");
  if (auto* failed = std::get_if<rpc::CallStatus>(&*received)) return std::move(*failed);
  BoardInfo info;
  info.Swap(static_cast<BoardInfo*>(std::get<ReadReply>(*received).get()));
  return info;
}

}  // namespace vek::msp
