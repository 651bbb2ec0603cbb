# Writes the bytes of IN as a constant array into the C++ source OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated at build time: the serialised FileDescriptorSet of the schema files.
#include <cstddef>
#include <span>
namespace vek::proto {
namespace {
const unsigned char kBytes[${size}] = {
${bytes}
};
}
std::span<const unsigned char> descriptor_set() { return {kBytes, sizeof kBytes}; }
}  // namespace vek::proto
")
