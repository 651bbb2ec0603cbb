/*
 * Tests the record reader and writer against a hand-written copy of the schema, TOML snippets and
 * value trees built in code. The schema tests come first because the array form and the reserved
 * keys depend on field order and field names. Most reading tests go from text through read_toml to
 * read_config and compare with a Config parsed from protobuf text; the empty value and the
 * reserved names need hand-built trees. The writing tests send records through write_record and
 * back. The reserved-name tests call read_record directly, since the requested name is what they
 * vary.
 */
#include "config/records.hpp"

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include "config/presets.hpp"
#include "config/toml_reader.hpp"

namespace vek::config {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// ---- The schema as the configuration tables give it -------------------------------------

struct FieldSpec {
  const char* key;
  const char* type;  // text, int, uint, float, bool, a record name, "list of int", "list of X"
};
struct RecordSpec {
  const char* name;
  std::vector<FieldSpec> fields;  // in position order
};

// This copy is kept apart from the schema, so that a renamed, retyped or moved field fails a test.
// The order of fields within a record matters, because the array form reads by position; the order
// of the records does not. The list is built once and also drives the reserved-name tests.
const std::vector<RecordSpec>& record_specs() {
  static const std::vector<RecordSpec> specs = {
      {"Config", {{"project", "ProjectMetadata"}, {"logger", "LoggerConfig"}, {"msp", "MspConfig"},
                  {"navigation", "NavigationConfig"}, {"vision", "VisionConfig"}}},
      {"ProjectMetadata", {{"name", "text"}, {"description", "text"}, {"readme", "text"},
                           {"edition", "text"}}},
      {"LoggerConfig", {{"log_level", "text"}, {"log_to_file", "bool"}, {"log_dir", "text"},
                        {"log_to_stdout", "bool"}}},
      {"MspConfig", {{"grpc", "GrpcConfig"}, {"ip", "text"}, {"port", "int"},
                     {"transport", "text"}, {"serial_port", "text"}, {"baudrate", "uint"}}},
      {"GrpcConfig", {{"host", "text"}, {"port", "int"}}},
      {"NavigationConfig", {{"grpc", "GrpcConfig"}, {"global", "GlobalPlannerConfig"},
                            {"local", "LocalControllerConfig"}, {"command", "CommandConfig"}}},
      {"CommandConfig", {{"cmd_takeoff", "TakeoffConfig"}, {"cmd_move", "MoveConfig"},
                         {"cmd_speed", "SpeedConfig"}}},
      {"TakeoffConfig", {{"min_altitude", "float"}, {"max_altitude", "float"},
                         {"exponent", "float"}, {"num_steps", "int"},
                         {"timing", "TakeoffTiming"}}},
      {"TakeoffTiming", {{"stability", "float"}}},
      {"MoveConfig", {{"min_altitude", "float"}, {"max_altitude", "float"},
                      {"reset_position_after", "bool"}}},
      {"SpeedConfig", {{"max_linear_speed", "float"}}},
      {"GlobalPlannerConfig", {{"planner", "text"}, {"carrot", "CarrotPlannerConfig"},
                               {"smooth_path", "bool"}, {"smoother", "SmootherConfig"},
                               {"goal_checker", "GoalCheckerConfig"}}},
      {"CarrotPlannerConfig", {{"grid_resolution", "float"}, {"safety_margin", "float"},
                               {"vertical_clearance", "float"}, {"horizontal_clearance", "float"},
                               {"max_segment_length", "float"}, {"max_iterations", "int"}}},
      {"SmootherConfig", {{"max_iterations", "int"}, {"tolerance", "float"},
                          {"enable_moving_average", "bool"}, {"window_size", "int"},
                          {"enable_angular_smoothing", "bool"},
                          {"angular_smoothing_factor", "float"}, {"max_angular_change", "float"},
                          {"enable_adaptive_smoothing", "bool"}, {"corner_threshold", "float"},
                          {"min_segment_length", "float"}, {"max_segment_length", "float"}}},
      {"GoalCheckerConfig", {{"xy_tolerance", "float"}, {"z_tolerance", "float"},
                             {"yaw_tolerance", "float"}, {"check_z", "bool"},
                             {"check_yaw", "bool"}}},
      {"LocalControllerConfig", {{"controller", "text"}, {"min_velocity", "float"},
                                 {"max_velocity", "float"}, {"mppi", "MppiConfig"},
                                 {"pid", "PidConfig"}}},
      {"MppiConfig", {{"time_horizon", "float"}, {"control_freq", "float"},
                      {"num_samples", "int"}, {"temperature", "float"},
                      {"constraints", "MppiConstraints"}, {"noise", "MppiNoise"},
                      {"tau", "MppiTau"}, {"weights", "MppiWeights"}, {"safety", "MppiSafety"}}},
      {"MppiConstraints", {{"max_linear_vel", "float"}, {"max_angular_vel", "float"}}},
      {"MppiNoise", {{"velocity_std", "float"}, {"angular_std", "float"},
                     {"guidance_weight", "float"}}},
      {"MppiTau", {{"velocity", "float"}, {"angular", "float"}}},
      {"MppiWeights", {{"path_tracking", "float"}, {"obstacle_avoidance", "float"},
                       {"control_penalty", "float"}, {"goal", "float"}}},
      {"MppiSafety", {{"collision_radius", "float"}, {"safety_margin", "float"}}},
      {"PidConfig", {{"p_kp", "float"}, {"p_ki", "float"}, {"p_kd", "float"},
                     {"use_vel_pid", "bool"}, {"v_kp", "float"}, {"v_ki", "float"},
                     {"v_kd", "float"}}},
      {"VisionConfig", {{"grpc", "GrpcConfig"}, {"aruco", "ArucoConfig"},
                        {"blob", "BlobDetectionConfig"}, {"camera", "CameraConfig"}}},
      {"CameraConfig", {{"url", "text"}}},
      {"ArucoConfig", {{"dict", "text"}, {"size", "float"}}},
      {"BlobDetectionConfig", {{"min_area", "float"}, {"max_blob_count", "int"},
                               {"color", "list of ColorFilter"}}},
      {"ColorFilter", {{"name", "text"}, {"upper", "list of int"}, {"lower", "list of int"}}},
  };
  return specs;
}

// Puts a field into the notation of the specs, so the color field of BlobDetectionConfig becomes
// "list of ColorFilter". It looks at type() and not cpp_type(), which would report bytes as a
// string and sint32 as an int32.
std::string type_of(const FieldDescriptor& f) {
  std::string base;
  switch (f.type()) {
    case FieldDescriptor::TYPE_STRING: base = "text"; break;
    case FieldDescriptor::TYPE_INT32: base = "int"; break;
    case FieldDescriptor::TYPE_UINT32: base = "uint"; break;
    case FieldDescriptor::TYPE_FLOAT: base = "float"; break;
    case FieldDescriptor::TYPE_BOOL: base = "bool"; break;
    case FieldDescriptor::TYPE_MESSAGE: base = f.message_type()->name(); break;
    // A type outside the notation keeps its protobuf name, for example "double", which equals no
    // entry in the specs and so fails the comparison.
    default: base = f.type_name(); break;
  }
  return f.is_repeated() ? "list of " + base : base;
}

void collect_records(const Descriptor& d, std::set<std::string>& seen) {
  // The second member of insert's result is false for a name already seen. GrpcConfig is reached
  // through msp, navigation and vision but walked once, and a record that contained itself would
  // not recurse forever.
  if (!seen.insert(d.name()).second) return;
  for (int i = 0; i < d.field_count(); ++i) {
    // message_type() is also set for lists of records, which is how ColorFilter gets collected.
    if (d.field(i)->message_type() != nullptr) collect_records(*d.field(i)->message_type(), seen);
  }
}

const Descriptor& record_descriptor(const std::string& name) {
  // The pool is the one that holds the generated Config, so the descriptors found here also suit
  // the generated message factory in new_record.
  const Descriptor* d = Config::descriptor()->file()->pool()->FindMessageTypeByName("vek.config." + name);
  EXPECT_NE(d, nullptr) << name;
  return *d;
}

// The comparison runs both ways. The loop checks the listed records field by field, and the set
// comparison at the end catches a record that was added to the schema but not to the specs, or one
// that Config no longer reaches.
TEST(Schema, RecordsMatchTheConfigurationTables) {
  std::set<std::string> reachable;
  collect_records(*Config::descriptor(), reachable);
  std::set<std::string> listed;
  for (const RecordSpec& spec : record_specs()) {
    listed.insert(spec.name);
    const Descriptor& d = record_descriptor(spec.name);
    // The count must match before the loop, which uses the descriptor's indexes on spec.fields.
    ASSERT_EQ(d.field_count(), static_cast<int>(spec.fields.size())) << spec.name;
    for (int i = 0; i < d.field_count(); ++i) {
      EXPECT_EQ(d.field(i)->name(), spec.fields[i].key) << spec.name << " position " << i;
      EXPECT_EQ(type_of(*d.field(i)), spec.fields[i].type) << spec.name << "." << d.field(i)->name();
    }
  }
  EXPECT_EQ(reachable, listed);
}

// The special paths depend on this. If a field bore one of these keys, read_table would fill it
// from a wrapper table instead of skipping the entry, and a record bearing a reserved name would
// leave the ordinary path when nested.
TEST(Schema, ReservedNamesAndKeysBelongToNoRecord) {
  std::set<std::string> names;
  for (const RecordSpec& spec : record_specs()) {
    names.insert(spec.name);
    for (const FieldSpec& f : spec.fields) names.insert(f.key);
  }
  for (std::string_view reserved : {kRawValueName, kRawIdKey, kRawValueKey, kRelativePathName,
                                    kMetadataPathKey, kPathKey, kTaggedName, kTagKey,
                                    kTaggedValueKey}) {
    EXPECT_EQ(names.count(std::string(reserved)), 0u) << reserved;
  }
  // Tables are walked in key order, so this fixes which entry of each pair is met first.
  EXPECT_LT(kRawIdKey, kRawValueKey);
  EXPECT_LT(kMetadataPathKey, kPathKey);
  EXPECT_LT(kTagKey, kTaggedValueKey);
}

// ---- Reading ------------------------------------------------------------------------------

constexpr SourceTag kFileTag = 1;

const Sources& file_sources() {
  static const Sources sources = [] {
    Sources s;
    // The tag that add() returns is dropped, as the tests count on the first source getting the
    // tag kFileTag. A source added before this one would break the checks on an error's layer.
    s.add(Source{Source::Kind::File, "/cfg/config.toml"});
    return s;
  }();
  return sources;
}

// Parses with kFileTag, so the tag matches the one entry in file_sources. A syntax error marks the
// test as failed and comes back as a failed result, so that no missing tree is used.
ReadResult<Config> read_toml(const std::string& text) {
  auto tree = parse_toml(text, kFileTag);
  EXPECT_TRUE(tree.ok()) << text;
  if (!tree.ok()) return tree.error();
  return read_config(tree.value(), file_sources());
}

// In this notation "msp {}" is a present record with zero fields, while leaving msp out makes it
// absent; the expectations depend on that difference.
Config from_text(const std::string& text_proto) {
  Config c;
  EXPECT_TRUE(TextFormat::ParseFromString(text_proto, &c)) << text_proto;
  return c;
}

struct ReadCase {
  const char* toml;
  const char* expected;  // text form of the Config read
};

TEST(ReadConfig, ReadsByTheRules) {
  // Zero scalars do not show in the expected text, because they equal an unset field. In "msp = [{
  // port = 7 }]" position 0 of MspConfig is grpc, so the table is read as a GrpcConfig and 7 lands
  // in msp.grpc.port. The cmd_takeoff row gives six elements for five fields: [1.5] fills the
  // timing record by position, and the trailing 'x' is not reached and cannot fail.
  const ReadCase cases[] = {
      {"", ""},
      {"[msp]", "msp {}"},
      // Keys other than the schema names, at any depth, are skipped whatever they hold.
      {"[logger]\nlogLevel = 'debug'\nlog_Level = 1\n' log_level' = 2", "logger {}"},
      {"[default]\nmsp = 'x'\n[msp]\nhost = 1\nx = { y = [1, 'z', 1979-05-27] }", "msp {}"},
      {"navigation.command.cmd_land = 1\nnavigation.command.cmd_move.speed = 'x'",
       "navigation { command { cmd_move {} } }"},
      // Array form: by position, short arrays leave zeros, extra elements are not read.
      {"msp.grpc = ['::1', 50051]", "msp { grpc { host: '::1' port: 50051 } }"},
      {"msp.grpc = ['::1']", "msp { grpc { host: '::1' } }"},
      {"msp.grpc = ['::1', 50051, { anything = true }]", "msp { grpc { host: '::1' port: 50051 } }"},
      {"msp = [{ port = 7 }]", "msp { grpc { port: 7 } }"},
      {"navigation.command.cmd_takeoff = [0.5, 3, 2, 20, [1.5], 'x']",
       "navigation { command { cmd_takeoff { min_altitude: 0.5 max_altitude: 3 exponent: 2 "
       "num_steps: 20 timing { stability: 1.5 } } } }"},
      {"navigation.command.cmd_takeoff = [0.5, 3, 2]",
       "navigation { command { cmd_takeoff { min_altitude: 0.5 max_altitude: 3 exponent: 2 } } }"},
      {"navigation.command.cmd_speed = []", "navigation { command { cmd_speed {} } }"},
      {"navigation = [{}, {}, {}, [{}, {}, {}]]",
       "navigation { grpc {} global {} local {} command { cmd_takeoff {} cmd_move {} cmd_speed {} } }"},
      {"navigation.local.pid = [1.0, 0.0, 0.1, true]",
       "navigation { local { pid { p_kp: 1 p_kd: 0.1 use_vel_pid: true } } }"},
      {"navigation.global.carrot = [0.5, 1.0, 0, 0, 0, 100, 'unread']",
       "navigation { global { carrot { grid_resolution: 0.5 safety_margin: 1 max_iterations: 100 } } }"},
      // Integer ranges are the only checks on numbers.
      {"msp.port = -1\nmsp.baudrate = 4294967295\nmsp.grpc.port = 70000",
       "msp { port: -1 baudrate: 4294967295 grpc { port: 70000 } }"},
      {"msp.baudrate = 0\nnavigation.local.mppi.num_samples = -100",
       "msp {} navigation { local { mppi { num_samples: -100 } } }"},
      {"navigation.local.min_velocity = 1\nnavigation.local.max_velocity = 1e39\n"
       "navigation.local.mppi.time_horizon = -inf",
       "navigation { local { min_velocity: 1 max_velocity: inf mppi { time_horizon: -inf } } }"},
      // Lists keep their order and length; nothing checks either.
      {"[[vision.blob.color]]\nname = 'red'\n[[vision.blob.color]]\nupper = [300, -5, 1, 2]",
       "vision { blob { color { name: 'red' } color { upper: [300, -5, 1, 2] } } }"},
      {"vision.blob.color = []", "vision { blob {} }"},
      {"vision.blob.color = [['red', [1, 2, 3], [4, 5, 6]]]",
       "vision { blob { color { name: 'red' upper: [1, 2, 3] lower: [4, 5, 6] } } }"},
      {"[vision.camera]\nurl = '0'", "vision { camera { url: '0' } }"},
      {"vision.camera = {}", "vision { camera {} }"},
  };
  for (const ReadCase& c : cases) {
    auto read = read_toml(c.toml);
    // The text after << is evaluated just when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(read.ok()) << c.toml << "\n" << read.error().text();
    Config expected = from_text(c.expected);
    // Equals tells a present but empty record from an absent one, so the rows with "{}" really
    // test presence.
    EXPECT_TRUE(MessageDifferencer::Equals(read.value(), expected))
        << c.toml << "\n got: " << read.value().ShortDebugString()
        << "\n expected: " << expected.ShortDebugString();
  }
}

// NaN is unequal to itself and would fail the message comparison used above, hence a test of its
// own with isnan.
TEST(ReadConfig, NanIsTakenAsItIs) {
  auto read = read_toml("vision.aruco.size = nan");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(std::isnan(read.value().vision().aruco().size()));
}

// The path lists keys from the root down, with list positions as decimal text.
struct FailCase {
  const char* toml;
  ConfigError::Kind kind;
  std::vector<std::string> path;
  const char* expected;
};

TEST(ReadConfig, FailsOnTheFirstWrongValue) {
  using K = ConfigError::Kind;
  const char* kInt = "a 32-bit signed integer";
  const char* kUint = "a 32-bit unsigned integer";
  // A wrong kind gives InvalidType and a number out of range gives InvalidValue: 5760.0 is a float
  // and the wrong kind, while 3000000000 is an integer above 2147483647. For upper = [1, 2, 'x']
  // in the second color, the path grows from the inside: "2", then "upper", "1", "color", "blob"
  // and "vision". In the last row "lower" sorts before "upper", so its error is reported although
  // upper stands first in the text, and the 5 after it is not reached.
  const FailCase cases[] = {
      {"msp.port = 5760.0", K::InvalidType, {"msp", "port"}, kInt},
      {"msp.port = 3000000000", K::InvalidValue, {"msp", "port"}, kInt},
      {"msp.port = '5760'", K::InvalidType, {"msp", "port"}, kInt},
      {"msp.port = 1979-05-27", K::InvalidType, {"msp", "port"}, kInt},
      {"msp.baudrate = -1", K::InvalidValue, {"msp", "baudrate"}, kUint},
      {"msp.baudrate = -9600", K::InvalidValue, {"msp", "baudrate"}, kUint},
      {"msp.baudrate = 4294967296", K::InvalidValue, {"msp", "baudrate"}, kUint},
      {"msp.baudrate = 9600.0", K::InvalidType, {"msp", "baudrate"}, kUint},
      {"logger.log_to_file = 'true'", K::InvalidType, {"logger", "log_to_file"}, "a boolean"},
      {"logger.log_to_file = 1", K::InvalidType, {"logger", "log_to_file"}, "a boolean"},
      {"msp.grpc.host = 1", K::InvalidType, {"msp", "grpc", "host"}, "a string"},
      {"vision.camera.url = 0", K::InvalidType, {"vision", "camera", "url"}, "a string"},
      {"navigation.command.cmd_speed.max_linear_speed = '2'", K::InvalidType,
       {"navigation", "command", "cmd_speed", "max_linear_speed"}, "a 32-bit float"},
      {"navigation.command.cmd_takeoff.num_steps = 10.0", K::InvalidType,
       {"navigation", "command", "cmd_takeoff", "num_steps"}, kInt},
      {"navigation.global.carrot = [0, 0, 0, 0, 0, 100.0]", K::InvalidType,
       {"navigation", "global", "carrot", "5"}, kInt},
      // Records refuse scalars with their own name.
      {"project = 'x'", K::InvalidType, {"project"}, "struct ProjectMetadata"},
      {"msp.grpc = 'x'", K::InvalidType, {"msp", "grpc"}, "struct GrpcConfig"},
      {"navigation.command.cmd_takeoff.timing = 2.0", K::InvalidType,
       {"navigation", "command", "cmd_takeoff", "timing"}, "struct TakeoffTiming"},
      {"navigation.local.mppi.weights = 'x'", K::InvalidType,
       {"navigation", "local", "mppi", "weights"}, "struct MppiWeights"},
      {"vision.blob.color = [1]", K::InvalidType, {"vision", "blob", "color", "0"},
       "struct ColorFilter"},
      // Lists take arrays only; an element's position joins the path.
      {"vision.blob.color = {}", K::InvalidType, {"vision", "blob", "color"}, "an array"},
      {"vision.blob.color = [{ upper = 5 }]", K::InvalidType,
       {"vision", "blob", "color", "0", "upper"}, "an array"},
      {"[[vision.blob.color]]\n[[vision.blob.color]]\nupper = [1, 2, 'x']", K::InvalidType,
       {"vision", "blob", "color", "1", "upper", "2"}, kInt},
      {"vision.blob.color = [{ upper = [1, 1.5] }]", K::InvalidType,
       {"vision", "blob", "color", "0", "upper", "1"}, kInt},
      {"vision.blob.color = [{ upper = [1, 3000000000] }]", K::InvalidValue,
       {"vision", "blob", "color", "0", "upper", "1"}, kInt},
      // The first failure in key order wins, at every level.
      {"msp.port = 'x'\nvision.camera.url = 1", K::InvalidType, {"msp", "port"}, kInt},
      {"navigation.grpc = 'x'\nnavigation.command = 'y'", K::InvalidType,
       {"navigation", "command"}, "struct CommandConfig"},
      {"vision.blob.color = [{ upper = ['a'], lower = ['b'] }, 5]", K::InvalidType,
       {"vision", "blob", "color", "0", "lower", "0"}, kInt},
  };
  for (const FailCase& c : cases) {
    auto read = read_toml(c.toml);
    // Stops the test before error() is called on a result that holds a record.
    ASSERT_FALSE(read.ok()) << c.toml;
    const ConfigError& e = read.error();
    EXPECT_EQ(e.kind, c.kind) << c.toml;
    EXPECT_EQ(e.path, c.path) << c.toml;
    EXPECT_EQ(e.expected, c.expected) << c.toml;
    // The tag and the source must be filled in however deep the error arose.
    EXPECT_EQ(e.tag, kFileTag) << c.toml;
    ASSERT_TRUE(e.source.has_value()) << c.toml;
    EXPECT_EQ(e.source->path, "/cfg/config.toml");
  }
}

// Compares whole messages: what was found, what was expected, the dotted key and the layer. The
// found float keeps its ".0", which shows the reader why 5760.0 is no integer.
TEST(ReadConfig, ErrorTextNamesValueKeyAndLayer) {
  EXPECT_EQ(read_toml("msp.port = 5760.0").error().text(),
            "invalid type: found float 5760.0, expected a 32-bit signed integer for key "
            "\"msp.port\" in file /cfg/config.toml");
  EXPECT_EQ(read_toml("[[vision.blob.color]]\nupper = [3000000000]").error().text(),
            "invalid value: found integer 3000000000, expected a 32-bit signed integer for key "
            "\"vision.blob.color.0.upper.0\" in file /cfg/config.toml");

  Sources sources;
  SourceTag preset_tag = sources.add(Source{Source::Kind::Preset, {}});
  // The root carries no tag, so the layer named in the text has to come from the tagged values
  // below it.
  Value root(Table{{"logger", Value(Table{{"log_level", Value(true, preset_tag)}}, preset_tag)}});
  EXPECT_EQ(read_config(root, sources).error().text(),
            "invalid type: found boolean true, expected a string for key \"logger.log_level\" "
            "in the drone-model preset");
}

// The empty value only comes from the preset layer, so these trees are built by hand.
TEST(ReadConfig, EmptyValueLeavesRecordsAbsentAndFailsEverythingElse) {
  const Sources sources;
  // Covers absence at two depths: msp is a present table whose grpc is absent, and vision is
  // absent as a whole.
  Value absent_sections(Table{{"msp", Value(Table{{"grpc", Value(Empty{})}})},
                              {"vision", Value(Empty{})}});
  auto read = read_config(absent_sections, sources);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value().has_msp());
  EXPECT_FALSE(read.value().msp().has_grpc());
  EXPECT_FALSE(read.value().has_vision());

