#pragma once
// The protobuf wire form of every message the services carry, driven by the descriptors.
//
// libprotobuf's own parser only says yes or no and keeps unknown fields; ours gives the
// exact failure text and drops what the schema does not declare.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vek::proto {

// Decodes one complete message into `out` (cleared first). On failure the error text is
// "failed to decode Protobuf message: " followed by the context entries, innermost first,
// and the description.
util::Status decode(std::string_view bytes, google::protobuf::Message& out);

// Appends the encoding of `message` to `out`: fields in number order, zero scalars left out
// (-0.0 included), present sub-messages always written, unknown fields never written.
void encode(const google::protobuf::Message& message, std::string& out);
std::string encode(const google::protobuf::Message& message);

// The upper-camel-case type name used in decode contexts and JSON reader texts
// ("Rc" for RC, "Uid" for UID, "QrCode" for QRCode, ...).
std::string type_name(const google::protobuf::Descriptor& descriptor);

}  // namespace vek::proto
