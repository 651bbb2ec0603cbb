/*
 * Pins down the wire form, the failure texts and the type names byte for byte and letter for
 * letter. The table tests hold messages of many types behind one base pointer; for each row a
 * blank message of the same type is made, decoded into and compared. Encoding rows go through the
 * decoder and back, decoding rows cover input the encoder would not produce, and failure rows
 * compare the complete text. The naming tests walk the generated schema first and then a schema
 * built at run time.
 */
#include "proto/wire.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "util/hex.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "config.pb.h"
#include "dxl.pb.h"
#include "msp.pb.h"
#include "nav.pb.h"
#include "observer.pb.h"
#include "proto/testing/make.hpp"
#include "vis.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using vek::proto::testing::make;
using vek::proto::testing::MessagePtr;

std::string bytes(std::string_view hex) { return vek::util::from_hex<std::string>(hex); }

// Upper-case pairs with single spaces between them and none at the ends. The expected strings in
// the tables are compared as text, so they must be written the same way.
std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Used for deep nesting: 0B opens a group of field 1 and 0C closes it, so n of the first followed
// by n of the second make n nested groups.
std::string repeat(std::string_view hex_text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += bytes(hex_text);
  return out;
}

// New() gives an empty message of the prototype's dynamic type, so the loops need not know which
// type a row holds.
std::unique_ptr<Message> blank(const Message& prototype) {
  return std::unique_ptr<Message>(prototype.New());
}

struct EncodeCase {
  MessagePtr message;
  std::string hex;
};

