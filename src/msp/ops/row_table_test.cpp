#include "msp/ops/row_table.hpp"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include "msp.pb.h"

namespace vek::msp {
namespace {

struct TestRow {
  std::string_view method;
  const google::protobuf::Descriptor* (*reply)();
  std::span<const Field> fields;
};

using D = const google::protobuf::Descriptor* (*)();

constexpr Field kAttitude[] = {{"roll", Wire::I16, 0}};
constexpr Field kNoSuchField[] = {{"roll", Wire::I16, 0}, {"no_such", Wire::U8, 2}};

constexpr TestRow kRows[] = {
    {"GetAttitude", D(&Attitude::descriptor), kAttitude},
    {"GetBroken", D(&Attitude::descriptor), kNoSuchField},
    {"GetStatus", D(&Status::descriptor), {}},
};

std::atomic<int> binds{0};

BoundRow<TestRow> bind_test_row(const TestRow& row) {
  ++binds;
  Layout layout{row.fields};
  return {&row, prototype_of(*row.reply()),
          bind_layouts(*row.reply(), {&layout, 1}, Direction::Read)};
}

using Table = RowTable<kRows, &bind_test_row>;

// A row that does not bind keeps the binding's own text for its operation to answer, and
// spoils none of the others; a name or a row from elsewhere finds nothing.
TEST(RowTable, FindsBoundRowsAndKeepsWhyARowDoesNotBind) {
  const auto* attitude = Table::find("GetAttitude");
  ASSERT_NE(attitude, nullptr);
  EXPECT_EQ(attitude->row, &kRows[0]);
  EXPECT_EQ(attitude->prototype, &Attitude::default_instance());
  ASSERT_TRUE(attitude->layouts.ok());
  EXPECT_EQ(attitude->layouts->size(), 1u);

  const auto* broken = Table::find("GetBroken");
  ASSERT_NE(broken, nullptr);
  ASSERT_FALSE(broken->layouts.ok());
  EXPECT_EQ(broken->layouts.error().text, "vek.msp.Attitude.no_such: no such field");
  ASSERT_NE(Table::find("GetStatus"), nullptr);
  EXPECT_TRUE(Table::find("GetStatus")->layouts.ok());

  EXPECT_EQ(Table::find("getattitude"), nullptr);
  EXPECT_EQ(Table::find(""), nullptr);
  EXPECT_EQ(Table::of(kRows[1]), broken);
  TestRow copy = kRows[0];
  EXPECT_EQ(Table::of(copy), nullptr);
}

// Threads that look up at once, before anyone else has, all get the same bound rows, and
// each row is bound once.
TEST(RowTable, ConcurrentFirstUseBindsEachRowOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const BoundRow<TestRow>*> found(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        found[static_cast<std::size_t>(i)] = Table::find(i % 2 == 0 ? "GetAttitude" : "GetStatus");
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(found[static_cast<std::size_t>(i)], Table::of(kRows[i % 2 == 0 ? 0 : 2])) << i;
  }
  EXPECT_EQ(binds.load(), static_cast<int>(std::size(kRows)));
}

}  // namespace
}  // namespace vek::msp
