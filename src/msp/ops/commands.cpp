/*
 * Packs a command's request into its MSP payload, driven by a table that pairs a method with a
 * command number, a request type and a list of layouts. The layouts are bound to the request
 * type's descriptor, and command_payload then runs the bound parts over the request twice: once to
 * find missing sub-messages, once to write the values into one shared buffer. A layout that failed
 * to bind or a request of the wrong type answers Internal; a bad value in the request answers
 * InvalidArgument.
 */
#include "msp/ops/commands.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <utility>

#include "msp.pb.h"
#include "msp/ops/entries.hpp"
#include "msp/ops/row_table.hpp"

namespace vek::msp {
namespace {

using W = Wire;

constexpr Field kCraftName[] = {{"craft_name", W::Text, 0}};
constexpr Field kColorIndex[] = {{"color_index", W::U8, 0}};
constexpr Field kLedIndex[] = {{"led_index", W::U8, 0}};
constexpr Field kHeading[] = {{"heading", W::U16, 0}};

constexpr Layout kSetName[] = {{kCraftName}};
// Two parts fill one payload: the index takes byte 0, and base 1 shifts the colour behind it, so
// hue lands at 1, saturation at 3 and value at 4. Index 2 with hue 300, saturation 255 and value
// 128 gives 02 2C 01 FF 80.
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

// A row's parts bound to its request type.
BoundRow<CommandRow> bind_command(const CommandRow& row) {
  const google::protobuf::Descriptor& request = *row.request();
  return {&row, prototype_of(request), bind_layouts(request, row.payload, Direction::Write)};
}

using Commands = RowTable<kCommands, &bind_command>;

}  // namespace

std::span<const CommandRow> command_rows() { return Commands::rows(); }

const CommandRow* find_command(std::string_view method) {
  const auto* bound = Commands::find(method);
  return bound == nullptr ? nullptr : bound->row;
}

rpc::Answer<Bytes> command_payload(const CommandRow& row,
                                   const google::protobuf::Message& request) {
  const auto* bound = Commands::of(row);
  if (bound == nullptr) {
    return rpc::internal(std::string(row.method) + ": not a row of the command table");
  }
  const auto& parts = bound->layouts;
  if (!parts.ok()) return rpc::internal(parts.error().text);
  // Compared by address, not by name: the bound fields belong to this one descriptor, and protobuf
  // reflection must not use them on a message of another type.
  if (request.GetDescriptor() != row.request()) {
    return rpc::internal(std::string(row.method) + " takes " + row.request()->full_name());
  }
  // A pass of its own, so that color_index 1000 without a color answers "Missing color" and not
  // the range error of the earlier part.
  for (const BoundLayout& part : *parts) {
    if (auto present = part.check_present(request); !present.ok()) {
      return rpc::invalid_argument(std::move(present.error().text));
    }
  }
  Bytes payload;
  for (const BoundLayout& part : *parts) {
    if (auto written = part.write(request, payload); !written.ok()) {
      return rpc::invalid_argument(std::move(written.error().text));
    }
  }
  return payload;
}

}  // namespace vek::msp