// Checks the bytes of each message, then decodes them and encodes again. The second comparison is
// made on bytes, which also works for the NaN row, as a NaN does not equal itself. The last row
// inserts map key b before a and expects a first, so entries must come out in key order rather
// than insertion order.
TEST(Wire, EncodesToExactBytesAndBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const EncodeCase cases[] = {
      {make<vek::msp::GetDataRequest>(), ""},
      {make<vek::msp::SetDataStatus>(), ""},
      {make<vek::msp::Reboot>(), ""},
      {make<vek::config::GetConfigRequest>(), ""},
      {make<vek::vis::GetVisDataRequest>(), ""},
      {make<vek::nav::Land>(), ""},
      {make<google::protobuf::Empty>(), ""},
      {make<vek::msp::Attitude>(), ""},
      {make<vek::observer::ReadyResponse>([](auto& m) { m.set_ready(false); }), ""},
      {make<vek::observer::ServiceRequest>([](auto& m) { m.set_service_name(""); }), ""},
      {make<vek::observer::ReadyResponse>([](auto& m) { m.set_ready(true); }), "08 01"},
      {make<vek::msp::SetLedColors>([](auto& m) {
         // 240 needs two bytes, F0 01, and the zero saturation is left out, so the body is 08 F0
         // 01 18 64 and its length prefix 05.
         m.set_color_index(3);
         m.mutable_color()->set_hue(240);
         m.mutable_color()->set_saturation(0);
         m.mutable_color()->set_value(100);
       }),
       "08 03 12 05 08 F0 01 18 64"},
      {make<vek::msp::SetLedColors>([](auto& m) { m.mutable_color(); }), "12 00"},
      {make<vek::msp::Attitude>([](auto& m) {
         // -5 is sign-extended to 64 bits and takes ten bytes. 1800 is 14 * 128 + 8, hence 88 0E.
         m.set_roll(-5);
         m.set_pitch(0);
         m.set_yaw(1800);
       }),
       "08 FB FF FF FF FF FF FF FF FF 01 18 88 0E"},
      {make<vek::msp::Motor>([](auto& m) {
         // One key and one length for the list: E8 07 and DC 0B make four bytes.
         m.add_motors(1000);
         m.add_motors(1500);
       }),
       "0A 04 E8 07 DC 0B"},
      {make<vek::msp::SensorBarometerV2>([](auto& m) {
         // Key 1D is field 3 with wire type 5, followed by 2.5f as 0x40200000, lowest byte first.
         // The zero in between leaves no trace.
         m.set_instance(1);
         m.set_timems(0);
         m.set_pressurepa(2.5f);
         m.set_temp(-3);
       }),
       "08 01 1D 00 00 20 40 20 FD FF FF FF FF FF FF FF FF 01"},
      {make<vek::msp::Position>([](auto& m) {
         // Both 0.0 and -0.0 count as zero, so x alone is written.
         m.set_x(1.5);
         m.set_y(0.0);
         m.set_z(-0.0);
       }),
       "09 00 00 00 00 00 00 F8 3F"},
      {make<vek::msp::Position>([&](auto& m) { m.set_y(nan); }), "11 00 00 00 00 00 00 F8 7F"},
      {make<vek::nav::AltitudeData>([](auto& m) { m.set_data(-0.0f); }), ""},
      {make<vek::msp::LedColors>([](auto& m) {
         // The first element is empty but still written as 0A 00; otherwise the list would come
         // back one shorter.
         m.add_colors();
         m.add_colors()->set_hue(1);
       }),
       "0A 00 0A 02 08 01"},
      {make<vek::vis::ArucoData>([](auto& m) {
         // Touching center makes it present, which adds 1A 00 inside the marker and brings its
         // length to four.
         auto* marker = m.add_markers();
         marker->set_id(1);
         marker->mutable_center();
       }),
       "0A 04 08 01 1A 00"},
      {make<vek::vis::CameraParameters>([](auto& m) {
         // Lengths nest: four bytes of float, plus key and length, make the six of the outer
         // block.
         m.mutable_intrinsics()->add_distortion(1.0f);
       }),
       "22 06 2A 04 00 00 80 3F"},
      {make<vek::vis::ImageData>([](auto& m) {
         // FF is not valid UTF-8, so the way back succeeds only because data is a bytes field.
         m.set_height(1);
         m.set_width(2);
         m.set_data(std::string("\x01\xFF", 2));
       }),
       "08 01 10 02 1A 02 01 FF"},
      {make<vek::nav::CommandResult>([](auto& m) {
         (*m.mutable_data())["b"] = "2";
         (*m.mutable_data())["a"] = "1";
       }),
       "1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message->GetTypeName() + " " + c.message->ShortDebugString());
    std::string encoded = vek::proto::encode(*c.message);
    EXPECT_EQ(hex(encoded), c.hex);

    auto decoded = blank(*c.message);
    auto status = vek::proto::decode(encoded, *decoded);
    ASSERT_TRUE(status.ok()) << status.error().text;
    EXPECT_EQ(hex(vek::proto::encode(*decoded)), c.hex);
  }
}

// What the string already holds must stay in front of the encoding.
TEST(Wire, EncodeAppends) {
  vek::observer::ReadyResponse ready;
  ready.set_ready(true);
  std::string out = "xy";
  vek::proto::encode(ready, out);
  EXPECT_EQ(out, std::string("xy\x08\x01"));
}

// Covers what a round trip through bytes would not show: an empty sub-message is present, no input
// at all is a valid empty message, and old content is cleared.
TEST(Wire, PresenceAndZeroSurviveDecoding) {
  vek::msp::SetLedColors with_color;
  ASSERT_TRUE(vek::proto::decode(bytes("12 00"), with_color).ok());
  EXPECT_TRUE(with_color.has_color());

  vek::msp::SetLedColors without_color;
  ASSERT_TRUE(vek::proto::decode("", without_color).ok());
  EXPECT_FALSE(without_color.has_color());

  vek::msp::Position position;
  // A value the input does not mention, so it survives unless decode clears the message.
  position.set_x(7);
  ASSERT_TRUE(vek::proto::decode(bytes("19 00 00 00 00 00 00 00 80"), position).ok());
  EXPECT_EQ(position.x(), 0.0);  // cleared before decoding
  // 0.0 and -0.0 compare equal, so this line cannot tell them apart; the next one can.
  EXPECT_EQ(position.z(), 0.0);
  EXPECT_TRUE(std::signbit(position.z()));  // a -0.0 on the wire is kept as read
}

struct DecodeCase {
  std::string input;
  MessagePtr expected;
};

// Inputs that must be accepted although the encoder would write many of them differently. In the
// row with several undeclared fields, 3B opens group 7, 43 44 is an empty group 8 inside it and 3C
// closes group 7. The row with a hundred nested groups sits exactly at the depth limit: the
// innermost holds only its end key, which takes no further level.
TEST(Wire, DecodesByTheAcceptanceRules) {
  const DecodeCase cases[] = {
      // Repeated scalars: single values, packed records and a mix, all appended in order.
      {bytes("08 E8 07 08 DC 0B"), make<vek::msp::SetMotor>([](auto& m) {
         // Key 08 is field 1 as a varint, given twice; each occurrence appends one value.
         m.add_motor_values(1000);
         m.add_motor_values(1500);
       })},
      {bytes("08 01 0A 02 02 03 08 04"), make<vek::msp::SetMotor>([](auto& m) {
         // A single 1, a two-byte packed record with 2 and 3, then a single 4.
         for (int v : {1, 2, 3, 4}) m.add_motor_values(v);
       })},
      {bytes("2A 04 00 00 80 3F 2D 00 00 00 40"), make<vek::vis::CameraParameters_Intrinsics>([](auto& m) {
         // The packed form has key 2A, wire type 2, and the single value has key 2D, wire type 5;
         // both belong to field 5.
         m.add_distortion(1.0f);
         m.add_distortion(2.0f);
       })},
      // Varints: low 32 bits, two forms of -1, any non-zero bool.
      {bytes("08 85 80 80 80 10"), make<vek::msp::SetHead>([](auto& m) { m.set_heading(5); })},
      {bytes("08 FF FF FF FF 0F"), make<vek::msp::Attitude>([](auto& m) { m.set_roll(-1); })},
      {bytes("08 FF FF FF FF FF FF FF FF FF 01"),
       make<vek::msp::Attitude>([](auto& m) { m.set_roll(-1); })},
      {bytes("08 02"), make<vek::observer::ReadyResponse>([](auto& m) { m.set_ready(true); })},
      // Last wins for scalars; message fields merge, their lists append.
      {bytes("08 01 08 02"), make<vek::msp::SetHead>([](auto& m) { m.set_heading(2); })},
      {bytes("12 04 08 01 10 05 12 02 10 02"), make<vek::msp::SetLedColors>([](auto& m) {
         // The second occurrence carries only saturation, so it replaces 5 with 2 and leaves hue
         // as the first one set it.
         m.mutable_color()->set_hue(1);
         m.mutable_color()->set_saturation(2);
       })},
      {bytes("22 06 2A 04 00 00 80 3F 22 06 2A 04 00 00 00 40"),
       make<vek::vis::CameraParameters>([](auto& m) {
         m.mutable_intrinsics()->add_distortion(1.0f);
         m.mutable_intrinsics()->add_distortion(2.0f);
       })},
      // Undeclared fields of every wire type are skipped, at any level.
      {bytes("18 07 08 05 25 01 02 03 04 29 01 02 03 04 05 06 07 08 32 02 AA BB 3B 08 01 43 44 "
             "3C"),
       make<vek::msp::SetHead>([](auto& m) { m.set_heading(5); })},
      {bytes("12 04 08 01 20 09"), make<vek::msp::SetLedColors>([](auto& m) {
         // Key 20 is field 4, which the colour does not declare; its value 9 is passed over inside
         // the record.
         m.mutable_color()->set_hue(1);
       })},
      {repeat("0B", 100) + repeat("0C", 100), make<google::protobuf::Empty>()},
      {bytes("0A 0C D0 9F D1 80 D0 B8 D0 B2 D0 B5 D1 82"),
       make<vek::msp::SetName>([](auto& m) { m.set_craft_name("Привет"); })},
  };
  // Compared as messages, since the input bytes need not match what the encoder would write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected->GetTypeName() + " " + hex(c.input));
    auto decoded = blank(*c.expected);
    auto status = vek::proto::decode(c.input, *decoded);
    ASSERT_TRUE(status.ok()) << status.error().text;
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *c.expected)) << decoded->ShortDebugString();
  }
}

