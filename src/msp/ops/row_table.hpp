#pragma once
// The one mechanism behind the read, command and DXL tables: static rows found by method
// name, each bound once (its layouts looked up in its messages, the prototype of the message
// its operation fills) on the first lookup from any thread. A row that does not bind keeps
// the reason, which its operation answers; the table tests catch it first.
//
//   BoundRow<ReadRow> bind_read(const ReadRow& row) { ... }
//   using Reads = RowTable<kReads, &bind_read>;
//   Reads::find("GetAttitude")   // the bound row, or null
//   Reads::of(row)               // the bound form of a row of the table, or null

#include <cstddef>
#include <functional>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "msp/ops/layout.hpp"
#include "util/result.hpp"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vek::msp {

// A row with what running it needs.
template <class Row>
struct BoundRow {
  const Row* row;
  // The message the operation starts from: the reply a read fills, the request a command
  // packs. Null when it has none.
  const google::protobuf::Message* prototype;
  // The row's layouts bound in its order, or why one of them does not bind.
  util::Result<std::vector<BoundLayout>> layouts;
};

// `layouts` bound to `message` in order; the first that does not bind is the error.
util::Result<std::vector<BoundLayout>> bind_layouts(const google::protobuf::Descriptor& message,
                                                    std::span<const Layout> layouts,
                                                    Direction direction);

// The generated default instance of a message type.
const google::protobuf::Message* prototype_of(const google::protobuf::Descriptor& message);

// `Rows` is a static array of rows that each have a `method`; `Bind` binds one of them.
template <const auto& Rows, auto Bind>
class RowTable {
 public:
  using Row = std::remove_cvref_t<decltype(*std::begin(Rows))>;
  using Bound = BoundRow<Row>;

  static std::span<const Row> rows() { return Rows; }

  // The bound row of a method, or null.
  static const Bound* find(std::string_view method) {
    for (const Bound& bound : all()) {
      if (bound.row->method == method) return &bound;
    }
    return nullptr;
  }

  // The bound form of a row of this table; null for a row from elsewhere (a copy).
  static const Bound* of(const Row& row) {
    std::span<const Row> rows = Rows;
    std::less<const Row*> before;
    if (before(&row, rows.data()) || !before(&row, rows.data() + rows.size())) return nullptr;
    return &all()[static_cast<std::size_t>(&row - rows.data())];
  }

 private:
  // Bound on first use; a function's static is initialised once, whichever thread comes first.
  static const std::vector<Bound>& all() {
    static const std::vector<Bound> bound = [] {
      std::vector<Bound> out;
      out.reserve(std::size(Rows));
      for (const Row& row : Rows) out.push_back(Bind(row));
      return out;
    }();
    return bound;
  }
};

}  // namespace vek::msp
