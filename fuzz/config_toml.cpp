// config.toml as the loader reads it: parsed with the record's schema, merged over the
// default preset and read back as a Config; the same text also parsed without the schema and
// read, and its nesting depth scanned.
//
// A file the loader cannot use must end in an error with its text, never a crash; a file that
// nests deeper than the limit must be refused before the parser sees it.

#include <string>

#include "config/loader.hpp"
#include "config/records.hpp"
#include "config/toml_reader.hpp"
#include "config/value.hpp"
#include "fuzz_target.hpp"

using namespace vek::config;

namespace {

void load(std::string_view text, const google::protobuf::Descriptor* schema) {
  Sources sources;
  Value root = write_record(preset(DroneModel::Default), sources.add(Source{Source::Kind::Preset, {}}));
  SourceTag tag = sources.add(Source{Source::Kind::File, "/fuzz/config.toml"});
  ReadResult<Value> layer = parse_toml(text, tag, schema);
  if (!layer) {
    ConfigError error = layer.error();
    error.complete(sources);
    fuzz_check(!error.text().empty());
    return;
  }
  merge(root, std::move(layer).value());
  ReadResult<Config> config = read_config(root, sources);
  if (!config) {
    ConfigError error = config.error();
    error.complete(sources);
    fuzz_check(!error.text().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxFileSize) return 0;  // refused from its size before it is read
  // Exactly as long as the text, so that a read past it is caught.
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)toml_nesting_depth(text);
  load(text, Config::descriptor());
  load(text, nullptr);
  return 0;
}
