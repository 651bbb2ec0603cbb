#pragma once
// What a route that reads its body requires before and while the body is read: a JSON
// content type, and at most kBodyLimit bytes. Both are checked before the body is read.

#include <cstddef>
#include <string_view>

#include "http/message.hpp"

namespace vek::http {

inline constexpr std::size_t kBodyLimit = 2'097'152;

// application/json or application/<anything>+json, any letter case, parameters ignored; the
// value holds only printable ASCII and tabs.
bool is_json_content_type(std::string_view value);

// A refusal of the body step: the status and the text as a plain-text body, with the trace
// record every refusal gets.
Response text_refusal(int status, std::string_view text);

// 415: the request has no JSON content type.
Response unsupported_media_type();
// 413: more body bytes arrived than kBodyLimit.
Response payload_too_large();
// 400: the body could not be read; `reason` is the transport's description.
Response unreadable_body(std::string_view reason);

}  // namespace vek::http
