/*
 * Runs the field explanation against the compiled-in schema with defaults set by hand, so the
 * expected values do not depend on the built-in preset. Some tests compare raw escape sequences to
 * pin the colours, others strip them to pin wording and layout. The defaults leave several records
 * unset on purpose, which the error tests need.
 */
#include "cli/info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/log.hpp"

namespace vek::cli {
namespace {

using log::strip_ansi;

// Each test gets a fresh tree and fresh defaults, so a test may change `defaults_` freely.
class ConfigInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = ConfigDescriptor::build();
    ASSERT_TRUE(built.ok());
    root_ = std::move(*built);
    auto* msp = defaults_.mutable_msp();
    msp->set_port(5760);
    msp->set_ip("127.0.0.1");
    msp->set_transport("tcp");
    msp->set_serial_port("/dev/ttyACM0");
    msp->set_baudrate(115200);
    // The name holds quotes and a backslash followed by n, which shows that strings are printed
    // without escaping.
    defaults_.mutable_project()->set_name("say \"hi\"\\n");
    defaults_.mutable_logger()->set_log_to_file(true);
    auto* carrot = defaults_.mutable_navigation()->mutable_global()->mutable_carrot();
    carrot->set_grid_resolution(0.1f);
    carrot->set_max_iterations(-7);
    // One list element with only some fields set is enough for a path to end on the list.
    auto* color = defaults_.mutable_vision()->mutable_blob()->add_color();
    color->set_name("red");
    color->add_upper(10);
  }

  // Returns the output or the error, and checks on every failure that nothing was written. The
  // tree is passed by value, so `root_` stays usable for further calls in the same test.
  util::Result<std::string> run(std::string_view field) {
    std::string out;
    auto status = info::execute(root_, field, defaults_, out);
    if (!status.ok()) {
      EXPECT_EQ(out, "") << "nothing is written before an error";
      return status.error();
    }
    return out;
  }

  ConfigNode root_;
  vek::config::Config defaults_;
};

// Rows are ordered by kind, then name: int32, the three strings, uint32. Types start in one
// column, set by "serial_port", the longest name.
TEST_F(ConfigInfo, MessageFieldListsItsFields) {
  auto out = run("msp");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(strip_ansi(*out),
            "\nОписание:\nКонфигурация MSP\n\n"
            "Значение по умолчанию: \n"
            "Отсутствует... Выбрано поле сообщения. Пожалуйста, обратитесь к информации "
            "отдельных полей\n"
            "\nПоля сообщения:\n"
            " - port:         int32\n"
            " - ip:           string\n"
            " - serial_port:  string\n"
            " - transport:    string\n"
            " - baudrate:     uint32\n");
  // The padding lies inside the coloured label, before the reset codes.
  EXPECT_NE(out->find("\x1b[1m\x1b[32mПоля сообщения:\x1b[39m\x1b[0m\n"
                      "\x1b[1m\x1b[36m - port:         \x1b[39m\x1b[0m\x1b[2mint32\x1b[0m\n"),
            std::string::npos);
}

TEST_F(ConfigInfo, ListingOrderAndWidth) {
  auto out = run("vision.blob.color");  // the walk ends on the list itself
  ASSERT_TRUE(out.ok()) << out.error().text;
  // Both int32 fields precede `name`, though the schema declares `name` first.
  EXPECT_NE(strip_ansi(*out).find(" - lower:  int32\n - upper:  int32\n - name:   string\n"),
            std::string::npos)
      << strip_ansi(*out);
  auto blob = run("vision.blob");
  ASSERT_TRUE(blob.ok());
  // By name alone `color` would come first; as a message it closes the list.
  EXPECT_NE(strip_ansi(*blob).find(" - min_area:        float\n"
                                   " - max_blob_count:  int32\n"
                                   " - color:           message\n"),
            std::string::npos)
      << strip_ansi(*blob);
  // A message with listed fields gets no TOML snippet.
  EXPECT_EQ(strip_ansi(*blob).find("TOML:"), std::string::npos);
}

TEST_F(ConfigInfo, ScalarFieldWithDefaultAndToml) {
  auto out = run("msp.port");
  ASSERT_TRUE(out.ok());
  std::string description =
      "TCP порт полетного контроллера. Стандартный порт MSP-over-TCP: 5760";
  EXPECT_EQ(*out,
            "\n\x1b[1m\x1b[32mОписание:\x1b[39m\x1b[0m\n" + description +
                "\n\n\x1b[1m\x1b[32mЗначение по умолчанию:\x1b[39m\x1b[0m\n"
                "\x1b[2mint32\x1b[0m \x1b[36mport\x1b[39m = \x1b[35m5760\x1b[39m\n"
                "\n\x1b[1m\x1b[32mTOML:\x1b[39m\x1b[0m\n\n"
                "\x1b[35m[\x1b[39m\x1b[36mmsp\x1b[39m\x1b[35m]\x1b[39m\n"
                "\x1b[36mport\x1b[39m = \x1b[35m5760\x1b[39m\n\n");
}

