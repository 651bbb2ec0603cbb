#include "msp/ops/commands.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "msp.pb.h"
#include "msp/ops/entries.hpp"

namespace vek::msp {
namespace {

using W = Wire;

constexpr Field kCraftName[] = {{"craft_name", W::Text, 0}};
constexpr Field kColorIndex[] = {{"color_index", W::U8, 0}};
constexpr Field kLedIndex[] = {{"led_index", W::U8, 0}};
constexpr Field kHeading[] = {{"heading", W::U16, 0}};

constexpr Layout kSetName[] = {{kCraftName}};
constexpr Layout kSetLedColors[] = {
    {kColorIndex},
    {.fields = kLedColor, .within = "color", .base = 1},
};
constexpr Layout kSetLedStripConfig[] = {
    {kLedIndex},
    {.fields = kLedStripWord, .within = "config", .base = 1},
};
// The channels go out in the order given, without the reordering GetRC applies.
constexpr Layout kSetRawRc[] = {
    {.fields = kU16Element, .list = "rc_channels", .group = 2, .label = "rc_channel"},
};
constexpr Layout kSetHead[] = {{kHeading}};
constexpr Layout kSetMotor[] = {
    {.fields = kU16Element, .list = "motor_values", .group = 2, .label = "motor_value"},
};
constexpr Layout kSetLedStripModeColor[] = {{kLedModeColor}};

using D = const google::protobuf::Descriptor* (*)();

const CommandRow kCommands[] = {
    {"SetNameCmd", 11, D(&SetName::descriptor), kSetName},
    {"SetLedColorsCmd", 47, D(&SetLedColors::descriptor), kSetLedColors},
    {"SetLedStripConfigCmd", 49, D(&SetLedStripConfig::descriptor), kSetLedStripConfig},
    {"SetRebootCmd", 68, D(&Reboot::descriptor), {}},
    {"SetRawRCCmd", 200, D(&SetRawRC::descriptor), kSetRawRc},
    {"SetHeadCmd", 211, D(&SetHead::descriptor), kSetHead},
    {"SetMotorCmd", 214, D(&SetMotor::descriptor), kSetMotor},
    {"SetLedStripModeColorCmd", 221, D(&SetLedStripModeColor::descriptor), kSetLedStripModeColor},
};

// Each row's parts bound to its request type, once per process.
using BoundCommand = util::Result<std::vector<BoundLayout>>;

const std::vector<BoundCommand>& bound_commands() {
  static const std::vector<BoundCommand> bound = [] {
    std::vector<BoundCommand> out;
    out.reserve(std::size(kCommands));
    for (const CommandRow& row : kCommands) {
      std::vector<BoundLayout> parts;
      util::Error failed;
      for (const Layout& layout : row.payload) {
        auto part = BoundLayout::bind(*row.request(), layout, Direction::Write);
        if (!part.ok()) {
          failed = part.error();
          break;
        }
        parts.push_back(std::move(*part));
      }
      if (failed.text.empty()) {
        out.emplace_back(std::move(parts));
      } else {
        out.emplace_back(std::move(failed));
      }
    }
    return out;
  }();
  return bound;
}

}  // namespace

std::span<const CommandRow> command_rows() { return kCommands; }

const CommandRow* find_command(std::string_view method) {
  for (const CommandRow& row : kCommands) {
    if (row.method == method) return &row;
  }
  return nullptr;
}

rpc::Answer<Bytes> command_payload(const CommandRow& row,
                                   const google::protobuf::Message& request) {
  std::span<const CommandRow> rows = kCommands;
  std::less<const CommandRow*> before;
  if (before(&row, rows.data()) || !before(&row, rows.data() + rows.size())) {
    return rpc::make_status(rpc::Code::Internal,
                  std::string(row.method) + ": not a row of the command table");
  }
  const BoundCommand& bound = bound_commands()[static_cast<std::size_t>(&row - rows.data())];
  if (!bound.ok()) return rpc::make_status(rpc::Code::Internal, bound.error().text);
  if (request.GetDescriptor() != row.request()) {
    return rpc::make_status(rpc::Code::Internal,
                  std::string(row.method) + " takes " + row.request()->full_name());
  }
  for (const BoundLayout& part : *bound) {
    if (auto present = part.check_present(request); !present.ok()) {
      return rpc::make_status(rpc::Code::InvalidArgument, std::move(present.error().text));
    }
  }
  Bytes payload;
  for (const BoundLayout& part : *bound) {
    if (auto written = part.write(request, payload); !written.ok()) {
      return rpc::make_status(rpc::Code::InvalidArgument, std::move(written.error().text));
    }
  }
  return payload;
}

}  // namespace vek::msp
