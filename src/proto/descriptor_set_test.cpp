/*
 * Parses the embedded descriptor set afresh in each test and checks that it still carries what a
 * reader needs: the files in order, their services and the comments of the schema. Comments are
 * found through the source locations, whose numeric paths lead back to a message and a field by
 * index. The generated code serves as the reference for services and method counts; comment counts
 * and texts are compared with fixed values, so a change to the schema comments has to be matched
 * here.
 */
#include "proto/descriptor_set.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config.pb.h"
#include "dxl.pb.h"
#include "msp.pb.h"
#include "nav.pb.h"
#include "observer.pb.h"
#include "vis.pb.h"

namespace {

using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; after a
// failed parse the caller's own checks run on what was read.
FileDescriptorSet load() {
  auto bytes = vek::proto::descriptor_set();
  FileDescriptorSet set;
  EXPECT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return set;
}

// The result points into `set`, which must outlive it. An unknown name records a failure and gives
// an empty file, so the caller can carry on.
const FileDescriptorProto& file(const FileDescriptorSet& set, const std::string& name) {
  for (const auto& f : set.file()) {
    if (f.name() == name) return f;
  }
  ADD_FAILURE() << "missing " << name;
  static FileDescriptorProto none;
  return none;
}

// Descriptions of config.proto fields: the leading comment at path 4, message, 2, field.
std::map<std::pair<int, int>, std::string> field_comments(const FileDescriptorProto& f) {
  std::map<std::pair<int, int>, std::string> out;
  for (const auto& loc : f.source_code_info().location()) {
    // For example, path 4, 1, 2, 3 is the fourth field of the second message and gets the key {1,
    // 3}. Fields of nested messages have longer paths and are left out.
    if (loc.has_leading_comments() && loc.path_size() == 4 && loc.path(0) == 4 &&
        loc.path(2) == 2) {
      out[{loc.path(1), loc.path(3)}] = loc.leading_comments();
    }
  }
  return out;
}

TEST(DescriptorSet, FilesInImportOrderWithSourceInfo) {
  auto set = load();
  std::vector<std::string> names;
  for (const auto& f : set.file()) {
    names.push_back(f.name());
    EXPECT_TRUE(f.has_source_code_info()) << f.name();
  }
  // The order counts for a reader that builds the files one by one, as a file's imports must be
  // there before it.
  EXPECT_EQ(names, (std::vector<std::string>{"msp.proto", "nav.proto", "vis.proto",
                                             "google/protobuf/empty.proto", "config.proto",
                                             "observer.proto", "dxl.proto"}));
  // Each schema's one service, with every method the generated code has.
  for (const auto* generated :
       {vek::msp::GetDataRequest::descriptor()->file(), vek::dxl::DxlPingRequest::descriptor()->file(),
        vek::config::GetConfigRequest::descriptor()->file(),
        vek::observer::ServiceRequest::descriptor()->file(), vek::nav::Land::descriptor()->file(),
        vek::vis::GetVisDataRequest::descriptor()->file()}) {
    const auto& name = generated->name();
    // Both counts are asserted before service(0) is read, since that index is out of range in a
    // file without services.
    ASSERT_EQ(generated->service_count(), 1) << name;
    ASSERT_EQ(file(set, name).service_size(), 1) << name;
    EXPECT_EQ(file(set, name).service(0).method_size(), generated->service(0)->method_count()) << name;
  }
}

TEST(DescriptorSet, LeadingCommentCounts) {
  auto set = load();
  std::map<std::string, int> expected{{"msp.proto", 4}, {"google/protobuf/empty.proto", 1},
                                      {"config.proto", 132}, {"nav.proto", 0},
                                      {"vis.proto", 0}, {"observer.proto", 0},
                                      {"dxl.proto", 0}};
  int total = 0;
  for (const auto& f : set.file()) {
    int leading = 0;
    for (const auto& loc : f.source_code_info().location()) {
      leading += loc.has_leading_comments() ? 1 : 0;
      EXPECT_FALSE(loc.has_trailing_comments()) << f.name();
    }
    // A file that is not in the table gets an expected count of 0 through operator[].
    EXPECT_EQ(leading, expected[f.name()]) << f.name();
    total += leading;
  }
  EXPECT_EQ(total, 137);
}

TEST(DescriptorSet, ConfigFieldDescriptions) {
  auto set = load();
  const auto& config = file(set, "config.proto");
  int fields = 0;
  for (const auto& m : config.message_type()) fields += m.field_size();
  auto comments = field_comments(config);
  // Counts fields of top-level messages only, the same ones field_comments() covers; 113 against
  // 107 leaves six without a description.
  EXPECT_EQ(fields, 113);
  EXPECT_EQ(comments.size(), 107u);

  // Looking up a field without a comment inserts an empty text into `comments`, so the size has to
  // be checked before the first call. An unknown message or field gives "<missing>", which cannot
  // be mistaken for an empty description.
  auto description = [&](const std::string& message, const std::string& field) {
    for (int i = 0; i < config.message_type_size(); ++i) {
      const auto& m = config.message_type(i);
      if (m.name() != message) continue;
      for (int j = 0; j < m.field_size(); ++j) {
        if (m.field(j).name() == field) return comments[{i, j}];
      }
    }
    return std::string("<missing>");
  };
  // The text is kept raw, with the space after the comment sign and the final newline.
  EXPECT_EQ(description("Config", "msp"), " Конфигурация MSP\n");
  EXPECT_EQ(description("GlobalPlannerConfig", "planner"),
            " Алгоритм планирования пути. Доступные варианты: \\\"carrot\\\"\n");
  EXPECT_EQ(description("MspConfig", "grpc"), "");  // no comment on grpc fields
  EXPECT_NE(description("CarrotPlannerConfig", "grid_resolution").find("  (Feature: препядствия)"),
            std::string::npos);
}

}  // namespace
