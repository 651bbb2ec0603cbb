#pragma once
// The message types the services read from outside, and how an input picks one:
//
//   vek.msp.SetMotor\n<body>   that type, when the line before the first newline names it
//   <byte><body>               otherwise the byte, modulo the number of types, picks one
//
// so seeds and kept crash inputs say which type they are for, and every input reads some type.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vek::fuzz {

// Every request and reply type of the six services, by full name.
std::span<const google::protobuf::Descriptor* const> message_types();

struct PickedInput {
  const google::protobuf::Descriptor* type = nullptr;  // null for an empty input
  std::string_view body;
};
PickedInput pick_type(const std::uint8_t* data, std::size_t size);

// A blank message of a generated type.
std::unique_ptr<google::protobuf::Message> blank(const google::protobuf::Descriptor& type);

}  // namespace vek::fuzz
