/*
 * Pins what read_request gives back, down to the last character of a refusal's text. The table
 * tests hold rows of body, record type and expected string, which check passes to outcome; outcome
 * turns success and refusal alike into one string to compare. Successful reads are shown through
 * vek::proto::to_json, so those rows depend on that writer too, and they list keys in alphabetical
 * order and not in declared order. The later tests build their bodies in code or look at the
 * result directly: very large input, the separate parts of a refusal, a reused record, and a sweep
 * over the request records.
 */
#include "gateway/json/request_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "dxl.pb.h"
#include "msp.pb.h"
#include "nav.pb.h"
#include "proto/json.hpp"

namespace {

using google::protobuf::Descriptor;
using vek::gateway::json::read_request;

// References to generated descriptors, bound once during static initialisation and valid for the
// life of the program, so the rows can refer to them. ping has one u32 field and scan has two,
// start_id before end_id, which matters for the array form.
const Descriptor& ping = *vek::dxl::DxlPingRequest::descriptor();
const Descriptor& scan = *vek::dxl::DxlScanRequest::descriptor();
const Descriptor& dc1 = *vek::dxl::WriteDriverDc1ChRequest::descriptor();
const Descriptor& name = *vek::msp::SetName::descriptor();
// The nested record here is what the path rows such as `color.hue` and `color[2]` run on, and what
// tells an absent record from an empty one.
const Descriptor& led_colors = *vek::msp::SetLedColors::descriptor();
const Descriptor& strip_config = *vek::msp::SetLedStripConfig::descriptor();
const Descriptor& reboot = *vek::msp::Reboot::descriptor();
// Refusals call this record `struct SetRawRc`, spelled differently from its type here, because the
// name goes through proto::type_name.
const Descriptor& raw_rc = *vek::msp::SetRawRC::descriptor();
const Descriptor& head = *vek::msp::SetHead::descriptor();
const Descriptor& motor = *vek::msp::SetMotor::descriptor();
const Descriptor& land = *vek::nav::Land::descriptor();
// Three f32 fields, so rounding, signed zero and infinity can be checked side by side in one body.
const Descriptor& move = *vek::nav::Vector3::descriptor();
const Descriptor& altitude = *vek::nav::AltitudeData::descriptor();

// The prefixes are written out again here and not shared with the reader, so a change of wording
// there shows up as failing rows.
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

// Reads `body` and shows the record as JSON, or the refusal as "status text".
std::string outcome(std::string_view body, const Descriptor& record) {
  // Uses the overload that creates the message, so each row starts from a fresh record and cannot
  // see values left by another.
  auto read = read_request(body, record);
  // The status becomes part of the string, so a right text under the wrong status still fails.
  if (!read) return std::to_string(read.error().status) + " " + read.error().text;
  return vek::proto::to_json(**read);
}

// Must build the same layout as the failure branch of outcome: `400`, a space, the prefix, then
// the rest.
std::string refused(int status, std::string_view prefix, std::string_view rest) {
  return std::to_string(status) + " " + std::string(prefix) + std::string(rest);
}

// The body only views a string literal, while the expected text is owned because refused builds it
// at run time. A literal converted this way ends at its first zero byte, so a body that contains
// one needs an explicit length.
struct Case {
  std::string_view body;
  const Descriptor& record;
  std::string expected;
};

void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // A failed row does not stop the loop, so one run shows every row that differs, each with its
    // record's name and its body.
    EXPECT_EQ(outcome(c->body, c->record), c->expected)
        << c->record.name() << " from " << c->body;
  }
}

