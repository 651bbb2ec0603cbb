#include "cli/commands.hpp"

#include "cli/descriptor_tree.hpp"
#include "cli/info.hpp"
#include "cli/list.hpp"
#include "config/presets.hpp"

namespace vek::cli::commands::config {

util::Status execute(const ConfigCommand& command, std::string& out) {
  auto root = ConfigDescriptor::build();
  if (!root) return root.error();
  if (command.action == ConfigAction::List) {
    tree_stdout(*root, 1, std::string(), out);
    return {};
  }
  // Defaults come from the built-in preset, never from a configuration file.
  return info::execute(std::move(*root), command.field,
                       vek::config::preset(vek::config::DroneModel::Default), out);
}

}  // namespace vek::cli::commands::config
