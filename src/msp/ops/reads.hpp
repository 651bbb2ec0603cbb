#pragma once
// The reads of vek.msp.MspService as rows: the MSP command asked for, the shortest
// reply accepted with its text, and where each field of the reply message sits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "msp/link/command.hpp"
#include "msp/ops/layout.hpp"
#include "rpc/status.hpp"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vek::msp {

struct ReadRow {
  std::string_view method;  // the RPC: "GetAttitude"
  std::uint16_t command;    // asked for with an empty payload
  const google::protobuf::Descriptor* (*reply)();
  // A record: the shortest payload accepted. A list: 0.
  std::size_t min_length;
  // A record: the answer to a shorter payload. A list: the answer to a payload that is not a
  // whole number of groups; empty when any length will do.
  std::string_view length_text;
  Layout layout;
  // The answer to a counted text that runs past the payload.
  std::string_view overrun_text = {};
  // Puts the entries of a finished reply in the order callers expect.
  void (*reorder)(google::protobuf::Message& reply) = nullptr;
};

using ReadReply = std::unique_ptr<google::protobuf::Message>;
using ReadAnswer = rpc::Answer<ReadReply>;

// Every read, in the order of the service definition.
std::span<const ReadRow> read_rows();

// The row of a read method, or null. Reads take rows of this table only.
const ReadRow* find_read(std::string_view method);

// The reply message of a read from the daemon's answer: a failed exchange is Internal with
// its text ("Unknown error" without one), a payload too short or cut short Internal with the
// read's text, else the message.
ReadAnswer read_reply(const ReadRow& row, const MspResponse& response);

}  // namespace vek::msp