TEST(RequestReader, AcceptsObjectsAndArrays) {
  const Case cases[] = {
      {"{}", ping, R"({"id":0})"},
      {R"({"id":4294967295})", ping, R"({"id":4294967295})"},
      {" \t\r\n{ \"id\" :\n 7 } \n\t\r ", ping, R"({"id":7})"},
      {R"({"start_id":1,"end_id":2})", scan, R"({"end_id":2,"start_id":1})"},
      {R"({"end_id":2})", scan, R"({"end_id":2,"start_id":0})"},
      {R"({"power":-5,"goal_speed":-2147483648})", dc1, R"({"goal_speed":-2147483648,"id":0,"power":-5})"},
      {R"({"power":2147483647})", dc1, R"({"goal_speed":0,"id":0,"power":2147483647})"},
      {R"({"heading":70000})", head, R"({"heading":70000})"},
      {R"({"led_index":300})", strip_config, R"({"config":null,"led_index":300})"},
      {R"({"craft_name":"x\"\\\/\b\f\n\r\t\u00e9\u0416\ud83d\ude00 é"})", name,
       "{\"craft_name\":\"x\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xD0\x96\xF0\x9F\x98\x80 \xC3\xA9\"}"},
      // The schema's camel-case names are unknown keys like any other.
      {R"({"\u0069d":5})", ping, R"({"id":5})"},
      {R"({"craftName":"x"})", name, R"({"craft_name":""})"},
      {R"({"Craft_name":"x","craft_name ":"y"})", name, R"({"craft_name":""})"},
      // Unknown keys may repeat; their values may be any well-formed JSON.
      {R"({"a":1,"a":[1,{"b":null,"c":[true,false,"s",-1.5e-3]}],"id":3,"a":{}})", ping, R"({"id":3})"},
      {R"({"a":1e400,"b":-0,"c":"\ud800"})", ping, R"({"id":0})"},
      {R"({"color_index":2})", led_colors, R"({"color":null,"color_index":2})"},
      {R"({"color":null})", led_colors, R"({"color":null,"color_index":0})"},
      {R"({"color":{}})", led_colors, R"({"color":{"hue":0,"saturation":0,"value":0},"color_index":0})"},
      {R"({"color":[1,2,3]})", led_colors, R"({"color":{"hue":1,"saturation":2,"value":3},"color_index":0})"},
      {R"({"config":{"x":3,"color":2,"X":4,"Color":5}})", strip_config,
       R"({"config":{"color":2,"direction":0,"function":0,"overlay":0,"params":0,"x":3,"y":0},"led_index":0})"},
      {R"({"motor_values":[]})", motor, R"({"motor_values":[]})"},
      {R"({"motor_values":[1,4294967295, 0]})", motor, R"({"motor_values":[1,4294967295,0]})"},
      {R"({"rc_channels":[-1,1500]})", raw_rc, R"({"rc_channels":[-1,1500]})"},
      {R"({"data":3})", altitude, R"({"data":3.0})"},
      {R"({"data":-2})", altitude, R"({"data":-2.0})"},
      {R"({"data":0.1})", altitude, R"({"data":0.10000000149011612})"},
      {R"({"x":1e-400,"y":-0.0,"z":16777217})", move, R"({"x":0.0,"y":-0.0,"z":16777216.0})"},
      {R"({"x":18446744073709551616})", move, R"({"x":1.8446744073709552e+19,"y":0.0,"z":0.0})"},
      // Array form: fields in declared order, missing ones at zero.
      {"[5]", ping, R"({"id":5})"},
      {"[1,2]", scan, R"({"end_id":2,"start_id":1})"},
      {"[1]", scan, R"({"end_id":0,"start_id":1})"},
      {"[]", scan, R"({"end_id":0,"start_id":0})"},
      {"[ 4 , [5,6,7] ]", led_colors, R"({"color":{"hue":5,"saturation":6,"value":7},"color_index":4})"},
      {"[4,null]", led_colors, R"({"color":null,"color_index":4})"},
      {R"(["a"])", name, R"({"craft_name":"a"})"},
      // Records without fields take any object and the empty array.
      {"{}", reboot, "{}"},
      {R"({"a":[1,{"b":null}]})", reboot, "{}"},
      {"[]", reboot, "{}"},
      {R"({"x":{"y":[[],{}]},"x":1})", land, "{}"},
      {"[ ]", land, "{}"},
  };
  // Two kinds of null meet in the expected texts: an absent nested record is printed as null,
  // while a present one prints its fields, so `{"color":null}` and `{"color":{}}` must give
  // different output.
  check(std::begin(cases), std::end(cases));
}

