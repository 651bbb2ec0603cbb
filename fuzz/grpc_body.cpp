// A gRPC request body as a client sends it: length-prefixed messages read as they arrive, the
// deadline of a "grpc-timeout", and the percent-encoding of a status text.
//
// A body read a few bytes at a time has the outcome of the same body read at once, and what is
// held between reads never contains a whole message; an encoded text holds only printable
// bytes, no blank.

#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "rpc/unary.hpp"

using namespace vek::rpc;

namespace {

// Whether `held` starts with a whole message: the reader should have taken it.
bool holds_a_message(std::string_view held) {
  if (held.size() < 5) return false;
  std::size_t length = 0;
  for (std::size_t i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(held[i]);
  return held.size() - 5 >= length;
}

// The outcome of reading `body` in chunks of `step` bytes: the failure's text, or "" for a
// first message.
std::string read(std::string_view body, std::size_t step) {
  const google::protobuf::Empty prototype;
  unary::MessageReader reader(prototype);
  std::string held;
  for (std::size_t at = 0; at < body.size(); at += step) {
    held.append(body.substr(at, step));
    if (auto failure = reader.take(held)) return failure->message;
    fuzz_check(!holds_a_message(held));
  }
  auto first = reader.finish(held);
  return first.ok() ? std::string() : first.error().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)unary::parse_timeout(body.substr(0, std::min<std::size_t>(size, 12)));
  for (char c : unary::percent_encode(body)) fuzz_check(c > 0x20 && c < 0x7F);

  fuzz_check(read(body, 7) == read(body, std::max<std::size_t>(size, 1)));
  return 0;
}
