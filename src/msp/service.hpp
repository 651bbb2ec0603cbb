#pragma once
// The MSP service object: every read and command of vek.msp.MspService reaches the flight
// controller through its two submissions, a GET that waits for the daemon's answer and a SET
// that is answered once queued. The operations of vek.dxl.DxlService are served by the same
// object: each DXL transaction forwards an instruction packet with a SET and fetches the
// device's status packet with a GET, one transaction on the bus at a time.
//
//   auto service = std::make_shared<MspServiceImpl>(daemon.get_command_sender());
//   service->get(*find_read("GetAttitude"), [](ReadAnswer answer) { ... });   // any thread
//   service->set(*find_command("SetHeadCmd"), request, [](auto answer) { ... });  // once queued
//   service->dxl(*find_dxl("ReadButton"), request, stop, [](DxlAnswer answer) { ... });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "dxl.pb.h"
#include "msp.pb.h"
#include "msp/bytes.hpp"
#include "msp/callback.hpp"
#include "msp/command_queue.hpp"
#include "msp/commands.hpp"
#include "msp/codec/encoder.hpp"
#include "msp/dxl.hpp"
#include "msp/dxl_ops.hpp"
#include "msp/reads.hpp"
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
  void send_msp_get_command(std::uint16_t code, Bytes payload, GetDone done) const;

  // Queues a SET command; `done` runs exactly once, when the command is in the queue (at once
  // unless the queue is full; no thread waits meanwhile), or with Internal "sending on a
  // disconnected channel" (the daemon has ended), or with InvalidArgument when no MSP frame can
  // carry the payload, before anything is queued.
  void send_msp_set_command(std::uint16_t code, Bytes payload, SetDone done) const;
  // The same, waiting until the command is queued.
  util::Result<void, rpc::CallStatus> send_msp_set_command(std::uint16_t code, Bytes payload) const;

  // One read: the command asked for with an empty payload, its answer parsed into the row's
  // reply message. `done` runs exactly once, on whichever thread has the answer.
  void get(const ReadRow& read, ReadDone done) const;

  // One command: the request checked and packed, then queued; SetDataStatus once queued.
  // The request is read before this returns; `done` runs exactly once, as for
  // send_msp_set_command, and at once when the request is refused.
  void set(const CommandRow& command, const google::protobuf::Message& request,
           CommandDone done) const;
  // The same, waiting until the command is queued.
  rpc::Answer<SetDataStatus> set(const CommandRow& command,
                                 const google::protobuf::Message& request) const;

  // The board read, waiting for its answer; a stop ends the wait with Cancelled.
  rpc::Answer<BoardInfo> get_board_info(std::stop_token stop) const;

  // The DXL operations hold no thread while they wait: each transaction waits in the bus's
  // line and goes on from the daemon's callbacks, and `done` runs exactly once, on whichever
  // thread has the answer. A stop (the caller has gone) answers Cancelled: a waiter for the
  // bus gives up its place, a transaction waiting for its fetch frees the bus at once, and a
  // scan pings no further id.
  using DxlDone = Callback<void(DxlAnswer)>;
  using BytesDone = Callback<void(rpc::Answer<Bytes>)>;
  using FoundDone = Callback<void(bool)>;
  using WrittenDone = Callback<void(util::Result<void, rpc::CallStatus>)>;
  using PingDone = Callback<void(rpc::Answer<vek::dxl::DxlPingResponse>)>;
  using ScanDone = Callback<void(rpc::Answer<vek::dxl::DxlScanResponse>)>;

  // One operation of the DXL table with its request (of the row's request type): the id
  // checked first, then the row's ping, scan, read or write. The request is read before this
  // returns.
  void dxl(const DxlRow& row, const google::protobuf::Message& request, std::stop_token stop,
           DxlDone done) const;
  // The same, waiting for the answer; a stop ends the wait with Cancelled.
  DxlAnswer dxl(const DxlRow& row, const google::protobuf::Message& request,
                std::stop_token stop) const;

  // found: whether a device answers at the id; a failed exchange is "not found".
  void ping(const vek::dxl::DxlPingRequest& request, std::stop_token stop, PingDone done) const;
  // The ids from start_id up to end_id (exclusive) that answer a ping, one ping at a time, each
  // from the answer of the one before; a stop ends the scan before its next ping.
  void scan(const vek::dxl::DxlScanRequest& request, std::stop_token stop, ScanDone done) const;

  // One bus transaction: the packet forwarded, the pause once it is written, and the fetch's
  // raw reply; the bus is held throughout. A forward that could not be written ends the
  // transaction with Internal "DXL read failed" and nothing is fetched; so does a failed fetch
  // exchange. NotFound "DXL: empty response" when nothing came back; or a submission's status.
  void dxl_transaction(Bytes packet, std::chrono::milliseconds delay, std::stop_token stop,
                       BytesDone done) const;
  // Whether a well-formed status packet without a device error answers a PING.
  void dxl_ping(std::uint8_t id, std::stop_token stop, FoundDone done) const;
  // The register bytes a READ_DATA answers, as many as the device sent.
  void dxl_read(std::uint8_t id, std::uint8_t start, std::uint8_t count, std::stop_token stop,
                BytesDone done) const;
  // A WRITE_DATA of `data` to consecutive registers from `start`.
  void dxl_write(std::uint8_t id, std::uint8_t start, ByteView data, std::stop_token stop,
                 WrittenDone done) const;

 private:
  std::shared_ptr<CommandQueue> queue_;
  DxlBus dxl_bus_;
};

}  // namespace vek::msp