// Faults in the JSON itself: 400, with the path of the value being read.
TEST(RequestReader, RefusesSyntaxFaults) {
  // Fixes the status and the prefix for this table, so a row states only the path, the message and
  // the position.
  const auto bad = [](std::string_view rest) { return refused(400, kSyntax, rest); };
  const Case cases[] = {
      {"", ping, bad("EOF while parsing a value at line 1 column 0")},
      {"  \n ", ping, bad("EOF while parsing a value at line 2 column 1")},
      {"{", ping, bad("EOF while parsing an object at line 1 column 1")},
      {R"({"id")", ping, bad("id: EOF while parsing an object at line 1 column 5")},
      {R"({"id":)", ping, bad("id: EOF while parsing a value at line 1 column 6")},
      {R"({"id":1)", ping, bad("EOF while parsing an object at line 1 column 7")},
      {R"({"id":1,)", ping, bad("EOF while parsing a value at line 1 column 8")},
      {R"({"id":1 "a":2})", ping, bad("expected `,` or `}` at line 1 column 9")},
      {R"({"id" 1})", ping, bad("id: expected `:` at line 1 column 7")},
      {R"({"id":1,})", ping, bad("trailing comma at line 1 column 9")},
      {R"({"config":{"x":1,}})", strip_config, bad("config.?: trailing comma at line 1 column 18")},
      {R"({id:1})", ping, bad("key must be a string at line 1 column 2")},
      {R"({,})", ping, bad("key must be a string at line 1 column 2")},
      {R"({"id)", ping, bad("EOF while parsing a string at line 1 column 4")},
      {R"({"id":1} x)", ping, bad("trailing characters at line 1 column 10")},
      {R"({"id":1}{})", ping, bad("trailing characters at line 1 column 9")},
      {"{\"id\":1}\n\n  ]", ping, bad("trailing characters at line 3 column 3")},
      {"[1,2,3]", scan, bad("trailing characters at line 1 column 6")},
      {"[1,2,]", scan, bad("trailing comma at line 1 column 6")},
      {"[1,2,", scan, bad("trailing characters at line 1 column 5")},
      {"[1,2 3]", scan, bad("trailing characters at line 1 column 6")},
      {"[1,2", scan, bad("EOF while parsing a list at line 1 column 4")},
      {"[1 2]", scan, bad("[1]: expected `,` or `]` at line 1 column 4")},
      {"[1,]", scan, bad("[1]: trailing comma at line 1 column 4")},
      {"[1,", scan, bad("[1]: EOF while parsing a value at line 1 column 3")},
      {"[", scan, bad("[0]: EOF while parsing a list at line 1 column 1")},
      {"[1]", reboot, bad("trailing characters at line 1 column 2")},
      {"[,]", reboot, bad("trailing comma at line 1 column 3")},
      {"[", reboot, bad("EOF while parsing a list at line 1 column 1")},
      {R"({"motor_values":[1,2)", motor,
       bad("motor_values[2]: EOF while parsing a list at line 1 column 20")},
      {R"({"motor_values":[1;2]})", motor,
       bad("motor_values[1]: expected `,` or `]` at line 1 column 19")},
      {R"({"motor_values":[1,]})", motor,
       bad("motor_values[1]: trailing comma at line 1 column 20")},
      {R"({"motor_values":[,]})", motor,
       bad("motor_values[0]: expected value at line 1 column 18")},
      {R"({"zz":tru})", ping, bad("zz: expected ident at line 1 column 10")},
      {R"({"":tru})", ping, bad(": expected ident at line 1 column 8")},
      {R"({"color":{"":tru}})", led_colors, bad("color.: expected ident at line 1 column 17")},
      {R"({"id":nul)", ping, bad("id: EOF while parsing a value at line 1 column 9")},
      {R"({"color":nulL})", led_colors, bad("color: expected ident at line 1 column 13")},
      {"nix", ping, bad("expected ident at line 1 column 2")},
      {"x", ping, bad("expected value at line 1 column 1")},
      {R"({"id":x})", ping, bad("id: expected value at line 1 column 7")},
      {R"({"id":+1})", ping, bad("id: expected value at line 1 column 7")},
      {R"({"id":01})", ping, bad("id: invalid number at line 1 column 8")},
      {R"({"id":-x})", ping, bad("id: invalid number at line 1 column 8")},
      {R"({"id":1.})", ping, bad("id: invalid number at line 1 column 9")},
      {R"({"id":1e})", ping, bad("id: invalid number at line 1 column 9")},
      {R"({"id":1.e5})", ping, bad("id: invalid number at line 1 column 9")},
      {R"({"id":-)", ping, bad("id: EOF while parsing a value at line 1 column 7")},
      {R"({"id":1.)", ping, bad("id: EOF while parsing a value at line 1 column 8")},
      {R"({"id":1e+)", ping, bad("id: EOF while parsing a value at line 1 column 9")},
      {R"({"x":1e400})", move, bad("x: number out of range at line 1 column 10")},
      {R"({"x":-1e400})", move, bad("x: number out of range at line 1 column 11")},
      {R"({"id":1e400})", ping, bad("id: number out of range at line 1 column 11")},
      {R"({"craft_name":1e400})", name, bad("craft_name: number out of range at line 1 column 19")},
      {R"({"craft_name":"a\x"})", name, bad("craft_name: invalid escape at line 1 column 18")},
      {R"({"craft_name":"\u12x4"})", name, bad("craft_name: invalid escape at line 1 column 20")},
      {R"({"craft_name":"\u12)", name,
       bad("craft_name: EOF while parsing a string at line 1 column 19")},
      {R"({"craft_name":"\)", name,
       bad("craft_name: EOF while parsing a string at line 1 column 16")},
      {R"({"craft_name":"abc)", name,
       bad("craft_name: EOF while parsing a string at line 1 column 18")},
      {"{\"craft_name\":\"a\tb\"}", name,
       bad("craft_name: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
           "column 17")},
      {"{\"craft_name\":\"a\nb\"}", name,
       bad("craft_name: control character (\\u0000-\\u001F) found while parsing a string at line 2 "
           "column 0")},
      {R"({"craft_name":"\udc00"})", name,
       bad("craft_name: lone leading surrogate in hex escape at line 1 column 21")},
      {R"({"craft_name":"\ud800\u0041"})", name,
       bad("craft_name: lone leading surrogate in hex escape at line 1 column 27")},
      {R"({"craft_name":"\ud800x"})", name,
       bad("craft_name: unexpected end of hex escape at line 1 column 22")},
      {R"({"craft_name":"\ud800\n"})", name,
       bad("craft_name: unexpected end of hex escape at line 1 column 23")},
      {"{\"craft_name\":\"a\xC3(\"}", name,
       bad("craft_name: invalid unicode code point at line 1 column 19")},
      {"{\"craft_name\":\"\xED\xA0\x80\"}", name,
       bad("craft_name: invalid unicode code point at line 1 column 19")},
      {"{\"a\xFF\":1}", ping, bad("invalid unicode code point at line 1 column 5")},
      {R"({"a\q":1})", ping, bad("invalid escape at line 1 column 5")},
      // Faults inside values under unknown keys.
      {R"({"a":[1,2})", ping, bad("a: expected `,` or `]` at line 1 column 10")},
      {R"({"a":{"b" 1}})", ping, bad("a: expected `:` at line 1 column 11")},
      {R"({"a":{"b":1,}})", ping, bad("a: key must be a string at line 1 column 13")},
      {R"({"a":[1,]})", ping, bad("a: expected value at line 1 column 9")},
      {R"({"a":[1})", ping, bad("a: expected `,` or `]` at line 1 column 8")},
      {R"({"a":{"b":1)", ping, bad("a: EOF while parsing an object at line 1 column 11")},
      {R"({"a":[[)", ping, bad("a: EOF while parsing a list at line 1 column 7")},
      {R"({"a":[1)", ping, bad("a: EOF while parsing a list at line 1 column 7")},
      {R"({"a":{)", ping, bad("a: EOF while parsing an object at line 1 column 6")},
      {R"({"a":01})", ping, bad("a: invalid number at line 1 column 7")},
      {R"({"a":-})", ping, bad("a: invalid number at line 1 column 7")},
      {R"({"a":-)", ping, bad("a: invalid number at line 1 column 6")},
      {R"({"a":1.)", ping, bad("a: invalid number at line 1 column 7")},
      {R"({"a":"\x"})", ping, bad("a: invalid escape at line 1 column 8")},
      {R"({"a":"\u00G0"})", ping, bad("a: invalid escape at line 1 column 11")},
      {"{\"a\":\"\x01\"}", ping,
       bad("a: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
           "7")},
      {R"({"a":"x)", ping, bad("a: EOF while parsing a string at line 1 column 7")},
      {R"({"a":fals})", ping, bad("a: expected ident at line 1 column 10")},
  };
  // The rows on values under unknown keys expect other messages than the same slip in a known
  // field, because the scanner steps over those values itself. `{"a":[1,]}` gives "expected value"
  // where motor_values gives "trailing comma", and a bare minus at the end of the input is
  // "invalid number" under a but "EOF while parsing a value" under id.
  check(std::begin(cases), std::end(cases));
}