  // The empty value at position 0 leaves grpc absent but still uses up that position, so the
  // address goes to ip, the second field.
  Value positional(Table{{"msp", Value(Array{Value(Empty{}), Value("1.2.3.4")})}});
  read = read_config(positional, sources);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read.value().msp().has_grpc());
  EXPECT_EQ(read.value().msp().ip(), "1.2.3.4");

  struct Case {
    Value tree;
    std::vector<std::string> path;
    const char* expected;
  };
  // A text field and a list refuse the empty value as a wrong kind. The list element fails as
  // well, because elements go straight to read_any without the absence check that a single record
  // field gets.
  const Case cases[] = {
      {Value(Table{{"msp", Value(Table{{"ip", Value(Empty{})}})}}), {"msp", "ip"}, "a string"},
      {Value(Table{{"vision", Value(Table{{"blob", Value(Table{{"color", Value(Array{Value(Empty{})})}})}})}}),
       {"vision", "blob", "color", "0"}, "struct ColorFilter"},
      {Value(Table{{"vision", Value(Table{{"blob", Value(Table{{"color", Value(Empty{})}})}})}}),
       {"vision", "blob", "color"}, "an array"},
  };
  for (const Case& c : cases) {
    auto failed = read_config(c.tree, sources);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().path, c.path);
    EXPECT_EQ(failed.error().expected, c.expected);
    EXPECT_EQ(failed.error().found, "empty value");
  }
}

