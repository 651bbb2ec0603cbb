/*
 * Turns the body of a unary gRPC request into a protobuf message, and the outcome of the call into
 * an HTTP response. Body bytes go through take() as they arrive; finish() runs it once more on
 * what is left and hands over the first message or the status that ends the call. The remaining
 * functions keep no state: they read a timeout, word a refusal or build a response.
 */
#include "rpc/unary.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/message.h>

#include "proto/wire.hpp"
#include "util/utf8.hpp"

namespace vek::rpc::unary {
namespace {

// One flag byte, then the message length in four bytes, highest first.
constexpr std::size_t kPrefix = 5;
constexpr std::string_view kContentType = "application/grpc";

// The failure a prefix gives, judged flag first.
std::optional<CallStatus> judge(std::string_view prefix, std::size_t& length) {
  // Where char is signed, a byte such as 0xFF would otherwise be negative and slip past the test
  // for flags above 1.
  const auto flag = static_cast<unsigned char>(prefix[0]);
  if (flag == 1) {
    return internal(
        "protocol error: received message with compressed-flag but no grpc-encoding was "
        "specified");
  }
  if (flag > 1) {
    return internal(fmt::format(
        "protocol error: received message with invalid compression flag: {} (valid flags are 0 "
        "and 1), while sending request",
        flag));
  }
  // The bytes 00 40 00 01 give 0x400001 = 4194305, one over the limit; exactly 4194304 passes.
  length = 0;
  for (std::size_t i = 1; i < kPrefix; ++i) {
    length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  }
  if (length > kMessageLimit) {
    return make_status(Code::OutOfRange, too_large_text(length, kMessageLimit));
  }
  return std::nullopt;
}

}  // namespace

// Only a reference is kept, so the prototype must outlive the reader.
MessageReader::MessageReader(const google::protobuf::Message& prototype) : prototype_(prototype) {}
// Defined here because the header only forward-declares Message, and destroying first_ needs the
// full type.
MessageReader::~MessageReader() = default;

std::optional<CallStatus> MessageReader::take(std::string& body) {
  // A failure is final: later calls return the same status and leave the body alone.
  if (failure_) return failure_;
  // A view into body, which therefore must not change until the loop is done.
  const std::string_view bytes(body);
  std::size_t at = 0;
  while (bytes.size() - at >= kPrefix) {
    std::size_t length = 0;
    if ((failure_ = judge(bytes.substr(at, kPrefix), length))) break;
    // The message is still incomplete: its prefix stays in the body and is judged again on the
    // next call.
    if (bytes.size() - at - kPrefix < length) break;
    std::unique_ptr<google::protobuf::Message> message(prototype_.New());
    if (auto decoded = proto::decode(bytes.substr(at + kPrefix, length), *message); !decoded.ok()) {
      failure_ = internal(decoded.error().text);
      break;
    }
    if (!first_) first_ = std::move(message);
    at += kPrefix + length;
  }
  // Once, whatever the number of messages taken.
  body.erase(0, at);
  return failure_;
}

Answer<std::unique_ptr<google::protobuf::Message>> MessageReader::finish(std::string& rest) {
  if (auto failure = take(rest)) return *failure;
  // Checked before first_, so a whole message followed by "abc" still ends the call.
  if (!rest.empty()) return internal("Unexpected EOF decoding stream.");
  if (!first_) return internal("Missing request message.");
  // Ownership passes to the caller, so the message can be had only once.
  return std::move(first_);
}

std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value) {
  if (value.size() < 2) return std::nullopt;
  std::string_view number = value.substr(0, value.size() - 1);
  // Tested before the sign is stripped, so a '+' uses up one of the eight characters: "+1234567S"
  // parses, "+12345678S" does not.
  if (number.size() > 8) return std::nullopt;
  if (number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  for (char digit : number) n = n * 10 + (digit - '0');
  using namespace std::chrono;
  // Eight digits of hours would overflow nanoseconds: a deadline that far is none.
  constexpr auto kFar = duration_cast<nanoseconds>(hours(24 * 365 * 100));
  switch (value.back()) {
    // kFar is 876000 hours, so "99999999H" is cut to that before any conversion could overflow.
    case 'H': return n > kFar / hours(1) ? kFar : duration_cast<nanoseconds>(hours(n));
    case 'M': return n > kFar / minutes(1) ? kFar : duration_cast<nanoseconds>(minutes(n));
    case 'S': return n > kFar / seconds(1) ? kFar : duration_cast<nanoseconds>(seconds(n));
    // Eight digits of milliseconds stay under 28 hours, so no cap is needed from here on.
    case 'm': return duration_cast<nanoseconds>(milliseconds(n));
    case 'u': return duration_cast<nanoseconds>(microseconds(n));
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
  }
}

CallStatus compression_refused(std::string_view encoding) {
  std::string shown;
  // Bytes that are not valid UTF-8 are listed as decimal numbers instead: FF 01 shows as [255, 1].
  if (util::valid_utf8(encoding)) {
    shown = std::string(encoding);
  } else {
    std::vector<unsigned> bytes;
    for (char c : encoding) bytes.push_back(static_cast<unsigned char>(c));
    shown = fmt::format("[{}]", fmt::join(bytes, ", "));
  }
  return make_status(Code::Unimplemented,
                     fmt::format("Content is compressed with `{}` which isn't supported", shown));
}

std::string percent_encode(std::string_view text) {
  // The percent sign is in the set itself, so a literal one cannot be mistaken for an escape.
  static constexpr std::string_view kEscaped = " \"#%<>?`{}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || kEscaped.find(c) != std::string_view::npos) {
      out += '%';
      // One escape per byte, high half first: "é" is C3 A9 and becomes %C3%A9.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

http::Response reply(std::string_view encoded) {
  http::Response response;
  response.headers.push_back({"content-type", std::string(kContentType)});
  const auto length = static_cast<std::uint32_t>(encoded.size());
  response.body.reserve(kPrefix + encoded.size());
  response.body += '\0';
  // Highest byte first, as judge() reads it: a length of 300 goes out as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) {
    response.body += static_cast<char>((length >> shift) & 0xFF);
  }
  response.body.append(encoded);
  response.trailers.push_back({"grpc-status", "0"});
  return response;
}

http::Response status(const CallStatus& status, std::vector<http::Header> extra) {
  http::Response response;
  response.headers.reserve(extra.size() + 3);
  response.headers.push_back({"content-type", std::string(kContentType)});
  for (auto& header : extra) response.headers.push_back(std::move(header));
  // The status goes among the headers, with body and trailers left empty, which makes this a
  // trailers-only answer.
  response.headers.push_back({"grpc-status", std::to_string(static_cast<int>(status.code))});
  if (!status.message.empty()) {
    response.headers.push_back({"grpc-message", percent_encode(status.message)});
  }
  return response;
}

http::Response unknown_path(bool in_service) {
  http::Response response;
  // Both branches send the same two fields; only their order differs, and the tests compare it
  // exactly.
  if (in_service) {
    response.headers = {{"grpc-status", "12"}, {"content-type", std::string(kContentType)}};
  } else {
    response.headers = {{"content-type", std::string(kContentType)}, {"grpc-status", "12"}};
  }
  return response;
}

}  // namespace vek::rpc::unary
