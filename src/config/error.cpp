/*
 * Builds an error where a value is rejected, lets callers add the path piece by piece, then ties
 * it to a source layer and renders it as text. A tag of 0 means no layer is known yet, and the
 * order matters: prefix may still supply the tag that complete looks up.
 */
#include "config/error.hpp"

namespace vek::config {

ConfigError ConfigError::invalid_type(const Value& found, std::string expected) {
  ConfigError e;
  e.kind = Kind::InvalidType;
  e.found = found.describe();
  e.expected = std::move(expected);
  e.tag = found.tag();
  return e;
}

ConfigError ConfigError::invalid_value(const Value& found, std::string expected) {
  ConfigError e = invalid_type(found, std::move(expected));
  e.kind = Kind::InvalidValue;
  return e;
}

ConfigError ConfigError::other(std::string message, SourceTag tag) {
  ConfigError e;
  e.message = std::move(message);
  e.tag = tag;
  return e;
}

// Keys arrive from the inside out: prefix("port") and then prefix("msp") give msp.port. The first
// nonzero tag stays, so the innermost value names the layer.
void ConfigError::prefix(std::string segment, const Value& entry_value) {
  path.insert(path.begin(), std::move(segment));
  if (tag == 0) tag = entry_value.tag();
}

void ConfigError::complete(const Sources& sources) {
  if (source) return;
  // An unknown tag leaves source empty, and text() then drops the " in ..." part.
  if (const Source* found_source = sources.find(tag)) source = *found_source;
}

std::string ConfigError::text() const {
  std::string out;
  switch (kind) {
    case Kind::InvalidType: out = "invalid type: found " + found + ", expected " + expected; break;
    case Kind::InvalidValue: out = "invalid value: found " + found + ", expected " + expected; break;
    case Kind::Message: out = message; break;
  }
  if (!path.empty()) {
    out += " for key \"";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i != 0) out += '.';
      out += path[i];
    }
    out += '"';
  }
  if (source) out += " in " + source->describe();
  return out;
}

}  // namespace vek::config
