#include "config/loader.hpp"

#include <system_error>

#include "config/records.hpp"
#include "config/toml_reader.hpp"
#include "util/log.hpp"

namespace vek::config {

namespace fs = std::filesystem;

std::optional<fs::path> find_config_file(const fs::path& start) {
  fs::path dir = start;
  for (;;) {
    fs::path candidate = dir / "config.toml";
    std::error_code ec;
    // status() follows links and only stats: a FIFO of that name is looked at, never opened.
    if (fs::is_regular_file(fs::status(candidate, ec))) return candidate;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

ReadResult<Config> load_layers(const Config& preset, const std::optional<fs::path>& file) {
  Sources sources;
  Value root = write_record(preset, sources.add(Source{Source::Kind::Preset, {}}));
  if (file) {
    SourceTag tag = sources.add(Source{Source::Kind::File, *file});
    // Only what a record can hold is kept: keys the schema does not know never enter the tree.
    ReadResult<Value> layer = read_toml_file(*file, tag, Config::descriptor());
    if (!layer) {
      ConfigError error = layer.error();
      error.complete(sources);
      return error;
    }
    merge(root, std::move(layer).value());
  }
  return read_config(root, sources);
}

Config load_config(std::optional<DroneModel> model) {
  const Config& chosen = preset(model.value_or(DroneModel::Default));
  std::optional<fs::path> file;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) file = find_config_file(cwd);
  ReadResult<Config> loaded = load_layers(chosen, file);
  if (!loaded) {
    log::warn("vek_api_config::loader", "Ошибка загрузки конфигурации: {}", loaded.error().text());
    return chosen;
  }
  return std::move(loaded).value();
}

}  // namespace vek::config
