#pragma once
// The strict reader of JSON request bodies: one record (a request message) read from the whole
// body, by the message's descriptor.
//
// The body is an object keyed by the fields' schema names, matched byte for byte, or an array
// of the field values in declared order. A missing key or element leaves its field at zero (a
// nested record absent), an unknown key is stepped over with its value, a field's key given
// twice is refused. Only JSON white space may follow the record. A refusal names the fault's
// read path, its message and its line and column.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vek::gateway::json {

// The content type of a refusal's text.
inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";

struct Refusal {
  int status;        // 400 when the body is not JSON, 422 when the JSON does not fit the record
  std::string text;  // the whole answer body
  // The parts of the text.
  std::optional<std::string> path;  // none when the path is empty or made of unknown segments only
  std::string message;
  std::size_t line;
  std::size_t column;
};

// Reads `record`'s type from `body` into `record` (cleared first; after a refusal it holds
// what was read before the fault).
util::Result<void, Refusal> read_request(std::string_view body, google::protobuf::Message& record);

// Reads a new message of the generated type `record` from `body`.
util::Result<std::unique_ptr<google::protobuf::Message>, Refusal> read_request(
    std::string_view body, const google::protobuf::Descriptor& record);

}  // namespace vek::gateway::json
