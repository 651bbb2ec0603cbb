/*
 * Decides whether a Content-Type value counts as JSON and builds the plain-text refusals for a
 * wrong type, an oversized body and an unreadable one, all through one helper.
 */
#include "http/body.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "http/router.hpp"
#include "http/text.hpp"

namespace vek::http {

bool is_json_content_type(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed or not: they are negative or above the range.
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); })) {
    return false;
  }
  // type "/" subtype, then parameters, which are not examined.
  std::string_view essence = trim_blanks(value.substr(0, value.find(';')));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  // Also refuses an empty half, as in "/json", and a second slash, since neither is a token.
  if (!is_token(type) || !is_token(subtype)) return false;
  if (!equals_ignoring_case(type, "application")) return false;
  std::string sub = ascii_lower(subtype);
  // The length check demands something before the suffix: "a+json" passes, a bare "+json" does
  // not.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

Response text_refusal(int status, std::string_view text) {
  Response response = refusal(status);
  response.body = std::string(text);
  response.add_header("content-type", "text/plain; charset=utf-8");
  return response;
}

Response unsupported_media_type() {
  return text_refusal(415, "Expected request with `Content-Type: application/json`");
}

Response payload_too_large() {
  return text_refusal(413, "Failed to buffer the request body: length limit exceeded");
}

Response unreadable_body(std::string_view reason) {
  return text_refusal(400, fmt::format("Failed to buffer the request body: {}", reason));
}

}  // namespace vek::http
