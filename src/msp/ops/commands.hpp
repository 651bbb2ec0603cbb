#pragma once
// The commands of vek.msp.MspService as rows: the MSP command sent and how the request
// packs into its payload, checks included.

#include <cstdint>
#include <span>
#include <string_view>

#include "msp/link/bytes.hpp"
#include "msp/ops/layout.hpp"
#include "rpc/status.hpp"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vek::msp {

struct CommandRow {
  std::string_view method;  // the RPC: "SetHeadCmd"
  std::uint16_t command;
  const google::protobuf::Descriptor* (*request)();
  std::span<const Layout> payload;  // its parts in payload order; none: an empty payload
};

// Every command, in the order of the service definition.
std::span<const CommandRow> command_rows();

// The row of a command method, or null. Commands take rows of this table only.
const CommandRow* find_command(std::string_view method);

// The payload of a command from its request (of the row's request type). Every sub-message
// the payload needs is checked before any value; the first failure is InvalidArgument with
// its text ("Missing color", "heading must fit in u16"), and nothing else is checked.
rpc::Answer<Bytes> command_payload(const CommandRow& row, const google::protobuf::Message& request);

}  // namespace vek::msp