// JSON that does not fit the record: 422.
TEST(RequestReader, RefusesDataFaults) {
  const auto bad = [](std::string_view rest) { return refused(422, kData, rest); };
  // Here the column is that of the last byte read. `{"id":1.5}` is refused at 9, the end of the
  // number, and `{"id":[1]}` at 6, before the unread bracket. Range and type are told apart by how
  // the number is held: -9223372036854775808 still fits 64 bits and is an invalid value, while one
  // less, like `-0` and `1e2`, counts as floating point and is an invalid type. The duplicate rows
  // stop at the second key whatever follows it.
  const Case cases[] = {
      {R"({"id":1,"id":2})", ping, bad("duplicate field `id` at line 1 column 12")},
      {R"({"id":1,"id":"x"})", ping, bad("duplicate field `id` at line 1 column 12")},
      {R"({"id":1,"id")", ping, bad("duplicate field `id` at line 1 column 12")},
      {R"({"id":1,"\u0069d":2})", ping, bad("duplicate field `id` at line 1 column 17")},
      {R"({"color":null,"color":{}})", led_colors, bad("duplicate field `color` at line 1 column 21")},
      {R"({"color":{"hue":1,"hue":2}})", led_colors, bad("color: duplicate field `hue` at line 1 column 23")},
      {R"({"id":-1})", ping, bad("id: invalid value: integer `-1`, expected u32 at line 1 column 8")},
      {R"({"id":4294967296})", ping,
       bad("id: invalid value: integer `4294967296`, expected u32 at line 1 column 16")},
      {R"({"id":-9223372036854775808})", ping,
       bad("id: invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 26")},
      {R"({"id":18446744073709551615})", ping,
       bad("id: invalid value: integer `18446744073709551615`, expected u32 at line 1 column 26")},
      {R"({"power":2147483648})", dc1,
       bad("power: invalid value: integer `2147483648`, expected i32 at line 1 column 19")},
      {R"({"power":-2147483649})", dc1,
       bad("power: invalid value: integer `-2147483649`, expected i32 at line 1 column 20")},
      {R"({"id":1.5})", ping, bad("id: invalid type: floating point `1.5`, expected u32 at line 1 column 9")},
      {R"({"id":1.0})", ping, bad("id: invalid type: floating point `1.0`, expected u32 at line 1 column 9")},
      {R"({"id":1e2})", ping, bad("id: invalid type: floating point `100.0`, expected u32 at line 1 column 9")},
      {R"({"id":-0})", ping, bad("id: invalid type: floating point `-0.0`, expected u32 at line 1 column 8")},
      {R"({"id":1E16})", ping, bad("id: invalid type: floating point `1e16`, expected u32 at line 1 column 10")},
      {R"({"id":-9223372036854775809})", ping,
       bad("id: invalid type: floating point `-9.223372036854776e18`, expected u32 at line 1 column 26")},
      {R"({"power":18446744073709551616})", dc1,
       bad("power: invalid type: floating point `1.8446744073709552e19`, expected i32 at line 1 column 29")},
      {R"({"id":null})", ping, bad("id: invalid type: null, expected u32 at line 1 column 10")},
      {R"({"id":true})", ping, bad("id: invalid type: boolean `true`, expected u32 at line 1 column 10")},
      {R"({"id":false})", ping, bad("id: invalid type: boolean `false`, expected u32 at line 1 column 11")},
      {R"({"id":"7"})", ping, bad("id: invalid type: string \"7\", expected u32 at line 1 column 9")},
      {R"({"id":"a\"b\\c\n"})", ping,
       bad("id: invalid type: string \"a\\\"b\\\\c\\n\", expected u32 at line 1 column 17")},
      {R"({"id":[1]})", ping, bad("id: invalid type: sequence, expected u32 at line 1 column 6")},
      {R"({"id": {}})", ping, bad("id: invalid type: map, expected u32 at line 1 column 7")},
      {R"({"craft_name":5})", name, bad("craft_name: invalid type: integer `5`, expected a string at line 1 column 15")},
      {R"({"craft_name":["x"]})", name, bad("craft_name: invalid type: sequence, expected a string at line 1 column 14")},
      {R"({"data":"1"})", altitude, bad("data: invalid type: string \"1\", expected f32 at line 1 column 11")},
      {R"({"motor_values":[1,-2]})", motor,
       bad("motor_values[1]: invalid value: integer `-2`, expected u32 at line 1 column 21")},
      {R"({"motor_values":null})", motor,
       bad("motor_values: invalid type: null, expected a sequence at line 1 column 20")},
      {R"({"motor_values":{}})", motor,
       bad("motor_values: invalid type: map, expected a sequence at line 1 column 16")},
      {R"({"rc_channels":[1,[2]]})", raw_rc,
       bad("rc_channels[1]: invalid type: sequence, expected i32 at line 1 column 18")},
      {R"({"color":5})", led_colors, bad("color: invalid type: integer `5`, expected struct LedColor at line 1 column 10")},
      {R"({"color":{"hue":-1}})", led_colors,
       bad("color.hue: invalid value: integer `-1`, expected u32 at line 1 column 18")},
      {R"({"color":[1,2,"x"]})", led_colors,
       bad("color[2]: invalid type: string \"x\", expected u32 at line 1 column 17")},
      {R"({"config":"x"})", strip_config,
       bad("config: invalid type: string \"x\", expected struct LedStrip at line 1 column 13")},
      {"[1,2.5]", scan, bad("[1]: invalid type: floating point `2.5`, expected u32 at line 1 column 6")},
      {"null", reboot, bad("invalid type: null, expected struct Reboot at line 1 column 4")},
      {"null", land, bad("invalid type: null, expected struct Land at line 1 column 4")},
      {"5", raw_rc, bad("invalid type: integer `5`, expected struct SetRawRc at line 1 column 1")},
      {R"("x")", ping, bad("invalid type: string \"x\", expected struct DxlPingRequest at line 1 column 3")},
      {"-1.5e-7", ping, bad("invalid type: floating point `-1.5e-7`, expected struct DxlPingRequest at line 1 column 7")},
      {"\n\n  {\"id\":\n   -1}", ping, bad("id: invalid value: integer `-1`, expected u32 at line 4 column 5")},
  };
  // null is refused as the whole body even by records without fields; only a nested record field
  // takes it.
  check(std::begin(cases), std::end(cases));
}

