// A gRPC message body as a service or client receives it, decoded by our wire decoder into
// the type the input picks (see message_types.hpp).
//
// What decodes must encode again and decode to the same bytes: nothing accepted may be a
// message we cannot represent.

#include <string>

#include "fuzz_target.hpp"
#include "message_types.hpp"
#include "proto/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = vek::fuzz::pick_type(data, size);
  if (!input.type) return 0;
  auto message = vek::fuzz::blank(*input.type);
  // Exactly as long as the body, so that a read past it is caught.
  std::string body(input.body);
  auto status = vek::proto::decode(body, *message);
  if (!status) {
    fuzz_check(status.error().text.starts_with("failed to decode Protobuf message: "));
    return 0;
  }
  std::string encoded = vek::proto::encode(*message);
  auto again = vek::fuzz::blank(*input.type);
  fuzz_check(vek::proto::decode(encoded, *again).ok());
  fuzz_check(vek::proto::encode(*again) == encoded);
  return 0;
}
