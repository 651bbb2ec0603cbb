/*
 * Supplies the two parts a row's binder puts into its BoundRow: the layouts bound to one message
 * type, and that type's prototype.
 */
#include "msp/ops/row_table.hpp"

#include <google/protobuf/message.h>

#include <utility>

namespace vek::msp {

util::Result<std::vector<BoundLayout>> bind_layouts(const google::protobuf::Descriptor& message,
                                                    std::span<const Layout> layouts,
                                                    Direction direction) {
  std::vector<BoundLayout> out;
  out.reserve(layouts.size());
  for (const Layout& layout : layouts) {
    auto bound = BoundLayout::bind(message, layout, direction);
    // Layouts bound so far are discarded, so the caller gets the full list or one error.
    if (!bound.ok()) return std::move(bound.error());
    out.push_back(std::move(*bound));
  }
  return out;
}

const google::protobuf::Message* prototype_of(const google::protobuf::Descriptor& message) {
  return google::protobuf::MessageFactory::generated_factory()->GetPrototype(&message);
}

}  // namespace vek::msp
