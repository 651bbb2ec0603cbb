/*
 * Builds one sorted table of the protobuf types used by the services' methods and maps raw fuzz
 * input onto it. The table is collected on first use and then shared by every pick. A pick yields
 * a type and a view of the remaining bytes, from which a caller can create an empty message of
 * that type.
 */
#include "message_types.hpp"

#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <vector>

// The generated types register themselves with the generated pool when linked in.
#include "config.pb.h"
#include "dxl.pb.h"
#include "msp.pb.h"
#include "nav.pb.h"
#include "observer.pb.h"
#include "vis.pb.h"

namespace vek::fuzz {
namespace {

using google::protobuf::Descriptor;

std::vector<const Descriptor*> collect() {
  // One type of each schema file names its file (and links its generated code in).
  const std::array<const google::protobuf::FileDescriptor*, 6> files = {
      vek::msp::SetMotor::descriptor()->file(),         vek::dxl::DxlPingRequest::descriptor()->file(),
      vek::nav::Vector3::descriptor()->file(),          vek::vis::CameraParameters::descriptor()->file(),
      vek::config::Config::descriptor()->file(),        vek::observer::ServiceRequest::descriptor()->file(),
  };
  std::vector<const Descriptor*> types;
  for (const auto* file : files) {
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int i = 0; i < service->method_count(); ++i) {
        types.push_back(service->method(i)->input_type());
        types.push_back(service->method(i)->output_type());
      }
    }
  }
  // Sorting by name puts repeats of a shared type side by side for unique, and keeps byte picks
  // independent of file order.
  std::sort(types.begin(), types.end(),
            [](const Descriptor* a, const Descriptor* b) { return a->full_name() < b->full_name(); });
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return types;
}

}  // namespace

std::span<const Descriptor* const> message_types() {
  static const std::vector<const Descriptor*> types = collect();
  return types;
}

PickedInput pick_type(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto types = message_types();
  // An unknown name falls through to the byte pick, which then keeps the newline in the body.
  if (std::size_t newline = input.find('\n'); newline != std::string_view::npos && newline <= 80) {
    std::string_view name = input.substr(0, newline);
    for (const Descriptor* type : types) {
      if (type->full_name() == name) return {type, input.substr(newline + 1)};
    }
  }
  // With 50 types, a first byte of 118 picks index 18; adding a type can shift these picks, but
  // not named ones.
  return {types[data[0] % types.size()], input.substr(1)};
}

std::unique_ptr<google::protobuf::Message> blank(const Descriptor& type) {
  // The factory keeps the prototype; New() makes a separate message the caller owns.
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type);
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

}  // namespace vek::fuzz