// No key has been entered when the root itself is refused, so the path stays empty and the
// record's own name is what the error has to offer.
TEST(ReadRecord, ANonTableRootIsAWrongKind) {
  auto read = read_config(Value("x"), Sources{});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().expected, "struct Config");
  EXPECT_TRUE(read.error().path.empty());
}

// ---- Writing ------------------------------------------------------------------------------

TEST(WriteRecord, EveryPresetReadsBackBitForBit) {
  // Comparing serialized bytes covers the presence of records, the order of lists and the exact
  // bits of floats. That works because the writer stores a float as a float, and the reader passes
  // it on without going through double.
  for (DroneModel model : {DroneModel::Pell, DroneModel::Ruvo, DroneModel::Ostrak, DroneModel::Default}) {
    Sources sources;
    SourceTag tag = sources.add(Source{});
    auto read = read_config(write_record(preset(model), tag), sources);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read.value().SerializeAsString(), preset(model).SerializeAsString());
  }
}

// The baudrate 4000000000 does not fit a signed 32-bit integer, so a writer that mixed up the two
// integer kinds would be caught. The port of -5 covers the signed side.
TEST(WriteRecord, KeepsThirtyTwoBitNumbersAndWritesEveryField) {
  Config config;
  config.mutable_msp()->set_baudrate(4000000000u);
  config.mutable_msp()->set_port(-5);
  config.mutable_navigation()->mutable_global()->mutable_carrot()->set_grid_resolution(0.1f);
  config.mutable_vision()->mutable_blob()->add_color()->set_name("c");
  // The writer stamps the tag on the nodes without looking it up, so any number will do.
  Value tree = write_record(config, 4);

  const Value& msp = *tree.find("msp");
  EXPECT_EQ(*msp.find("baudrate"), Value(std::uint32_t{4000000000u}, 4));
  EXPECT_EQ(*msp.find("port"), Value(std::int32_t{-5}, 4));
  EXPECT_EQ(*msp.find("serial_port"), Value("", 4));
  // msp is present but its grpc was not set, so the key exists and holds the empty value. An unset
  // scalar such as serial_port is written at its zero value instead.
  EXPECT_EQ(*msp.find("grpc"), Value(Empty{}, 4));
  EXPECT_EQ(*tree.find("navigation")->find("global")->find("carrot")->find("grid_resolution"),
            Value(0.1f, 4));
  EXPECT_EQ(*tree.find("logger"), Value(Empty{}, 4));
  const Value& color = tree.find("vision")->find("blob")->find("color")->get<Array>()->at(0);
  EXPECT_EQ(*color.find("upper"), Value(Array{}, 4));
  // The element has entries for name, upper and lower although just the name was set; an empty
  // list is written as an empty array and not left out.
  EXPECT_EQ(color.get<Table>()->size(), 3u);

  // Ordinary records consult the sources just when an error arises, so tag 4 need not match the
  // entry added here.
  Sources sources;
  sources.add(Source{});
  auto read = read_config(tree, sources);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(read.value(), config));
}

