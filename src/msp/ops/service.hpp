#pragma once
// The MSP service object: every read and command of vek.msp.MspService reaches the flight
// controller through its two submissions, a GET that waits for the daemon's answer and a SET
// that is answered once its frame has been written. The DXL service (dxl/service.hpp) queues
// on the same queue.
//
//   auto service = std::make_shared<MspServiceImpl>(daemon.get_command_sender());
//   service->get(*find_read("GetAttitude"), [](ReadAnswer answer) { ... });   // any thread
//   service->set(*find_command("SetHeadCmd"), request, [](auto answer) { ... });  // once written

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "msp.pb.h"
#include "msp/link/bytes.hpp"
#include "msp/link/codec/encoder.hpp"
#include "msp/ops/callback.hpp"
#include "msp/ops/command_queue.hpp"
#include "msp/ops/commands.hpp"
#include "msp/ops/reads.hpp"
#include "rpc/status.hpp"
#include "util/result.hpp"

namespace vek::msp {

// The largest payload an MSP V2 frame carries.
inline constexpr std::size_t kMaxSetPayload = Encoder::kMaxPayload;

class MspServiceImpl {
 public:
  using GetDone = Callback<void(rpc::Answer<MspResponse>)>;
  using ReadDone = Callback<void(ReadAnswer)>;
  using SetDone = Callback<void(util::Result<void, rpc::CallStatus>)>;
  using CommandDone = Callback<void(rpc::Answer<SetDataStatus>)>;

  explicit MspServiceImpl(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  // Over a running daemon's command queue.
  explicit MspServiceImpl(CommandSender sender)
      : queue_(std::make_shared<DaemonQueue>(std::move(sender))) {}

  // Queues a GET command; `done` runs exactly once, on whichever thread has the answer: with
  // the daemon's response, successful or not, or with Internal "sending on a disconnected
  // channel" (the daemon has ended) or DeadlineExceeded "channel closed" (it dropped the
  // command unanswered).
  // A caller that goes (`caller_gone`) before the command is written has it dropped unwritten.
  void send_msp_get_command(std::uint16_t code, Bytes payload, GetDone done,
                            std::stop_token caller_gone = {}) const;

  // Queues a SET command; `done` runs exactly once, on whichever thread has the outcome: once
  // the flight controller has read its frame (a request written after it was answered), or
  // with Internal and the daemon's text when it did not: "Команда отправлена, подтверждения
  // нет: может быть выполнена" when it was written but never confirmed, and so may act; any
  // other text ("Transport error: ...") when it was never written and never will be;
  // Internal "sending on a disconnected channel" (the daemon has ended),
  // DeadlineExceeded "channel closed" (it dropped the command unwritten), or InvalidArgument
  // when no MSP frame can carry the payload, before anything is queued. No thread waits
  // meanwhile.
  void send_msp_set_command(std::uint16_t code, Bytes payload, SetDone done,
                            CommandTerms terms = {}) const;
  // The same, waiting for the outcome.
  util::Result<void, rpc::CallStatus> send_msp_set_command(std::uint16_t code, Bytes payload) const;

  // One read: the command asked for with an empty payload, its answer parsed into the row's
  // reply message. `done` runs exactly once, on whichever thread has the answer.
  void get(const ReadRow& read, ReadDone done, std::stop_token caller_gone = {}) const;

  // One command: the request checked and packed, then queued; SetDataStatus once the flight
  // controller has read its frame. The request is read before this returns; `done` runs exactly once, as
  // for send_msp_set_command, and at once when the request is refused.
  void set(const CommandRow& command, const google::protobuf::Message& request,
           CommandDone done, CommandTerms terms = {}) const;
  // The same, waiting for the outcome.
  rpc::Answer<SetDataStatus> set(const CommandRow& command,
                                 const google::protobuf::Message& request) const;

  // The board read, waiting for its answer; a stop ends the wait with Cancelled.
  rpc::Answer<BoardInfo> get_board_info(std::stop_token stop) const;

 private:
  std::shared_ptr<CommandQueue> queue_;
};

}  // namespace vek::msp