// Two entries for key a, with values 1 and 2: the later one replaces the earlier, both in the
// encoding and in the map as read through the generated accessor.
TEST(Wire, MapEntryWithRepeatedKeyReplaces) {
  vek::nav::CommandResult result;
  auto input = bytes("1A 06 0A 01 61 12 01 31 1A 06 0A 01 61 12 01 32");
  ASSERT_TRUE(vek::proto::decode(input, result).ok());
  EXPECT_EQ(hex(vek::proto::encode(result)), "1A 06 0A 01 61 12 01 32");
  ASSERT_EQ(result.data().size(), 1u);
  EXPECT_EQ(result.data().at("a"), "2");
}

// The prototype only supplies the type to decode as; its content is not looked at.
struct FailureCase {
  MessagePtr prototype;
  std::string input;
  std::string text;  // after the common prefix
};

// Each row fails at one known point. In 12 02 08 80 the colour record holds the key of hue and an
// unfinished varint, so the text names LedColor.hue, then SetLedColors.color, then the cause.
// Faults in keys and skipped fields name no field of their own level. The two deep rows are one
// step past the accepted depth: a hundred and first group, and a plain field inside the hundredth.
TEST(Wire, FailureTexts) {
  const FailureCase cases[] = {
      {make<vek::msp::SetLedColors>(), bytes("12 02 08 80"),
       "LedColor.hue: SetLedColors.color: invalid varint"},
      {make<vek::msp::SetName>(), bytes("0A 02 C3 28"),
       "SetName.craft_name: invalid string value: data is not UTF-8 encoded"},
      {make<vek::msp::SetName>(), bytes("0A 03 ED A0 80"),  // a surrogate
       "SetName.craft_name: invalid string value: data is not UTF-8 encoded"},
      {make<vek::msp::SetName>(), bytes("0A 02 C0 80"),  // an overlong form
       "SetName.craft_name: invalid string value: data is not UTF-8 encoded"},
      {make<vek::observer::ServiceRequest>(), bytes("0A 01 FF"),
       "ServiceRequest.service_name: invalid string value: data is not UTF-8 encoded"},
      {make<vek::msp::SetHead>(), bytes("0D 00 00 00 00"),
       "SetHead.heading: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {make<vek::observer::ServiceRequest>(), bytes("00"), "invalid tag value: 0"},
      {make<google::protobuf::Empty>(), bytes("00 01"), "invalid tag value: 0"},
      {make<vek::msp::SetRawRC>(), bytes("0A 05 01"), "SetRawRc.rc_channels: buffer underflow"},
      // Key checks, in order: size, wire type, field number.
      {make<google::protobuf::Empty>(), bytes("80 80 80 80 10"), "invalid key value: 4294967296"},
      {make<google::protobuf::Empty>(), bytes("0E"), "invalid wire type value: 6"},
      {make<google::protobuf::Empty>(), bytes("07"), "invalid wire type value: 7"},
      {make<google::protobuf::Empty>(), bytes("FF FF FF FF FF FF FF FF FF 02"), "invalid varint"},
      {make<google::protobuf::Empty>(), bytes("FF FF FF FF FF FF FF FF FF FF 00"),
       "invalid varint"},
      {make<google::protobuf::Empty>(), bytes("08 80"), "invalid varint"},
      {make<vek::msp::Attitude>(), bytes("08"), "Attitude.roll: invalid varint"},
      {make<vek::msp::RC>(), bytes("0A 01 80"), "Rc.rc_channels: invalid varint"},
      {make<vek::msp::FCVersion>(), bytes("10"), "FcVersion.fc_version_minor: invalid varint"},
      {make<vek::msp::UID>(), bytes("18 80"), "Uid.uid2: invalid varint"},
      // Records: longer than the data, or a field crossing the record's end.
      {make<vek::msp::SetLedColors>(), bytes("12 01 08 05"),
       "SetLedColors.color: delimited length exceeded"},
      {make<vek::msp::Motor>(), bytes("0A 01 E8 07"), "Motor.motors: delimited length exceeded"},
      {make<vek::msp::Position>(), bytes("09 00 00"), "Position.x: buffer underflow"},
      {make<google::protobuf::Empty>(), bytes("0D 00"), "buffer underflow"},
      {make<google::protobuf::Empty>(), bytes("12 05 00"), "buffer underflow"},
      // Wire types of declared fields.
      {make<vek::msp::Motor>(), bytes("0D 00 00 00 00"),
       "Motor.motors: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {make<vek::vis::CameraParameters>(), bytes("22 02 28 01"),
       "Intrinsics.distortion: CameraParameters.intrinsics: invalid wire type: Varint "
       "(expected ThirtyTwoBit)"},
      {make<vek::msp::SetLedColors>(), bytes("10 01"),
       "SetLedColors.color: invalid wire type: Varint (expected LengthDelimited)"},
      {make<vek::msp::SetName>(), bytes("08 01"),
       "SetName.craft_name: invalid wire type: Varint (expected LengthDelimited)"},
      {make<vek::msp::SetHead>(), bytes("0C"),
       "SetHead.heading: invalid wire type: EndGroup (expected Varint)"},
      {make<vek::msp::SetLedColors>(), bytes("12 02 0B 0C"),
       "LedColor.hue: SetLedColors.color: invalid wire type: StartGroup (expected Varint)"},
      // Groups of undeclared fields.
      {make<google::protobuf::Empty>(), bytes("0C"), "unexpected end group tag"},
      {make<google::protobuf::Empty>(), bytes("0B 14"), "unexpected end group tag"},
      {make<google::protobuf::Empty>(), bytes("0B"), "invalid varint"},
      {make<vek::msp::SetLedColors>(), bytes("12 01 24"),
       "SetLedColors.color: unexpected end group tag"},
      {make<google::protobuf::Empty>(), repeat("0B", 101), "recursion limit reached"},
      {make<google::protobuf::Empty>(), repeat("0B", 100) + bytes("08 01"),
       "recursion limit reached"},
      // Nested messages name each level, innermost first, by the simple type name.
      {make<vek::vis::ArucoData>(), bytes("0A 04 42 02 0D 00"),
       "Vector3.x: Aruco.position: ArucoData.markers: buffer underflow"},
      {make<vek::vis::QRCodeData>(), bytes("0A 03 0A 01 FF"),
       "QrCode.data: QrCodeData.codes: invalid string value: data is not UTF-8 encoded"},
      {make<vek::nav::CommandResult>(), bytes("1A 03 0A 01 FF"),
       "CommandResult.data: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prototype->GetTypeName() + " " + hex(c.input));
    auto decoded = blank(*c.prototype);
    auto status = vek::proto::decode(c.input, *decoded);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, "failed to decode Protobuf message: " + c.text);
  }
}

// Every message of the six schema files, nested ones included.
void collect(const Descriptor& d, std::vector<const Descriptor*>& out) {
  // The entry types that protobuf generates for map fields are nested types too, so they are
  // collected with the rest.
  out.push_back(&d);
  for (int i = 0; i < d.nested_type_count(); ++i) collect(*d.nested_type(i), out);
}

// Messages that an RPC carries, and every message they hold.
void reachable(const Descriptor& d, std::set<const Descriptor*>& out) {
  // A message seen before ends the recursion, so shared types are visited once and types that
  // refer to each other do not loop.
  if (!out.insert(&d).second) return;
  for (int i = 0; i < d.field_count(); ++i) {
    // message_type() is null for fields that do not hold a message.
    if (const Descriptor* m = d.field(i)->message_type()) reachable(*m, out);
  }
}

// Compares the complete set of names that type_name changes, so a new message whose name would
// change makes this test fail until it is listed.
TEST(Wire, TypeNamesOfTheSchema) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::vector<const Descriptor*> all;
  std::set<const Descriptor*> carried;
  for (const char* file : {"msp.proto", "nav.proto", "vis.proto", "config.proto",
                           "observer.proto", "dxl.proto"}) {
    const auto* f = pool->FindFileByName(file);
    ASSERT_NE(f, nullptr) << file;
    for (int i = 0; i < f->message_type_count(); ++i) collect(*f->message_type(i), all);
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        reachable(*f->service(s)->method(m)->input_type(), carried);
        reachable(*f->service(s)->method(m)->output_type(), carried);
      }
    }
  }
  std::map<std::string, std::string> renamed, renamed_carried;
  for (const auto* d : all) {
    std::string name = vek::proto::type_name(*d);
    // Keeps only the names that change; those that already fit the rule are not listed.
    if (name == d->name()) continue;
    renamed[d->name()] = name;
    if (carried.count(d)) renamed_carried[d->name()] = name;
  }
  const std::map<std::string, std::string> in_rpcs{
      {"RC", "Rc"},         {"UID", "Uid"},           {"FCVersion", "FcVersion"},
      {"SetRawRC", "SetRawRc"}, {"QRCodeData", "QrCodeData"}, {"QRCode", "QrCode"}};
  EXPECT_EQ(renamed_carried, in_rpcs);
  // The navigation messages no RPC carries follow the same rule.
  auto expected = in_rpcs;
  // The wider set must be exactly the RPC names plus these three.
  expected.insert({{"MPPIControl", "MppiControl"},
                   {"MPPIState", "MppiState"},
                   {"MPPITrajectory", "MppiTrajectory"}});
  EXPECT_EQ(renamed, expected);
  // The name is the message's own, without the types it is nested in.
  EXPECT_EQ(vek::proto::type_name(*vek::vis::ArucoData_Aruco_Vector3::descriptor()), "Vector3");
}

// Tries shapes of names apart from the schema. In Sensor_XYZ2 the underscore ends the first word,
// and XYZ2 stays one word, since a digit after capitals does not split it.
TEST(Wire, TypeNameRule) {
  google::protobuf::FileDescriptorProto file;
  file.set_name("names.proto");
  file.set_syntax("proto3");
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPServer", "HttpServer"}, {"ABC", "Abc"},           {"snake_case_name", "SnakeCaseName"},
      {"DriverDc1ChData", "DriverDc1ChData"}, {"V2Data", "V2Data"}, {"lower", "Lower"},
      {"Sensor_XYZ2", "SensorXyz2"},
  };
  // Messages without fields are enough, as type_name reads nothing but the name.
  for (const auto& [name, expected] : cases) file.add_message_type()->set_name(name);
  // Owns the descriptors built below, so it must outlive f.
  google::protobuf::DescriptorPool pool;
  const auto* f = pool.BuildFile(file);
  ASSERT_NE(f, nullptr);
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(vek::proto::type_name(*f->FindMessageTypeByName(name)), expected) << name;
  }
}

}  // namespace