// ---- Reserved names -----------------------------------------------------------------------

std::unique_ptr<Message> new_record(const std::string& name) {
  // New() hands the message over to the caller, and the unique_ptr takes it at once. The dynamic
  // type lets a test choose the record by name.
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&record_descriptor(name))->New());
}

// Whatever the value, a wrapper table hides it: every record comes out at its zero values.
TEST(ReservedNames, WrapperTablesGiveZeroRecordsForEveryRecord) {
  Sources sources;
  // The byte \xFF is not valid UTF-8, so the relative-path wrapper also has to cope with a file
  // path that is not proper text.
  SourceTag file = sources.add(Source{Source::Kind::File, "/cfg/\xFF.toml"});
  // The fifth value uses real field names, which the ordinary path would read into several of the
  // records. The sixth holds reserved keys but neither of those that make a table count as its
  // own: it has no metadata path and no tag. It must therefore be wrapped like the rest.
  const Value values[] = {
      Value("text", file),
      Value(std::int64_t{7}, file),
      Value(Empty{}, file),
      Value(Array{Value("::1"), Value(50051)}, file),
      Value(Table{{"host", Value("h")}, {"port", Value(1)}, {"name", Value("n")},
                  {"velocity", Value(1.5)}, {"msp", Value(Table{})}},
            file),
      Value(Table{{std::string(kRawIdKey), Value(std::uint64_t{3})},
                  {std::string(kPathKey), Value(Table{{"host", Value("h")}})},
                  {std::string(kTaggedValueKey), Value(Table{{"velocity", Value(1.5)}})}},
            file),
  };
  for (const RecordSpec& spec : record_specs()) {
    for (std::string_view name : {kRawValueName, kRelativePathName, kTaggedName}) {
      for (const Value& value : values) {
        // A new record for each case keeps one result from hiding another.
        auto record = new_record(spec.name);
        auto e = read_record(value, *record, sources, name);
        EXPECT_FALSE(e.has_value()) << spec.name << " " << name;
        // A size of zero proves more than zero scalars: a nested record that is present but empty
        // would still take up bytes for its field header and length.
        EXPECT_EQ(record->ByteSizeLong(), 0u) << spec.name << " " << name << " "
                                              << record->ShortDebugString();
      }
    }
  }
}

