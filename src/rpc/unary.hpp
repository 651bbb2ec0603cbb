#pragma once
// gRPC's unary protocol as the servers speak it, without I/O: how a request's body is read as
// length-prefixed messages, the deadline a "grpc-timeout" names, and every answer's HTTP form
// (the reply with its trailers, a status as a trailers-only answer, the unknown path's).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "rpc/status.hpp"

namespace google::protobuf {
class Message;
}

namespace vek::rpc::unary {

// The messages of one request's body, read as they arrive. A prefix is judged as soon as it is
// in: a compressed flag other than 0, then an announced length over kMessageLimit, fails the
// call before any of the message has come. A message is decoded as soon as it is whole: the
// first is kept, every later one dropped, and one that does not decode fails the call. So a
// body holds at most one message being gathered, however many come.
class MessageReader {
 public:
  explicit MessageReader(const google::protobuf::Message& prototype);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Takes the whole messages at the front of `body`, erasing their bytes; the failure, if any,
  // after which nothing more is taken.
  std::optional<CallStatus> take(std::string& body);
  // The body has ended with `rest` not taken: the first message, or what ends the call (no
  // message: Internal "Missing request message."; bytes left within a prefix or a message:
  // Internal "Unexpected EOF decoding stream.").
  Answer<std::unique_ptr<google::protobuf::Message>> finish(std::string& rest);

 private:
  const google::protobuf::Message& prototype_;
  std::unique_ptr<google::protobuf::Message> first_;
  std::optional<CallStatus> failure_;
};

// The deadline a "grpc-timeout" value gives, counted from now; none when it does not parse: a
// unit letter (H M S m u n) after at most eight characters, an optional '+' and at least one
// digit.
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value);

// Unimplemented with "grpc-accept-encoding: identity": a "grpc-encoding" other than identity.
CallStatus compression_refused(std::string_view encoding);

// "grpc-message"'s form of a status text: percent-encoded byte by byte where gRPC requires it.
std::string percent_encode(std::string_view text);

// The answers. A reply: its message after a 5-byte prefix with the flag 0, then trailers with
// grpc-status 0. A status: one header block, content-type first, then `extra`, grpc-status and,
// for a text, grpc-message. A path naming no method: grpc-status 12 and content-type when it lies
// under a served service (`in_service`), else content-type first.
http::Response reply(std::string_view encoded);
http::Response status(const CallStatus& status, std::vector<http::Header> extra = {});
http::Response unknown_path(bool in_service);

}  // namespace vek::rpc::unary