// A body of 2 MiB that only opens arrays or objects gets its refusal; values under unknown
// keys are stepped over at any depth.
TEST(RequestReader, DeepNesting) {
  const std::size_t limit = 2 * 1024 * 1024;
  // Adds whole units while another still fits, so a body may fall short of the limit: the 5-byte
  // `{"a":` fits 419430 times and gives 2097150 bytes.
  const auto repeat = [&](std::string_view unit) {
    std::string body;
    while (body.size() + unit.size() <= limit) body += unit;
    return body;
  };
  std::string brackets = repeat("[");
  std::string members = repeat(R"({"a":)");
  std::string mixed = repeat(R"({"a":[)");
  // The path is just `a` however deep the input goes, since only the outermost key is known to the
  // reader and the rest is being stepped over. These bodies are a single line, so the column of
  // the end equals the body's size.
  const auto eof_at_end = [](std::string_view message, const std::string& body) {
    return refused(400, kSyntax, std::string("a: ") + std::string(message) + " at line 1 column " +
                                     std::to_string(body.size()));
  };

  // The same brackets stop at three places, depending on the record. reboot has no fields, so the
  // second bracket is surplus. ping wants a number there and refuses it at its index. raw_rc takes
  // the first bracket as the record and the second as its list, so only the third is wrong, at
  // `[0][0]`.
  EXPECT_EQ(outcome(brackets, reboot), refused(400, kSyntax, "trailing characters at line 1 column 2"));
  EXPECT_EQ(outcome(brackets, ping),
            refused(422, kData, "[0]: invalid type: sequence, expected u32 at line 1 column 1"));
  EXPECT_EQ(outcome(brackets, raw_rc),
            refused(422, kData, "[0][0]: invalid type: sequence, expected i32 at line 1 column 2"));
  // a is unknown to both records, so all the nesting goes through the step-over path, which has to
  // reach the end of the body before it can report anything.
  EXPECT_EQ(outcome(members, ping), eof_at_end("EOF while parsing a value", members));
  EXPECT_EQ(outcome(members, land), eof_at_end("EOF while parsing a value", members));
  EXPECT_EQ(outcome(mixed, ping), eof_at_end("EOF while parsing a list", mixed));
  std::string under_key = R"({"a":)" + brackets;
  EXPECT_EQ(outcome(under_key, ping), eof_at_end("EOF while parsing a list", under_key));

  const std::size_t depth = 500000;
  std::string deep = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"id":9})";
  // The nesting is balanced this time, and id comes after it. Reading 9 proves that the step-over
  // stops exactly at the matching bracket and the object goes on from there.
  EXPECT_EQ(outcome(deep, ping), R"({"id":9})");
  std::string deep_objects;
  for (std::size_t i = 0; i < depth / 4; ++i) deep_objects += R"({"id":)";
  deep_objects += "1" + std::string(depth / 4, '}');
  // id is a known field, so the reader refuses the second opening brace at once; column 6 is the
  // first colon, and the 125000 levels are not walked.
  EXPECT_EQ(outcome(deep_objects, ping),
            refused(422, kData, "id: invalid type: map, expected u32 at line 1 column 6"));
  // Under an unknown key the same text is only stepped over, so keys and types that ping would
  // refuse do not matter and the record comes out empty.
  EXPECT_EQ(outcome(R"({"a":)" + deep_objects + "}", land), "{}");
}