// Covers strings, booleans, floats and signed and unsigned integers. `log_to_stdout` is never set
// and shows false. The float 0.1 prints as 0.10000000149011612, its exact single-precision value
// written with double digits.
TEST_F(ConfigInfo, DefaultTextByType) {
  struct Case {
    const char* field;
    const char* line;  // the value line as it appears in the TOML block
  } cases[] = {
      {"project.name", "\x1b[36mname\x1b[39m = \x1b[32m\"\x1b[39m\x1b[32msay \"hi\"\\n\x1b[39m"
                       "\x1b[32m\"\x1b[39m\n"},
      {"logger.log_to_file", "\x1b[36mlog_to_file\x1b[39m = \x1b[35mtrue\x1b[39m\n"},
      {"logger.log_to_stdout", "\x1b[36mlog_to_stdout\x1b[39m = \x1b[35mfalse\x1b[39m\n"},
      {"navigation.global.carrot.grid_resolution",
       "\x1b[36mgrid_resolution\x1b[39m = \x1b[35m0.10000000149011612\x1b[39m\n"},
      {"navigation.global.carrot.max_iterations",
       "\x1b[36mmax_iterations\x1b[39m = \x1b[35m-7\x1b[39m\n"},
      {"msp.baudrate", "\x1b[36mbaudrate\x1b[39m = \x1b[35m115200\x1b[39m\n"},
  };
  for (const auto& c : cases) {
    auto out = run(c.field);
    ASSERT_TRUE(out.ok()) << c.field;
    // The leading line break rules out the default-value line, where the kind stands before the
    // name.
    EXPECT_NE(out->find(std::string("\n") + c.line + "\n"), std::string::npos) << *out;
  }
  // The table header takes all segments but the last, however deep the field is.
  auto deep = run("navigation.global.carrot.max_iterations");
  EXPECT_NE(strip_ansi(*deep).find("\n[navigation.global.carrot]\nmax_iterations = -7\n\n"),
            std::string::npos);
  auto top = run("msp.ip");
  EXPECT_NE(strip_ansi(*top).find("TOML:\n\n[msp]\nip = \"127.0.0.1\"\n\n"), std::string::npos);
}

TEST_F(ConfigInfo, OneSegmentFieldHasNoTableHeader) {
  // A hand-made message node without children gets both the message text and a snippet, which the
  // compiled-in tree does not produce for msp. The snippet's value is the whole record as JSON,
  // with the unset `grpc` as null.
  ConfigNode root{"Config", "message", "Конфигурация", {{"msp", "message", "d", {}}}};
  std::string out;
  ASSERT_TRUE(info::execute(root, "msp", defaults_, out).ok());
  EXPECT_TRUE(strip_ansi(out).ends_with("TOML:\n\n\nmsp = {\"baudrate\":115200,\"grpc\":null,"
                                        "\"ip\":\"127.0.0.1\",\"port\":5760,\"serial_port\":"
                                        "\"/dev/ttyACM0\",\"transport\":\"tcp\"}\n\n"))
      << strip_ansi(out);
}

// An unknown path is a success with a warning, not an error. `msp.grpc` exists in the message but
// is left out of the tree, so it warns as well.
TEST_F(ConfigInfo, UnknownFieldWarns) {
  const std::string warning =
      "\n\n\x1b[1m\x1b[31m[Внимание!]\x1b[39m\x1b[0m\n"
      "\x1b[31mВыбранное поле отсутствует в списке конфигураций.\x1b[39m "
      "\x1b[31mУбедитесь в правильности написания поля.\x1b[39m\n\n";
  for (const char* field : {"", "msp.grpc", "MSP.port", "Config.msp", "msp."}) {
    auto out = run(field);
    ASSERT_TRUE(out.ok()) << field;
    EXPECT_EQ(*out, warning) << field;
  }
}

// All these paths exist in the tree, so the result depends on the defaults alone.
TEST_F(ConfigInfo, WalkFailures) {
  defaults_.clear_vision();
  // Copied after clearing, so in this copy `vision` holds only a blob with one colour, and
  // `camera` is still absent.
  vek::config::Config with_list = defaults_;
  with_list.mutable_vision()->mutable_blob()->add_color()->set_name("red");
  for (const char* field : {"vision.camera.url", "vision.blob"}) {  // below an absent record
    auto out = run(field);
    ASSERT_FALSE(out.ok()) << field;
    EXPECT_EQ(out.error().text, "невозможно получить сегмент по индексу");
  }
  defaults_ = with_list;
  // The list has an element, yet a path cannot step into a list.
  auto inside_list = run("vision.blob.color.name");
  ASSERT_FALSE(inside_list.ok());
  EXPECT_EQ(inside_list.error().text, "невозможно получить сегмент по индексу");

  // Only the segments before the last must be present: `vision` is, so the unset `camera` gives no
  // error.
  auto absent_message = run("vision.camera");  // the walk may end on null
  ASSERT_TRUE(absent_message.ok());
}

}  // namespace
}  // namespace vek::cli
