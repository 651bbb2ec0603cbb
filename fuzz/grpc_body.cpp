// A gRPC request body as a client sends it: length-prefixed messages judged as they arrive and
// split once whole, the deadline of a "grpc-timeout", and the percent-encoding of a status text.
//
// What is refused as it arrives is refused whole too, and a body split without failure is its
// messages and their prefixes exactly; an encoded text holds only printable bytes, no blank.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "rpc/unary.hpp"

using namespace vek::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)unary::parse_timeout(body.substr(0, std::min<std::size_t>(size, 12)));
  for (char c : unary::percent_encode(body)) fuzz_check(c > 0x20 && c < 0x7F);

  // As the body arrives, a few bytes at a time.
  std::size_t scanned = 0;
  std::optional<CallStatus> early;
  for (std::size_t end = 0; !early; end = std::min(size, end + 7)) {
    early = unary::check_arrived(body.substr(0, end), scanned);
    fuzz_check(scanned <= end);
    if (end == size) break;
  }
  const unary::Split whole = unary::split(body);
  if (early) fuzz_check(whole.failure.has_value());
  if (!whole.failure) {
    std::size_t total = 0;
    for (std::string_view message : whole.messages) total += 5 + message.size();
    fuzz_check(total == size);
  }
  return 0;
}