// Long numbers and strings full of escapes are read whole, in one pass.
TEST(RequestReader, LongValues) {
  const std::size_t n = 1 << 20;
  std::string digits(n, '7');
  // The fault is reported after the whole number: 5 bytes of `{"x":` plus n digits. The next check
  // has one more byte in its key, hence n + 6.
  EXPECT_EQ(outcome(R"({"x":)" + digits + "}", move),
            refused(400, kSyntax, "x: number out of range at line 1 column " + std::to_string(n + 5)));
  EXPECT_EQ(outcome(R"({"id":)" + digits + "}", ping),
            refused(400, kSyntax, "id: number out of range at line 1 column " + std::to_string(n + 6)));
  // Here the digits follow the decimal point, so the length alone is no fault; the value is
  // rounded to the nearest single-precision number.
  EXPECT_EQ(outcome(R"({"x":0.)" + digits + "}", move), R"({"x":0.7777777910232544,"y":0.0,"z":0.0})");
  // Under an unknown key neither the million digits nor the exponent is judged by size, and id is
  // still read afterwards.
  EXPECT_EQ(outcome(R"({"a":)" + digits + R"(e99999999999999,"id":1})", ping), R"({"id":1})");

  std::string escapes;
  // One unit is 12 bytes of input and decodes to 4 characters: a quote, a backslash, A and a
  // slash. With n / 8 = 131072 units, the field must hold 524288 characters.
  for (std::size_t i = 0; i < n / 8; ++i) escapes += R"(\"\\\u0041\/)";
  // The body is a temporary that is gone after this statement. The result stays usable because it
  // owns its message and keeps no view of the input.
  auto read = read_request(R"({"craft_name":")" + escapes + R"("})", name);
  ASSERT_TRUE(read);
  // The downcast holds because the message was made from the prototype for this very descriptor.
  const auto& set_name = static_cast<const vek::msp::SetName&>(**read);
  EXPECT_EQ(set_name.craft_name().size(), n / 8 * 4);
  // Two whole units are compared, so an escape that spilled over into the next unit would show.
  EXPECT_EQ(set_name.craft_name().substr(0, 8), "\"\\A/\"\\A/");
  EXPECT_EQ(outcome(R"({"a":")" + escapes + R"(","id":2})", ping), R"({"id":2})");
}

