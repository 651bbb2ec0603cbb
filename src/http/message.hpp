#pragma once
// Plain records of one HTTP exchange, the same for HTTP/1.x and HTTP/2: what a route sees of
// a request and what it answers. No transport types here, so route code stays light.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::http {

class BodyReader;

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

Method parse_method(std::string_view text);
std::string_view method_name(Method method);

// A header with its name in lower case (HTTP/2 spelling) and its value as received.
struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Other;
  // As received, query included; of an absolute-form target, its path and query.
  std::string target;
  std::string path;    // target without its query, undecoded
  // The authority the request names besides its Host header: an absolute-form target's, or
  // HTTP/2's :authority.
  std::optional<std::string> authority;
  std::vector<Header> headers;
  std::string body;  // filled only for routes that read their body
  // The reader its body went through (site.hpp), when the site gave one; `body` holds what the
  // reader did not take.
  std::shared_ptr<BodyReader> reader;
  // The client's connection it came on ("[::1]:40100"): who asked, for upstreams that serve
  // clients in turn.
  std::string peer;
  // The connection it came on, as a number no other open connection has: routes that queue
  // requests take them a connection at a time.
  std::uint64_t client = 0;

  // The first header of this (lower-case) name.
  const std::string* header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Sent after the body, over HTTP/2 only (gRPC's status).
  std::vector<Header> trailers = {};

  const std::string* header(std::string_view name) const;
  // Replaces every header of this name by one with `value`.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string_view name, std::string value);
};

// The target's path: everything before the first '?'.
std::string_view path_of(std::string_view target);

}  // namespace vek::http
