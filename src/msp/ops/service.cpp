/*
 * Every read and command ends as one submission to the command queue, and what the queue reports
 * becomes the caller's answer or a status. The typed get and set wrap the caller's callback in a
 * converting one and hand it to the raw send functions. The waiting forms put a oneshot sender
 * inside such a callback and block on its receiver, so they run the same path as the asynchronous
 * ones.
 */
#include "msp/ops/service.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/channel.hpp"

namespace vek::msp {

void MspServiceImpl::send_msp_get_command(std::uint16_t code, Bytes payload, GetDone done,
                                          std::stop_token caller_gone) const {
  // The queue reports exactly one of the answer, the drop and the refusal, through one of its
  // two callbacks: they share `done`.
  auto shared = std::make_shared<GetDone>(std::move(done));
  queue_->submit_get(
      code, std::move(payload),
      [shared](std::optional<MspResponse> response) {
        // A response whose `success` is false is passed on as a value too, so the receiver has to
        // look at that flag itself.
        if (response) {
          (*shared)(std::move(*response));
        } else {
          (*shared)(dropped_status());
        }
      },
      [shared](bool queued) {
        // When the command was accepted nothing is said here: the response callback still has to
        // run `done`, and a call now would make it two.
        if (!queued) (*shared)(queue_closed_status());
      },
      std::move(caller_gone));
}

void MspServiceImpl::send_msp_set_command(std::uint16_t code, Bytes payload, SetDone done,
                                          CommandTerms terms) const {
  // The daemon could only log such a command as unframable and drop it after the caller had
  // been told it was queued.
  if (payload.size() > kMaxSetPayload) {
    done(rpc::invalid_argument("Size of data over that max of MSP v2 (65535 bytes)"));
    return;
  }
  // The write's report and the refusal are the one outcome, through one of two callbacks.
  auto shared = std::make_shared<SetDone>(std::move(done));
  queue_->submit_set(
      code, std::move(payload),
      [shared](std::optional<MspResponse> written) {
        // The empty case is tested first because the later branches dereference `written`. A
        // report with `success` false and the text "Transport error: Connection refused" comes out
        // as Internal with that text.
        if (!written) {
          (*shared)(dropped_status());
        } else if (!written->success) {
          (*shared)(failed_status(*written));
        } else {
          (*shared)({});
        }
      },
      [shared](bool queued) {
        if (!queued) (*shared)(queue_closed_status());
      },
      std::move(terms));
}

util::Result<void, rpc::CallStatus> MspServiceImpl::send_msp_set_command(std::uint16_t code,
                                                                     Bytes payload) const {
  // Blocks the calling thread, so it must not run on the thread that delivers the queue's
  // outcomes: that thread would wait for itself.
  auto [slot, receiver] = util::make_oneshot<util::Result<void, rpc::CallStatus>>();
  send_msp_set_command(code, std::move(payload),
                       [slot = std::move(slot)](util::Result<void, rpc::CallStatus> r) mutable {
                         slot.send(std::move(r));
                       });
  auto received = receiver.recv();
  if (!received.ok()) return queue_closed_status();
  return std::move(*received);
}

void MspServiceImpl::get(const ReadRow& read, ReadDone done, std::stop_token caller_gone) const {
  send_msp_get_command(read.command, {},
                       [&read, done = std::move(done)](rpc::Answer<MspResponse> answer) mutable {
                         if (!answer.ok()) {
                           done(std::move(answer).error());
                         } else {
                           done(read_reply(read, *answer));
                         }
                       },
                       std::move(caller_gone));
}

void MspServiceImpl::set(const CommandRow& command, const google::protobuf::Message& request,
                         CommandDone done, CommandTerms terms) const {
  rpc::Answer<Bytes> payload = command_payload(command, request);
  if (!payload.ok()) {
    done(std::move(payload).error());
    return;
  }
  send_msp_set_command(command.command, std::move(*payload),
                       [done = std::move(done)](util::Result<void, rpc::CallStatus> written) mutable {
                         if (written.ok()) {
                           done(SetDataStatus{});
                         } else {
                           done(std::move(written.error()));
                         }
                       },
                       std::move(terms));
}

rpc::Answer<SetDataStatus> MspServiceImpl::set(const CommandRow& command,
                                               const google::protobuf::Message& request) const {
  // The callback passed below selects the overload that takes one, so this does not call itself.
  auto [slot, receiver] = util::make_oneshot<rpc::Answer<SetDataStatus>>();
  set(command, request, [slot = std::move(slot)](rpc::Answer<SetDataStatus> answer) mutable {
    slot.send(std::move(answer));
  });
  auto received = receiver.recv();
  if (!received.ok()) return queue_closed_status();
  return std::move(*received);
}

// `stop` ends only the wait. It is not handed to the read as `caller_gone`, so the command stays
// queued and a late answer finds no receiver.
rpc::Answer<BoardInfo> MspServiceImpl::get_board_info(std::stop_token stop) const {
  auto [slot, receiver] = util::make_oneshot<ReadAnswer>();
  get(*find_read("GetBoardInfo"),
      [slot = std::move(slot)](ReadAnswer answer) mutable { slot.send(std::move(answer)); });
  auto received = receiver.recv(std::move(stop));
  // Checked before the general failure, which would otherwise report a stopped wait as a dropped
  // command.
  if (received.status == util::RecvStatus::Stopped) return rpc::cancelled();
  if (!received.ok()) return dropped_status();
  // Two layers: `received` tells whether an answer arrived, `*received` whether the read itself
  // succeeded.
  if (!received->ok()) return std::move(*received).error();
  BoardInfo info;
  // The unchecked cast relies on the GetBoardInfo row replying with a BoardInfo.
  info.Swap(static_cast<BoardInfo*>((*received)->get()));
  return info;
}

}  // namespace vek::msp