TEST(RequestReader, RefusalParts) {
  // Spread over three lines so that line and column are checked apart from the byte count. On the
  // third line `true` takes up columns 19 to 22, after four spaces, the quoted key, a colon and a
  // space.
  auto read = read_request("{\n  \"color\": {\"hue\": 1,\n    \"saturation\": true}}", led_colors);
  // An ASSERT and not an EXPECT, because the lines below use the error, which exists only after a
  // refusal.
  ASSERT_FALSE(read);
  const auto& refusal = read.error();
  EXPECT_EQ(refusal.status, 422);
  // path is optional, and comparing it with a plain string also fails when it holds nothing.
  EXPECT_EQ(refusal.path, "color.saturation");
  EXPECT_EQ(refusal.message, "invalid type: boolean `true`, expected u32");
  EXPECT_EQ(refusal.line, 3);
  EXPECT_EQ(refusal.column, 22);
  EXPECT_EQ(refusal.text, std::string(kData) +
                              "color.saturation: invalid type: boolean `true`, expected u32 at line 3 column 22");

  // Unknown segments alone are no path.
  auto key = read_request("{1:2}", ping);
  ASSERT_FALSE(key);
  // The fault is found while the place of the key is still a placeholder, so the path stack is not
  // empty but its text is none, and the message follows the prefix directly.
  EXPECT_EQ(key.error().path, std::nullopt);
  EXPECT_EQ(key.error().status, 400);
  EXPECT_EQ(key.error().text, std::string(kSyntax) + "key must be a string at line 1 column 2");
}

TEST(RequestReader, FillsAGivenRecordFromScratch) {
  // Values are set beforehand in a field the body leaves out and in one inside the nested record
  // it does give, so both a missing Clear and a merge into the old color would be caught.
  vek::msp::SetLedColors record;
  record.set_color_index(9);
  record.mutable_color()->set_hue(4);
  // The overload that fills the caller's record, which the table tests reach only through the
  // other one.
  ASSERT_TRUE(read_request(R"({"color":{"value":2}})", record));
  EXPECT_EQ(record.color_index(), 0u);
  ASSERT_TRUE(record.has_color());
  EXPECT_EQ(record.color().hue(), 0u);
  EXPECT_EQ(record.color().value(), 2u);

  vek::nav::Vector3 vector;
  // 1e39 and -3.5e38 lie beyond single precision but within double, so they are accepted and
  // become infinities of their sign. 3.4028235e38 is the largest finite single-precision value and
  // must stay finite. A number beyond double as well, such as 1e400, is refused instead.
  ASSERT_TRUE(read_request(R"({"x":1e39,"y":-3.5e38,"z":3.4028235e38})", vector));
  EXPECT_TRUE(std::isinf(vector.x()) && vector.x() > 0);
  EXPECT_TRUE(std::isinf(vector.y()) && vector.y() < 0);
  EXPECT_EQ(vector.z(), 3.4028235e38f);
}

