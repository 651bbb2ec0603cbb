#pragma once
// Default values of configuration fields as `config info` shows them.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vek::cli {

// The coloured default text of the value that the dotted `field` path reaches in the JSON form
// of `config`: a string raw between green quotes, anything else as compact JSON in magenta.
// Every segment but the last must reach a present singular sub-record.
util::Result<std::string> default_text(const google::protobuf::Message& config,
                                       std::string_view field);

}  // namespace vek::cli
