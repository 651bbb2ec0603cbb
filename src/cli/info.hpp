#pragma once
// `config info FIELD`: a field's description, default value and TOML form.

#include <string>
#include <string_view>

#include "cli/descriptor_tree.hpp"
#include "config.pb.h"
#include "util/result.hpp"

namespace vek::cli::info {

// Appends the explanation of `field` to `out`, with default values taken from `defaults`.
// A path that names no field gives a warning and succeeds; on an error nothing is appended.
util::Status execute(ConfigNode root, std::string_view field,
                     const vek::config::Config& defaults, std::string& out);

}  // namespace vek::cli::info
