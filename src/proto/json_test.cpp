/*
 * Pins the JSON output down to the character, since the writer promises one exact text for each
 * message. Whole messages are built in place and compared with literals; single fields, numbers
 * and strings then go through their own entry points, where edge values are easier to reach. The
 * number tests also read the text back to show that no precision is lost. Key order and absent
 * sub-messages are checked on nested messages at the end.
 */
#include "proto/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "config.pb.h"
#include "dxl.pb.h"
#include "msp.pb.h"
#include "nav.pb.h"
#include "proto/testing/make.hpp"
#include "vis.pb.h"

namespace {

using google::protobuf::Message;
using vek::proto::testing::make;
using vek::proto::testing::MessagePtr;

// Single precision, as the fields they are put into; neither NaN nor an infinity has a JSON
// number, so both are expected as null.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Json, WritesMessages) {
  const std::pair<MessagePtr, std::string> cases[] = {
      {make<vek::msp::Attitude>([](auto& m) {
         // Set in the order roll, pitch, yaw but expected as pitch, roll, yaw; the zero pitch is
         // written too.
         m.set_roll(-5);
         m.set_pitch(0);
         m.set_yaw(180);
       }),
       R"({"pitch":0,"roll":-5,"yaw":180})"},
      {make<vek::dxl::ColorSensorData>([](auto& m) { m.set_clear(1); }),
       R"({"blue":0,"clear":1,"color":0,"ctemp":0,"gain":0,"green":0,"hue":0,"lux":0,"red":0})"},
      {make<vek::msp::SetDataStatus>(), "{}"},
      {make<vek::nav::NavStatusResponse>(), R"({"status":""})"},
      {make<vek::dxl::DxlWriteResponse>(), R"({"success":false})"},
      {make<vek::dxl::DxlWriteResponse>([](auto& m) { m.set_success(true); }), R"({"success":true})"},
      {make<vek::vis::ImageData>([](auto& m) { m.set_data(std::string("\x01\xFF", 2)); }),
       R"({"data":[1,255],"height":0,"width":0})"},
      {make<vek::msp::FCVersion>(),
       R"({"fc_version_major":0,"fc_version_minor":0,"fc_version_patch":0})"},
      {make<vek::dxl::DxlScanResponse>(), R"({"found_ids":[]})"},
      {make<vek::dxl::DxlScanResponse>([](auto& m) {
         m.add_found_ids(1);
         // The largest 32-bit unsigned value; read as signed it would come out as -1.
         m.add_found_ids(4294967295u);
       }),
       R"({"found_ids":[1,4294967295]})"},
      {make<vek::vis::CameraParameters>(),
       R"({"brightness":0.0,"contrast":0.0,"fps":0,"height":0,"intrinsics":null,)"
       R"("saturation":0.0,"width":0})"},
      {make<vek::vis::CameraParameters>([](auto& m) { m.mutable_intrinsics()->set_fx(3); }),
       R"({"brightness":0.0,"contrast":0.0,"fps":0,"height":0,"intrinsics":)"
       R"({"cx":0,"cy":0,"distortion":[],"fx":3,"fy":0},"saturation":0.0,"width":0})"},
      {make<vek::vis::ImageData>([](auto& m) {
         m.set_height(2);
         m.set_width(1);
         // The length is given because the data starts with a zero byte, at which a plain C string
         // would end.
         m.set_data(std::string("\x00\x7F\xFF", 3));
       }),
       R"({"data":[0,127,255],"height":2,"width":1})"},
      {make<vek::vis::BlobData_Blob>([](auto& m) { m.set_size(kNan); }),
       R"({"id":0,"pos_x":0,"pos_y":0,"size":null})"},
      {make<vek::vis::BlobData_Blob>([](auto& m) { m.set_size(-kInf); }),
       R"({"id":0,"pos_x":0,"pos_y":0,"size":null})"},
      {make<vek::msp::Position>([](auto& m) {
         // Whole values in floating-point fields keep a fraction: z is expected as -2.0 and the
         // unset y as 0.0.
         m.set_x(1.5);
         m.set_z(-2);
       }),
       R"({"x":1.5,"y":0.0,"z":-2.0})"},
      {make<vek::nav::AltitudeData>([](auto& m) { m.set_data(0.1f); }),
       R"({"data":0.10000000149011612})"},
      {make<vek::msp::BoardInfo>(),
       R"({"board_identifier":"","comm_capabilities":0,"hardware_revision":0,"osd_support":0,)"
       R"("target_name":"","target_name_length":0})"},
      {make<vek::config::Config>(),
       R"({"logger":null,"msp":null,"navigation":null,"project":null,"vision":null})"},
      {make<vek::vis::ArucoData>(), R"({"markers":[]})"},
      {make<vek::vis::ArucoData>([](auto& m) {
         auto* marker = m.add_markers();
         marker->set_id(7);
         marker->add_corners()->set_x(1);
         // Touching the centre is enough to make it present, so it is written as an object of
         // zeros, while orientation and position stay null.
         marker->mutable_center();
         marker->set_dictionary("4x4");
       }),
       R"({"markers":[{"center":{"x":0.0,"y":0.0},"confidence":0.0,"corners":[{"x":1.0,"y":0.0}],)"
       R"("dictionary":"4x4","id":7,"orientation":null,"position":null,"size":0.0,)"
       R"("timestamp":0}]})"},
      {make<vek::msp::SensorBarometerV2>([](auto& m) { m.set_pressurepa(2.5f); }),
       R"({"instance":0,"pressurePa":2.5,"temp":0,"timeMs":0})"},
      {make<vek::nav::NavStatusResponse>([](auto& m) { m.set_status("a\"b\\c\n\x01\x7fé"); }),
       "{\"status\":\"a\\\"b\\\\c\\n\\u0001\x7fé\"}"},
      {make<vek::nav::CommandResult>([](auto& m) {
         (*m.mutable_data())["b"] = "2";
         (*m.mutable_data())["a"] = "1";
       }),
       R"({"data":{"a":"1","b":"2"},"message":"","success":false})"},
  };
  for (const auto& [message, expected] : cases) {
    // The type name tells which row failed, as the rows have no label of their own.
    EXPECT_EQ(vek::proto::to_json(*message), expected) << message->GetTypeName();
  }
}

