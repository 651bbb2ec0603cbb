// The DXL operations of the service object: the bus transaction and its three primitives,
// and the rows of the DXL table run over them.

#include <google/protobuf/message.h>

#include <thread>
#include <utility>

#include "msp/service.hpp"
#include "util/channel.hpp"

namespace vek::msp {
namespace {

using vek::dxl::DxlPingRequest;
using vek::dxl::DxlPingResponse;
using vek::dxl::DxlScanRequest;
using vek::dxl::DxlScanResponse;
using vek::dxl::DxlWriteResponse;

// Every transaction waits this long between the forward and the fetch, giving the flight
// controller time to hear the device.
constexpr std::chrono::milliseconds kBusPause{1};

// The third member of the status stays empty for every failure built here.
rpc::CallStatus status(rpc::Code code, std::string message) {
  return rpc::CallStatus{code, std::move(message), std::nullopt};
}

rpc::CallStatus cancelled() { return status(rpc::Code::Cancelled, ""); }

// Wraps a typed answer for the table-driven entry point: a failure passes through unchanged, a
// reply moves to the heap so that replies of different types share one return type.
template <class Reply>
DxlAnswer boxed(rpc::Answer<Reply> answer) {
  if (auto* failed = std::get_if<rpc::CallStatus>(&answer)) return std::move(*failed);
  return std::make_unique<Reply>(std::move(std::get<Reply>(answer)));
}

// A transaction's raw reply put through the status-packet checks.
rpc::Answer<Bytes> checked(rpc::Answer<Bytes> reply) {
  if (auto* failed = std::get_if<rpc::CallStatus>(&reply)) return std::move(*failed);
  auto params = check_status_packet(std::get<Bytes>(reply));
  if (!params.ok()) return dxl_status(params.error());
  return std::move(*params);
}

// One instruction from encoding to checked parameters, shared by ping, read and write. A packet
// that cannot be encoded is refused before the bus is taken, so it costs no waiting and sends
// nothing.
rpc::Answer<Bytes> transact(const MspServiceImpl& service, std::uint8_t id,
                            std::uint8_t instruction, ByteView params, std::stop_token stop) {
  auto packet = encode_instruction(id, instruction, params);
  if (!packet.ok()) return dxl_status(packet.error());
  return checked(service.dxl_transaction(std::move(*packet), kBusPause, std::move(stop)));
}

}  // namespace

// Returns the raw reply bytes; the status-packet checks are left to the caller. The bus is held
// from the first line to whichever return is taken, because the hold releases it in its
// destructor.
rpc::Answer<Bytes> MspServiceImpl::dxl_transaction(Bytes packet, std::chrono::milliseconds delay,
                                                   std::stop_token stop) const {
  // The token is passed by copy since the receive below needs it too.
  DxlBusLock::Held bus = dxl_lock_.acquire(stop);
  if (!bus) return cancelled();
  auto forwarded = send_msp_set_command(kDxlForward, std::move(packet));
  // When the forward fails no status packet is expected, so the pause and the fetch are skipped.
  if (!forwarded.ok()) return std::move(forwarded.error());
  std::this_thread::sleep_for(delay);

  // The fetch answers through a callback, while this function has to return the answer itself; the
  // one-shot channel carries it from the callback to the waiting thread.
  auto [slot, receiver] = util::make_oneshot<rpc::Answer<MspResponse>>();
  send_msp_get_command(kDxlFetch, {},
                       [slot = std::move(slot)](rpc::Answer<MspResponse> answer) mutable {
                         slot.send(std::move(answer));
                       });
  auto received = receiver.recv(stop);
  // A caller that has gone frees the bus at once; the fetch still queued is answered to
  // nobody.
  if (received.status == util::RecvStatus::Stopped) return cancelled();
  // Every receive failure other than a stop ends here, under a code that differs from Cancelled.
  if (!received.ok()) return status(rpc::Code::DeadlineExceeded, "channel closed");
  if (auto* failed = std::get_if<rpc::CallStatus>(&*received)) return std::move(*failed);
  MspResponse& response = std::get<MspResponse>(*received);
  if (!response.success) return status(rpc::Code::Internal, "DXL read failed");
  // A reply without any bytes is NotFound; one of 1 to 5 bytes passes here and becomes Internal
  // "DXL: EmptyResponse" in check_status_packet.
  if (response.data.empty()) return status(rpc::Code::NotFound, "DXL: empty response");
  return std::move(response.data);
}

// Only a status packet that passes every check counts as found. All failures look alike here: a
// silent device, a bad checksum, a non-zero error byte, a failed send or a stop.
bool MspServiceImpl::dxl_ping(std::uint8_t id, std::stop_token stop) const {
  return std::holds_alternative<Bytes>(transact(*this, id, kDxlPing, {}, std::move(stop)));
}

// The instruction carries two parameters, the first register and the number of bytes wanted. The
// result is the parameter part of the status packet, however many bytes that holds.
rpc::Answer<Bytes> MspServiceImpl::dxl_read(std::uint8_t id, std::uint8_t start,
                                            std::uint8_t count, std::stop_token stop) const {
  const std::uint8_t params[] = {start, count};
  return transact(*this, id, kDxlReadData, params, std::move(stop));
}

// The start register takes one of the 253 parameters, so at most 252 data bytes fit; more are
// refused as Internal "DXL: BadPacket" with nothing sent. The parameters of the device's answer
// are dropped, and only its checks matter.
util::Result<void, rpc::CallStatus> MspServiceImpl::dxl_write(std::uint8_t id, std::uint8_t start,
                                                          ByteView data,
                                                          std::stop_token stop) const {
  Bytes params;
  params.reserve(data.size() + 1);
  params.push_back(start);
  params.insert(params.end(), data.begin(), data.end());
  auto answer = transact(*this, id, kDxlWriteData, params, std::move(stop));
  if (auto* failed = std::get_if<rpc::CallStatus>(&answer)) return std::move(*failed);
  return {};
}

rpc::Answer<DxlPingResponse> MspServiceImpl::ping(const DxlPingRequest& request,
                                                  std::stop_token stop) const {
  // The id is checked at its full width, before the cast below narrows it to one byte.
  if (auto bad = check_dxl_id(request.id())) return std::move(*bad);
  DxlPingResponse reply;
  // A device that does not answer is an ordinary reply with found unset, not a failure.
  reply.set_found(dxl_ping(static_cast<std::uint8_t>(request.id()), std::move(stop)));
  return reply;
}

rpc::Answer<DxlScanResponse> MspServiceImpl::scan(const DxlScanRequest& request,
                                                  std::stop_token stop) const {
  if (auto bad = check_dxl_id(request.start_id())) return std::move(*bad);
  if (auto bad = check_dxl_id(request.end_id())) return std::move(*bad);
  DxlScanResponse reply;
  // The end id is excluded: 3 to 6 pings 3, 4 and 5, and a start at or above the end gives an
  // empty reply. Each ping is a transaction of its own, so other callers can get the bus between
  // two ids.
  for (std::uint32_t id = request.start_id(); id < request.end_id(); ++id) {
    // Nobody is waiting for the rest of the range.
    if (stop.stop_requested()) return cancelled();
    if (dxl_ping(static_cast<std::uint8_t>(id), stop)) reply.add_found_ids(id);
  }
  return reply;
}

// Runs one table row: the row's kind picks the operation, and the request is read through its
// field names. Ping and Scan go through the typed methods above and their id checks; Read and
// Write check the id here.
DxlAnswer MspServiceImpl::dxl(const DxlRow& row, const google::protobuf::Message& request,
                              std::stop_token stop) const {
  // Comparing pointers is enough because a generated protobuf message type has a single
  // descriptor. The check comes first since the field lookups below rely on the names of the row's
  // own request type.
  if (request.GetDescriptor() != row.request()) {
    return status(rpc::Code::Internal, std::string(row.method) + ": request of another type");
  }
  switch (row.kind) {
    case DxlKind::Ping: {
      DxlPingRequest typed;
      typed.set_id(request_field(request, "id"));
      return boxed(ping(typed, std::move(stop)));
    }
    case DxlKind::Scan: {
      DxlScanRequest typed;
      typed.set_start_id(request_field(request, "start_id"));
      typed.set_end_id(request_field(request, "end_id"));
      return boxed(scan(typed, std::move(stop)));
    }
    case DxlKind::Read: {
      std::uint32_t id = request_field(request, "id");
      if (auto bad = check_dxl_id(id)) return std::move(*bad);
      // Which registers to read comes from the row, not from the request; the row also shapes the
      // reply from the bytes.
      auto registers =
          dxl_read(static_cast<std::uint8_t>(id), row.read.start, row.read.count, stop);
      if (auto* failed = std::get_if<rpc::CallStatus>(&registers)) return std::move(*failed);
      return dxl_read_reply(row, std::get<Bytes>(registers));
    }
    case DxlKind::Write: {
      std::uint32_t id = request_field(request, "id");
      if (auto bad = check_dxl_id(id)) return std::move(*bad);
      // The whole plan is made before the first write, so a request that yields no plan leaves the
      // device untouched.
      auto plan = dxl_write_plan(row, request);
      if (auto* failed = std::get_if<rpc::CallStatus>(&plan)) return std::move(*failed);
      // The writes run in plan order, each in its own transaction. The first failure ends the
      // loop, and writes already made stay in effect: if the second of three fails, the first has
      // been applied and the third is not sent.
      for (const DxlWrite& write : std::get<std::vector<DxlWrite>>(plan)) {
        auto written = dxl_write(static_cast<std::uint8_t>(id), write.reg, write.data, stop);
        if (!written.ok()) return std::move(written.error());
      }
      auto reply = std::make_unique<DxlWriteResponse>();
      reply->set_success(true);
      return reply;
    }
  }
  // Covers a row whose kind matches none of the cases.
  return status(rpc::Code::Internal, std::string(row.method) + ": unknown operation");
}

}  // namespace vek::msp
