#pragma once
// The serialised FileDescriptorSet of the seven schema files, with source information.

#include <span>

namespace vek::proto {

std::span<const unsigned char> descriptor_set();

}  // namespace vek::proto