TEST(Json, OneFieldAlone) {
  vek::config::MspConfig msp;
  msp.set_port(5760);
  msp.set_ip("127.0.0.1");
  vek::config::ColorFilter filter;
  filter.add_upper(1);
  filter.add_upper(-2);
  vek::config::CarrotPlannerConfig carrot;
  // The nearest single-precision value to 0.1, which shows its extra digits once widened to
  // double.
  carrot.set_grid_resolution(0.1f);
  const auto field = [](const Message& m, const char* name) {
    // FindFieldByName() gives null for an unknown name and the result is dereferenced, so only
    // names from the schema may be passed.
    return vek::proto::field_to_json(m, *m.GetDescriptor()->FindFieldByName(name));
  };
  EXPECT_EQ(field(msp, "port"), "5760");
  EXPECT_EQ(field(msp, "ip"), R"("127.0.0.1")");
  // Never set on `msp`, so it is absent and not an empty object.
  EXPECT_EQ(field(msp, "grpc"), "null");
  EXPECT_EQ(field(filter, "upper"), "[1,-2]");
  EXPECT_EQ(field(filter, "lower"), "[]");
  EXPECT_EQ(field(carrot, "grid_resolution"), "0.10000000149011612");
}

TEST(Json, NumbersInShortestRoundTripForm) {
  // The pairs 1e15 and 1e16, 1e-5 and 1e-6 sit on either side of the change between plain and
  // exponent notation. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal
  // itself is already ...992.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {12.34, "12.34"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(3.4028235e38f), "3.4028234663852886e+38"},
  };
  for (const auto& [value, expected] : cases) {
    // A new string for each row, because the writer appends.
    std::string out;
    vek::proto::write_json_number(value, out);
    EXPECT_EQ(out, expected);
    // Only finite values can be read back; the others were written as null.
    if (std::isfinite(value)) {
      // Equality does not tell -0.0 from 0.0, so the sign of zero is covered by the text
      // comparison alone.
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), value) << out;
    }
  }
}

TEST(Json, ShortNumberFormSignsOnlyNegativeExponents) {
  // The sign option matters only in exponent form: 1e16 loses its plus, while 1e15, 100.0 and -0.0
  // read as they do by default.
  const std::pair<double, const char*> cases[] = {
      {1e16, "1e16"},         {1.5e-7, "1.5e-7"}, {-1.25e17, "-1.25e17"},
      {1e15, "1000000000000000.0"}, {100.0, "100.0"},   {-0.0, "-0.0"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    vek::proto::write_json_number(value, out, vek::proto::ExponentSign::negative_only);
    EXPECT_EQ(out, expected);
  }
}

TEST(Json, StringsEscapeOnlyQuotesBackslashesAndControls) {
  // Views carry their length, so the row that starts with a zero byte is passed whole. The slash,
  // 0x7F and Cyrillic letters are expected back unescaped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"Привет, мир", "\"Привет, мир\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    vek::proto::write_json_string(text, out);
    EXPECT_EQ(out, expected);
  }
}

TEST(Json, KeysSortedByteWiseAtEveryLevel) {
  // target_name is a prefix of target_name_length and so comes first.
  vek::msp::BoardInfo board;
  board.set_board_identifier("ABCD");
  board.set_target_name_length(3);
  EXPECT_EQ(vek::proto::to_json(board),
            R"({"board_identifier":"ABCD","comm_capabilities":0,"hardware_revision":0,)"
            R"("osd_support":0,"target_name":"","target_name_length":3})");
  vek::config::Config config;
  // Creates both msp and its grpc part on the way; the other members of `config` stay absent.
  config.mutable_msp()->mutable_grpc()->set_port(50051);
  EXPECT_EQ(vek::proto::field_to_json(config, *config.GetDescriptor()->FindFieldByName("msp")),
            R"({"baudrate":0,"grpc":{"host":"","port":50051},"ip":"","port":0,)"
            R"("serial_port":"","transport":""})");
  // Checks within the whole message that a part nobody touched is still written, as null.
  EXPECT_NE(vek::proto::to_json(config).find(R"("vision":null)"), std::string::npos);
}

}  // namespace