// The counterpart to the wrapper test. A table that carries a non-empty metadata path, or a
// non-zero unsigned tag, is read directly, and its reserved entries are skipped like other unknown
// keys.
TEST(ReservedNames, OwnTablesAreReadByTheRecordRules) {
  Sources sources;
  SourceTag file = sources.add(Source{Source::Kind::File, "/cfg/config.toml"});
  auto table = [&](std::initializer_list<Table::value_type> entries) {
    return Value(Table(entries), file);
  };
  // Table keys are std::string, and a string_view does not convert to one implicitly.
  const std::string meta(kMetadataPathKey), tag_key(kTagKey), tagged(kTaggedValueKey);
  struct Case {
    const char* record;
    std::string_view name;
    Value value;
    const char* expected;  // text form; empty for the zero record
  };
  // With tag 7 as uint64_t or uint32_t, velocity is read as 1.5; with 0, or with 7 as int64_t, the
  // table is wrapped and the record stays at zero. In the row with both angular and a tagged
  // value, angular gives 2 and the velocity below the reserved key is not looked at. The two
  // TakeoffConfig rows show that absence keeps its meaning on this path: the empty value leaves
  // timing out, an empty table makes it present.
  const Case cases[] = {
      {"GrpcConfig", kRelativePathName,
       table({{meta, Value("/x")}, {"host", Value("h")}, {"port", Value(std::int64_t{7})}}),
       "host: 'h' port: 7"},
      {"GrpcConfig", kRelativePathName, table({{meta, Value("")}, {"port", Value(7)}}), "port: 7"},
      {"GrpcConfig", kRelativePathName, table({{meta, Value(Empty{})}, {"port", Value(7)}}), ""},
      {"GrpcConfig", kRelativePathName, table({{"host", Value("h")}, {"port", Value(7)}}), ""},
      {"GrpcConfig", kRawValueName, table({{"host", Value("h")}, {"port", Value(7)}}), ""},
      {"MppiTau", kTaggedName,
       table({{tag_key, Value(std::uint64_t{7})}, {"velocity", Value(1.5)}}), "velocity: 1.5"},
      {"MppiTau", kTaggedName,
       table({{tag_key, Value(std::uint32_t{7})}, {"velocity", Value(1.5)}}), "velocity: 1.5"},
      {"MppiTau", kTaggedName,
       table({{tag_key, Value(std::uint64_t{0})}, {"velocity", Value(1.5)}}), ""},
      {"MppiTau", kTaggedName,
       table({{tag_key, Value(std::int64_t{7})}, {"velocity", Value(1.5)}}), ""},
      {"MppiTau", kTaggedName,
       table({{tag_key, Value(std::uint64_t{7})}, {"angular", Value(2.0)},
              {tagged, Value(Table{{"velocity", Value(1.0)}})}}),
       "angular: 2"},
      {"MppiTau", kTaggedName, table({{tagged, Value(Table{{"velocity", Value(1.5)}})}}), ""},
      {"TakeoffConfig", kTaggedName,
       table({{tag_key, Value(std::uint32_t{3})}, {"timing", Value(Empty{})}}), ""},
      {"TakeoffConfig", kTaggedName,
       table({{tag_key, Value(std::uint32_t{3})}, {"timing", Value(Table{})}}), "timing {}"},
  };
  for (const Case& c : cases) {
    auto record = new_record(c.record);
    auto e = read_record(c.value, *record, sources, c.name);
    // Stops here on an error, which keeps a cleared record from passing as an expected zero
    // record.
    ASSERT_FALSE(e.has_value()) << c.record << " " << c.name << ": " << e->text();
    auto expected = new_record(c.record);
    ASSERT_TRUE(TextFormat::ParseFromString(c.expected, expected.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*record, *expected))
        << c.record << " " << c.name << " got " << record->ShortDebugString();
  }
}

