#pragma once
// The JSON form of messages: an object per message with every field under its schema
// (snake-case) name, keys in ascending byte order, zeros written, an absent sub-message as
// null, single-precision values widened to double, non-finite values as null, bytes as an
// array of numbers. Compact text, no white space. Writing cannot fail.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace vek::proto {

std::string to_json(const google::protobuf::Message& message);
void write_json(const google::protobuf::Message& message, std::string& out);

// The JSON value of one field of `message` alone (a list as an array, a sub-message as an
// object or null), as it appears inside the message's object.
std::string field_to_json(const google::protobuf::Message& message,
                          const google::protobuf::FieldDescriptor& field);

// How the exponent of a number is written: JSON answers always sign it ("1e+16"); the
// short form that names a number in a reader's refusal signs it only when negative ("1e16").
enum class ExponentSign { always, negative_only };

// A number in its shortest round-trip form, always with a fraction or an exponent: plain
// notation for decimal exponents -5 to 15 ("0.0", "-0.0", "1.5", "0.00001",
// "1000000000000000.0"), scientific beyond ("1e+16", "1.2e-7"); NaN and the infinities give
// "null".
void write_json_number(double value, std::string& out,
                       ExponentSign sign = ExponentSign::always);

// A JSON string literal with the escapes a JSON writer must make.
void write_json_string(std::string_view text, std::string& out);

}  // namespace vek::proto
