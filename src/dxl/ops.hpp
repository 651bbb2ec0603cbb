#pragma once
// The operations of vek.dxl.DxlService as rows: the ping and the scan, the sensor reads
// (one register block each and where each reply field sits in it) and the writes (their
// register groups and how the request packs into each). The service object runs a row with
// DxlService::dxl; these functions are the parts of it that need no bus.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "msp/link/bytes.hpp"
#include "msp/ops/layout.hpp"
#include "rpc/status.hpp"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vek::dxl {

using msp::Bytes;
using msp::ByteView;
using msp::Field;
using msp::Layout;
using msp::Wire;

enum class DxlKind : std::uint8_t { Ping, Scan, Read, Write };

// A READ_DATA of `count` registers from `start`, unpacked by `fields`; offsets count from
// the first register read.
struct DxlRead {
  std::uint8_t start = 0;
  std::uint8_t count = 0;
  std::span<const Field> fields;
};

// One register group of a write: the request's fields packed in order from register `reg`,
// each range-checked; a group without fields writes `fixed`.
struct DxlGroup {
  std::uint8_t reg = 0;
  std::span<const Field> fields;
  ByteView fixed = {};
};

struct DxlRow {
  std::string_view method;  // the RPC: "ReadButton"
  const google::protobuf::Descriptor* (*request)();
  const google::protobuf::Descriptor* (*reply)();
  DxlKind kind;
  DxlRead read = {};                      // Read
  std::span<const DxlGroup> groups = {};  // Write, in the order they are written
};

using DxlReply = std::unique_ptr<google::protobuf::Message>;
using DxlAnswer = rpc::Answer<DxlReply>;

// Every operation, in the order of the service definition.
std::span<const DxlRow> dxl_rows();

// The row of a method, or null. Operations take rows of this table only.
const DxlRow* find_dxl(std::string_view method);

// InvalidArgument "DXL ID must be 0..253" for an id the bus cannot address.
std::optional<rpc::CallStatus> check_dxl_id(std::uint32_t id);

// A uint32 field of a request by name (`id`, `start_id`, `end_id`); 0 when it has none.
std::uint32_t request_field(const google::protobuf::Message& request, std::string_view name);

struct DxlWrite {
  std::uint8_t reg;
  Bytes data;
};

// The writes of a Write row, every group checked in order before any is returned: the
// first value out of range is InvalidArgument with its text ("green must fit in u8"), so a
// refused request never leaves some of its registers written.
rpc::Answer<std::vector<DxlWrite>> dxl_write_plan(const DxlRow& row,
                                                  const google::protobuf::Message& request);

// The reply of a Read row from the register bytes of the status packet. Fewer bytes than
// the layout reads is Internal "DXL: BadPacket"; bytes beyond it are ignored.
DxlAnswer dxl_read_reply(const DxlRow& row, ByteView registers);

}  // namespace vek::dxl
