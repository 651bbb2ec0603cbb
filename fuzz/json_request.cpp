// A JSON request body as the gateway receives it, read by the strict request reader into the
// type the input picks (see message_types.hpp).
//
// A refusal is 400 or 422 with its text; what is read must be a message the services accept,
// so it must encode and decode again.

#include <string>

#include "fuzz_target.hpp"
#include "gateway/json/request_reader.hpp"
#include "message_types.hpp"
#include "proto/json.hpp"
#include "proto/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = vek::fuzz::pick_type(data, size);
  if (!input.type) return 0;
  // Exactly as long as the body, so that a read past it is caught.
  std::string body(input.body);
  auto read = vek::gateway::json::read_request(body, *input.type);
  if (!read) {
    const auto& refusal = read.error();
    fuzz_check(refusal.status == 400 || refusal.status == 422);
    fuzz_check(!refusal.text.empty());
    return 0;
  }
  const auto& message = **read;
  std::string encoded = vek::proto::encode(message);
  auto again = vek::fuzz::blank(*input.type);
  fuzz_check(vek::proto::decode(encoded, *again).ok());
  (void)vek::proto::to_json(message);
  return 0;
}
