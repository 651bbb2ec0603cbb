#pragma once
// The DXL service object: every operation of vek.dxl.DxlService is one or more transactions
// on the bus behind the flight controller. Each transaction forwards an instruction packet
// with a SET and fetches the device's status packet with a GET, through the same command
// queue as the MSP service, one transaction on the bus at a time, clients taking the bus in
// turn (util/turns.hpp).
//
//   auto service = std::make_shared<DxlService>(queue);
//   service->dxl(*find_dxl("ReadButton"), request, {connection, 0}, stop, [](DxlAnswer answer) { ... });

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "dxl.pb.h"
#include "dxl/ops.hpp"
#include "dxl/packet.hpp"
#include "msp/link/bytes.hpp"
#include "msp/ops/callback.hpp"
#include "msp/ops/command_queue.hpp"
#include "rpc/status.hpp"
#include "util/result.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vek::dxl {

using msp::CommandQueue;
using msp::MspResponse;

class DxlService {
 public:
  explicit DxlService(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}

  // The DXL operations hold no thread while they wait: each transaction waits in the bus's
  // line and goes on from the daemon's callbacks, and `done` runs exactly once, on whichever
  // thread has the answer. A stop (the caller has gone) answers Cancelled: a waiter for the
  // bus gives up its place, a transaction waiting for its fetch frees the bus at once, and a
  // scan pings no further id.
  using DxlDone = Callback<void(DxlAnswer)>;
  using BytesDone = Callback<void(rpc::Answer<Bytes>)>;
  using FoundDone = Callback<void(bool)>;
  using WrittenDone = Callback<void(util::Result<void, rpc::CallStatus>)>;
  using PingDone = Callback<void(rpc::Answer<DxlPingResponse>)>;
  using ScanDone = Callback<void(rpc::Answer<DxlScanResponse>)>;

  using Clock = std::chrono::steady_clock;

  // One operation of the DXL table with its request (of the row's request type), for `client`,
  // whose transactions take its turns on the bus: the id checked first, then the row's ping,
  // scan, read or write. The request is read before this returns.
  // `answer_by`: when the caller stops waiting (its deadline), if it will. A write is then
  // answered shortly before: OK, Internal msp::kUnconfirmedText once its forward may have gone
  // out, or an error of a forward never written; its forward goes out only while its fetch
  // has time to follow.
  void dxl(const DxlRow& row, const google::protobuf::Message& request, const BusClient& client,
           std::stop_token stop, DxlDone done,
           std::optional<Clock::time_point> answer_by = std::nullopt) const;
  // The same, waiting for the answer; a stop ends the wait with Cancelled.
  DxlAnswer dxl(const DxlRow& row, const google::protobuf::Message& request,
                const BusClient& client, std::stop_token stop,
                std::optional<Clock::time_point> answer_by = std::nullopt) const;
  // For one anonymous client.
  DxlAnswer dxl(const DxlRow& row, const google::protobuf::Message& request,
                std::stop_token stop) const {
    return dxl(row, request, BusClient{}, std::move(stop));
  }

  // found: whether a device answers at the id; a failed exchange is "not found".
  void ping(const DxlPingRequest& request, const BusClient& client, std::stop_token stop,
            PingDone done) const;
  // The ids from start_id up to end_id (exclusive) that answer a ping, one ping at a time, each
  // from the answer of the one before (each ping takes a turn of its own on the bus); a stop
  // ends the scan before its next ping. A ping that finds the link stalled ends it too: the
  // ids not pinged yet are not found, as a ping in the stall would answer.
  void scan(const DxlScanRequest& request, const BusClient& client, std::stop_token stop,
            ScanDone done) const;

  // Each bus transaction forwards its packet, pauses once it is written, and fetches the
  // device's status packet; the bus is held throughout. The forward has no confirmation of its
  // own: the fetch's reply shows the flight controller has read it. A forward that could not
  // be written ends it with Internal "DXL read failed" and nothing is fetched; so does a failed
  // fetch exchange, and so does a status packet of another device than the one addressed
  // (another transaction's). NotFound "DXL: empty response" when nothing came back; or a
  // submission's status. A fetch whose caller has gone is not sent.
  // A write's forward that went out, or may have, and whose status cannot be read (the fetch
  // failed, dropped or answered by another device, or by a status with parameters, which is a
  // read's: the flight controller still held it, the forward lost on its way) is Internal
  // msp::kUnconfirmedText: the device may have acted.
  // Once a step fails with the link stalled (or down, or not taking a step within its write
  // bound), every transaction waiting for the bus fails at once with "DXL read failed", nothing
  // sent, however recently it arrived: it would only wait for the next step to find the same.
  // The next to arrive tries the link again, so in a stall no transaction waits through more
  // than one step of another's, and every DXL call is answered within a few seconds.

  // Whether a well-formed status packet of the device without a device error answers a PING.
  void dxl_ping(std::uint8_t id, const BusClient& client, std::stop_token stop,
                FoundDone done) const;
  // The register bytes a READ_DATA answers, as many as the device sent.
  void dxl_read(std::uint8_t id, std::uint8_t start, std::uint8_t count, const BusClient& client,
                std::stop_token stop, BytesDone done) const;

 private:
  std::shared_ptr<CommandQueue> queue_;
  DxlBus dxl_bus_;
};

}  // namespace vek::dxl
