/*
 * Checks the built-in presets from two sides: the key table returned by default_values() is held
 * against the schema, and the records returned by preset() are held against expected values and
 * against each other. One helper walks descriptors and needs no record, the other walks a filled
 * message through reflection. The tests compare addresses as well as contents, so they rely on
 * preset() returning a reference to one lasting record per model.
 */
#include "config/presets.hpp"

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <set>
#include <thread>
#include <vector>

namespace vek::config {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The concurrency test picks entries with i % 4 and the distinct-record test expects four
// addresses, so both change along with this list.
constexpr DroneModel kModels[] = {DroneModel::Pell, DroneModel::Ruvo, DroneModel::Ostrak,
                                  DroneModel::Default};

// Builds dotted paths by recursion, for example "msp", then "msp.grpc", then "msp.grpc.port".
// Lists are skipped, so nothing under vision.blob.color is expected in the table.
void scalar_paths(const Descriptor& d, const std::string& prefix, std::set<std::string>& out) {
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    if (f.is_repeated()) continue;
    std::string path = prefix.empty() ? f.name() : prefix + "." + f.name();
    if (f.message_type() != nullptr) {
      scalar_paths(*f.message_type(), path, out);
    } else {
      out.insert(path);
    }
  }
}

// Every singular record field present, at every depth.
bool all_records_present(const Message& m, std::string& missing) {
  const Descriptor& d = *m.GetDescriptor();
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    if (f.message_type() == nullptr) continue;
    // The list check comes before HasField, which protobuf refuses for repeated fields. An empty
    // list passes, because there is no element to look into.
    if (f.is_repeated()) {
      for (int j = 0; j < m.GetReflection()->FieldSize(m, &f); ++j) {
        if (!all_records_present(m.GetReflection()->GetRepeatedMessage(m, &f, j), missing)) return false;
      }
    } else if (!m.GetReflection()->HasField(m, &f)) {
      missing = d.name() + "." + f.name();
      return false;
    } else if (!all_records_present(m.GetReflection()->GetMessage(m, &f), missing)) {
      return false;
    }
  }
  return true;
}

TEST(Presets, TheDefaultTableNamesEveryScalarOnce) {
  std::set<std::string> schema;
  scalar_paths(*Config::descriptor(), "", schema);
  std::multiset<std::string> table;
  for (const PresetValue& v : default_values()) table.insert(std::string(v.key));
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()), schema);
  // The set comparison above hides duplicates; a key listed twice shows up here as one entry too
  // many.
  EXPECT_EQ(table.size(), schema.size());
}

TEST(Presets, DefaultHoldsEveryRecordAndTheParticularValues) {
  const Config& c = preset(DroneModel::Default);
  std::string missing;
  EXPECT_TRUE(all_records_present(c, missing)) << missing;
  EXPECT_EQ(c.msp().serial_port(), "");
  EXPECT_EQ(c.msp().ip(), "127.0.0.1");
  EXPECT_EQ(c.vision().camera().url(), "http://127.0.0.1:81/stream");
  EXPECT_EQ(c.msp().baudrate(), 115200u);
  EXPECT_EQ(c.navigation().local().min_velocity(), -3.0f);
  EXPECT_EQ(c.navigation().global().smoother().max_angular_change(), 0.7853982f);
  EXPECT_EQ(c.navigation().global().smoother().corner_threshold(), 0.5235988f);
  EXPECT_EQ(c.navigation().global().carrot().grid_resolution(), 0.1f);
  // This has to stop the test on failure, since color(0) below needs an element to exist.
  ASSERT_EQ(c.vision().blob().color_size(), 1);
  const ColorFilter& color = c.vision().blob().color(0);
  EXPECT_EQ(color.name(), "tmp");
  EXPECT_EQ(std::vector<int>(color.upper().begin(), color.upper().end()), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(std::vector<int>(color.lower().begin(), color.lower().end()), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(c.msp().grpc().port(), 50051);
  EXPECT_EQ(c.navigation().grpc().port(), 50052);
  EXPECT_EQ(c.vision().grpc().port(), 50053);
}

TEST(Presets, FourDistinctRecordsWithEqualValues) {
  std::set<const Config*> records;
  for (DroneModel model : kModels) {
    EXPECT_EQ(&preset(model), &preset(model));
    records.insert(&preset(model));
    // Equal bytes here with different addresses above means separate copies, not one shared
    // record.
    EXPECT_EQ(preset(model).SerializeAsString(), preset(DroneModel::Default).SerializeAsString());
  }
  EXPECT_EQ(records.size(), 4u);
}

TEST(Presets, ConcurrentFirstCallsGetOneRecord) {
  std::vector<const Config*> seen(16);
  {
    // A jthread joins when destroyed, so the end of this block guarantees that the slots are
    // written before they are read. The threads share no slot and need no lock; sixteen of them
    // put four on each model.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = &preset(kModels[i % 4]); });
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], &preset(kModels[i % 4]));
}

}  // namespace
}  // namespace vek::config
