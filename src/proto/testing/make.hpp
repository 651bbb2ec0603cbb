#pragma once
// Messages made in one expression, for tables of test cases.

#include <google/protobuf/message.h>

#include <memory>

namespace vek::proto::testing {

using MessagePtr = std::shared_ptr<const google::protobuf::Message>;

// A message of type M with the fields `fill` sets.
template <class M, class Fill>
MessagePtr make(Fill fill) {
  auto m = std::make_shared<M>();
  fill(*m);
  return m;
}

// A message of type M with every field at its default.
template <class M>
MessagePtr make() {
  return std::make_shared<M>();
}

}  // namespace vek::proto::testing