// Every request record of the gateway's POST routes, with the name its refusals give it and
// its fields in declared order, each as "key: kind name".
TEST(RequestReader, EveryRequestRecord) {
  // The name is the one that follows `struct` in a refusal. The order of the fields matters,
  // because the loop below uses a field's index as its place in the array form, and the kind must
  // be spelled as the reader prints it.
  const struct {
    const Descriptor& record;
    std::string_view name;
    std::vector<std::string_view> fields;
  } records[] = {
      {name, "SetName", {"craft_name: a string"}},
      {led_colors, "SetLedColors", {"color_index: u32", "color: struct LedColor"}},
      {strip_config, "SetLedStripConfig", {"led_index: u32", "config: struct LedStrip"}},
      {reboot, "Reboot", {}},
      {raw_rc, "SetRawRc", {"rc_channels: a sequence"}},
      {head, "SetHead", {"heading: u32"}},
      {motor, "SetMotor", {"motor_values: a sequence"}},
      {*vek::msp::SetLedStripModeColor::descriptor(), "SetLedStripModeColor",
       {"mode_index: u32", "direction_or_special_index: u32", "color_index: u32"}},
      {*vek::msp::LedColor::descriptor(), "LedColor", {"hue: u32", "saturation: u32", "value: u32"}},
      {*vek::msp::LedStrip::descriptor(), "LedStrip",
       {"x: u32", "y: u32", "function: u32", "overlay: u32", "color: u32", "direction: u32", "params: u32"}},
      {ping, "DxlPingRequest", {"id: u32"}},
      {scan, "DxlScanRequest", {"start_id: u32", "end_id: u32"}},
      {*vek::dxl::DxlDeviceRequest::descriptor(), "DxlDeviceRequest", {"id: u32"}},
      {*vek::dxl::WriteLedRgbRequest::descriptor(), "WriteLedRgbRequest",
       {"id: u32", "red: u32", "green: u32", "blue: u32"}},
      {*vek::dxl::WriteLedRequest::descriptor(), "WriteLedRequest", {"id: u32", "value: u32"}},
      {*vek::dxl::WriteBuzzerRequest::descriptor(), "WriteBuzzerRequest",
       {"id: u32", "frequency: u32", "power: u32"}},
      {*vek::dxl::WritePowerKeyRequest::descriptor(), "WritePowerKeyRequest",
       {"id: u32", "frequency: u32", "power: u32"}},
      {dc1, "WriteDriverDc1ChRequest", {"id: u32", "power: i32", "goal_speed: i32"}},
      {*vek::dxl::WriteDriverDc2ChRequest::descriptor(), "WriteDriverDc2ChRequest",
       {"id: u32", "m1_power: i32", "m2_power: i32", "m1_goal_speed: i32", "m2_goal_speed: i32"}},
      {*vek::dxl::WriteColorSensorConfigRequest::descriptor(), "WriteColorSensorConfigRequest",
       {"id: u32", "light: u32", "black_lvl: u32", "white_lvl: u32"}},
      {*vek::dxl::WriteNoiseSensorConfigRequest::descriptor(), "WriteNoiseSensorConfigRequest",
       {"id: u32", "threshold: u32"}},
      {altitude, "AltitudeData", {"data: f32"}},
      {land, "Land", {}},
      {move, "Vector3", {"x: f32", "y: f32", "z: f32"}},
      {*vek::nav::Vector2::descriptor(), "Vector2", {"x: f32", "y: f32"}},
      {*vek::nav::Yaw::descriptor(), "Yaw", {"data: u32"}},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.record.full_name());
    // The prototype is the type's default instance, so its JSON is the all-zero record, and the
    // first three checks need no expected text written by hand.
    std::string zero = vek::proto::to_json(
        *google::protobuf::MessageFactory::generated_factory()->GetPrototype(&r.record));
    EXPECT_EQ(outcome("{}", r.record), zero);
    EXPECT_EQ(outcome("[]", r.record), zero);
    EXPECT_EQ(outcome(R"({"unknown":[{}],"UNKNOWN":1})", r.record), zero);
    EXPECT_EQ(outcome("true", r.record),
              refused(422, kData, "invalid type: boolean `true`, expected struct " +
                                      std::string(r.name) + " at line 1 column 4"));

    // Each field by its key, with a value no field kind takes; and at its place in the array
    // form, with a value every field kind refuses.
    ASSERT_EQ(static_cast<std::size_t>(r.record.field_count()), r.fields.size());
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      std::string_view field = r.fields[i];
      // Split at the colon, with 2 skipped for the colon and the space: `color: struct LedColor`
      // gives the key `color` and the kind `struct LedColor`.
      std::string key(field.substr(0, field.find(':')));
      std::string kind(field.substr(field.find(": ") + 2));
      std::string body = "{\"" + key + "\":true}";
      // `true` ends right before the closing brace, the last byte of the body, hence size() - 1:
      // `{"id":true}` has 11 bytes and is refused at column 10.
      EXPECT_EQ(outcome(body, r.record),
                refused(422, kData, key + ": invalid type: boolean `true`, expected " + kind +
                                        " at line 1 column " + std::to_string(body.size() - 1)));
      std::string array = "[";
      // The places before the one under test get the plainest value their kind accepts, so the
      // read reaches index i without a fault. For the second field of SetLedColors the array is
      // `[0,false]` and the refusal must be at `[1]`.
      for (std::size_t j = 0; j < i; ++j) {
        std::string_view before = r.fields[j].substr(r.fields[j].find(": ") + 2);
        array += before == "a string" ? "\"\"," : before == "a sequence" ? "[]," :
                 before.starts_with("struct") ? "null," : "0,";
      }
      array += "false]";
      auto read = read_request(array, r.record);
      // Reading the error below is valid only after a refusal; the array is printed so that a
      // failure shows which place accepted false.
      ASSERT_FALSE(read) << array;
      EXPECT_EQ(read.error().path, "[" + std::to_string(i) + "]");
      // Only the kind is looked for in the message, since the path has been checked on its own and
      // the full wording is already compared in the object form above.
      EXPECT_NE(read.error().message.find("expected " + kind), std::string::npos)
          << read.error().message;
    }
  }
}

}  // namespace