TEST(ReservedNames, OwnTableErrorsCarryTheirPathAndSource) {
  Sources sources;
  SourceTag file = sources.add(Source{Source::Kind::File, "/cfg/config.toml"});
  struct Case {
    const char* record;
    std::string_view name;
    Value value;
    std::vector<std::string> path;
  };
  // The outer tables carry no tag and just the wrong value does, so the expected tag can come from
  // nowhere else. In the third case the command table in between is untagged too, and the path
  // must still name both keys.
  const Case cases[] = {
      {"GrpcConfig", kRelativePathName,
       Value(Table{{std::string(kMetadataPathKey), Value("/x")}, {"port", Value(Table{}, file)}}),
       {"port"}},
      {"MppiTau", kTaggedName,
       Value(Table{{std::string(kTagKey), Value(std::uint64_t{7})}, {"velocity", Value("x", file)}}),
       {"velocity"}},
      {"NavigationConfig", kTaggedName,
       Value(Table{{std::string(kTagKey), Value(std::uint64_t{7})},
                   {"command", Value(Table{{"cmd_speed", Value(true, file)}})}}),
       {"command", "cmd_speed"}},
  };
  for (const Case& c : cases) {
    auto record = new_record(c.record);
    auto e = read_record(c.value, *record, sources, c.name);
    ASSERT_TRUE(e.has_value()) << c.record;
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->tag, file);
    ASSERT_TRUE(e->source.has_value());
    // After a failure the record must be back at zero, including fields or nested records that
    // were set before the error.
    EXPECT_EQ(record->ByteSizeLong(), 0u);
  }
}

TEST(ReservedNames, OnlyTheExactNameLeavesTheOrdinaryPath) {
  Value value(Table{{"host", Value("h")}});
  // Tries the raw name with one character added, the same name with its first character cut off,
  // and the record's own name.
  for (std::string name : {std::string(kRawValueName) + "x", std::string(kRawValueName).substr(1),
                           std::string("GrpcConfig")}) {
    GrpcConfig record;
    ASSERT_FALSE(read_record(value, record, Sources{}, name).has_value());
    // A wrapper would have hidden the host, so finding "h" shows that the table was read by the
    // ordinary path.
    EXPECT_EQ(record.host(), "h") << name;
  }
}

}  // namespace
}  // namespace vek::config
