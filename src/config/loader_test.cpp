/*
 * Runs the loader against real files in a temporary directory tree and checks both the resulting
 * configuration and the warning on standard error. The fixture makes the deepest directory the
 * working directory, because load_config starts its search there; a test places files at some
 * level, calls load() and compares the serialized result with a preset or an edited copy of it.
 * The last test calls load_layers directly, since it needs a preset that load_config cannot be
 * given.
 */
#include "config/loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/log.hpp"

namespace vek::config {
namespace {

namespace fs = std::filesystem;

// A directory tree of its own per test, entered as the working directory:
// <root>/config.toml may be written, and the test runs in <root>/a/b.
class LoaderTest : public ::testing::Test {
 protected:
  // Done once for the suite, since a second install in the same process changes nothing. The
  // "warn" level lets the loader's warning through to standard error, where load() picks it up.
  static void SetUpTestSuite() { vek::log::install("warn"); }

  void SetUp() override {
    // Saved before the skip below can end the set-up, because TearDown runs for a skipped test too
    // and needs the old directory.
    saved_cwd_ = fs::current_path();
    // The process id and test name keep runs in parallel processes apart; the removal below clears
    // what an earlier run with the same id left behind.
    root_ = fs::temp_directory_path() /
            ("vek_loader_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
    // The working directory is reported with links resolved, so the root is resolved too;
    // otherwise the paths expected in warnings would differ where the temporary directory is
    // reached through a link. canonical needs an existing path, hence after the creation.
    root_ = fs::canonical(root_);
    // The search climbs to the filesystem root, so a file above the test tree would be found by
    // the tests that expect none.
    if (find_config_file(root_.parent_path())) {
      GTEST_SKIP() << "a config.toml above " << root_ << " would take part";
    }
    fs::current_path(root_ / "a" / "b");
  }

  void TearDown() override {
    // Leaves the tree before deleting it, so that the process does not stay in a removed
    // directory.
    fs::current_path(saved_cwd_);
    fs::remove_all(root_);
  }

  static void write(const fs::path& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the next load.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  fs::path cwd() const { return root_ / "a" / "b"; }

  // The loaded configuration and the warning it logged, if any.
  std::pair<Config, std::string> load(std::optional<DroneModel> model = std::nullopt) {
    ::testing::internal::CaptureStderr();
    Config config = load_config(model);
    std::string output = vek::log::strip_ansi(::testing::internal::GetCapturedStderr());
    // Cuts off the log line's own header, so tests can compare the message from its first word. No
    // match means no warning, returned as an empty string.
    auto at = output.find("Ошибка");
    std::string warning = at == std::string::npos ? "" : output.substr(at);
    if (!warning.empty() && warning.back() == '\n') warning.pop_back();
    return {config, warning};
  }

  // Compares whole configurations at once, including which nested records are present, without
  // naming their fields.
  static std::string bytes(const Config& c) { return c.SerializeAsString(); }
  static const Config& base() { return preset(DroneModel::Default); }

  fs::path root_;
  fs::path saved_cwd_;
};

TEST_F(LoaderTest, NoFileGivesThePresetSilently) {
  auto [config, warning] = load();
  EXPECT_EQ(bytes(config), bytes(base()));
  EXPECT_EQ(warning, "");
  auto [pell, pell_warning] = load(DroneModel::Pell);
  EXPECT_EQ(bytes(pell), bytes(preset(DroneModel::Pell)));
}

TEST_F(LoaderTest, TheNearestRegularFileWins) {
  write(root_ / "config.toml", "[msp]\ntransport = \"serial\"\n");
  auto [from_parent, w1] = load();
  Config expected = base();
  expected.mutable_msp()->set_transport("serial");
  EXPECT_EQ(bytes(from_parent), bytes(expected));
  EXPECT_EQ(w1, "");

  // A directory and a FIFO of that name are passed over, and the FIFO is never opened.
  fs::create_directory(root_ / "a" / "config.toml");
  // The search now meets a FIFO in b, a directory in a and the regular file in the root. Opening a
  // FIFO for reading blocks until a writer appears, so a loader that opened this one would hang
  // the test.
  ASSERT_EQ(::mkfifo((cwd() / "config.toml").c_str(), 0600), 0);
  EXPECT_EQ(find_config_file(cwd()), root_ / "config.toml");
  EXPECT_EQ(load().first.msp().transport(), "serial");

  // A link counts when it leads to a regular file.
  fs::remove(cwd() / "config.toml");
  write(root_ / "other.toml", "msp.transport = \"udp\"\n");
  fs::create_symlink(root_ / "other.toml", cwd() / "config.toml");
  EXPECT_EQ(load().first.msp().transport(), "udp");
  fs::remove(cwd() / "config.toml");
  // This link leads to the directory a/config.toml, so following it does not give a regular file.
  // The search moves up, passes over that directory itself and ends at the root's file, hence
  // "serial" again.
  fs::create_symlink(root_ / "a" / "config.toml", cwd() / "config.toml");
  EXPECT_EQ(load().first.msp().transport(), "serial");
}

TEST_F(LoaderTest, TheFileIsReadAgainOnEveryCall) {
  write(cwd() / "config.toml", "msp.port = 1\n");
  EXPECT_EQ(load().first.msp().port(), 1);
  write(cwd() / "config.toml", "msp.port = 2\n");
  EXPECT_EQ(load().first.msp().port(), 2);
  fs::remove(cwd() / "config.toml");
  EXPECT_EQ(load().first.msp().port(), 5760);
}

TEST_F(LoaderTest, ListsAreReplacedWholeAndUnknownKeysSkipped) {
  // The [default] table and the msp.host key are unknown to the schema and must disappear without
  // a warning. The two colour entries are known and must take the place of the preset's single
  // one.
  write(cwd() / "config.toml",
        "[default]\nmsp = 1\n[msp]\nhost = 5\n"
        "[[vision.blob.color]]\nname = \"red\"\n"
        "[[vision.blob.color]]\nname = \"blue\"\nupper = [1, 2, 3]\n");
  auto [config, warning] = load();
  EXPECT_EQ(warning, "");
  ASSERT_EQ(config.vision().blob().color_size(), 2);
  EXPECT_EQ(config.vision().blob().color(0).name(), "red");
  EXPECT_EQ(config.vision().blob().color(0).upper_size(), 0);  // nothing from the preset's element
  EXPECT_EQ(config.vision().blob().color(1).upper_size(), 3);
  Config expected = base();
  // The expected colours are taken from the loaded result, already checked above, so this
  // comparison proves that everything outside the colour list still equals the preset.
  expected.mutable_vision()->mutable_blob()->clear_color();
  *expected.mutable_vision()->mutable_blob()->add_color() = config.vision().blob().color(0);
  *expected.mutable_vision()->mutable_blob()->add_color() = config.vision().blob().color(1);
  EXPECT_EQ(bytes(config), bytes(expected));

  // An empty list also replaces the preset's list: the count is 0, not the preset's 1.
  write(cwd() / "config.toml", "vision.blob.color = []\n");
  EXPECT_EQ(load().first.vision().blob().color_size(), 0);
}

TEST_F(LoaderTest, AnUnusableFileGivesTheWarningAndTheWholePreset) {
  const std::string path = (cwd() / "config.toml").string();
  struct Case {
    std::string text;
    std::string warning;  // the full text, or a prefix when it ends in "..."
  };
  // The first case has a valid transport before the bad port, yet the result must equal the
  // preset: one bad value drops the whole file. -1 is an integer outside the unsigned range, so it
  // is an invalid value, while 5760.0 is a float and an invalid type even though it is whole. The
  // byte FF cannot occur in UTF-8, and 65 brackets go one past the limit of 64.
  const Case cases[] = {
      {"[msp]\ntransport = \"serial\"\nport = \"x\"\n",
       "Ошибка загрузки конфигурации: invalid type: found string \"x\", expected a 32-bit signed "
       "integer for key \"msp.port\" in file " + path},
      {"msp.baudrate = -1\n",
       "Ошибка загрузки конфигурации: invalid value: found integer -1, expected a 32-bit "
       "unsigned integer for key \"msp.baudrate\" in file " + path},
      {"msp.port = 5760.0\n",
       "Ошибка загрузки конфигурации: invalid type: found float 5760.0, expected a 32-bit signed "
       "integer for key \"msp.port\" in file " + path},
      {"msp.ip = 1979-05-27\n",
       "Ошибка загрузки конфигурации: invalid type: found date 1979-05-27, expected a string "
       "for key \"msp.ip\" in file " + path},
      {"[msp\ntransport = \"serial\"\n", "Ошибка загрузки конфигурации: TOML parse error at line 1..."},
      {"a = \"\xFF\"\n", "Ошибка загрузки конфигурации: TOML parse error at line 1..."},
      {"a = " + std::string(65, '[') + std::string(65, ']') + "\n",
       "Ошибка загрузки конфигурации: nesting deeper than 64 levels in file " + path},
  };
  for (const Case& c : cases) {
    write(cwd() / "config.toml", c.text);
    auto [config, warning] = load();
    EXPECT_EQ(bytes(config), bytes(base())) << c.text;
    if (c.warning.ends_with("...")) {
      // Drops the three dots and asks whether the warning starts with the rest: rfind with
      // position 0 can match at the start alone. The parser's wording in between is left open.
      EXPECT_EQ(warning.rfind(c.warning.substr(0, c.warning.size() - 3), 0), 0u) << warning;
      EXPECT_TRUE(warning.ends_with(" in file " + path)) << warning;
    } else {
      EXPECT_EQ(warning, c.warning);
    }
  }
}

TEST_F(LoaderTest, AnOversizedFileGivesTheWarningAndThePreset) {
  const fs::path file = cwd() / "config.toml";
  const std::string path = file.string();
  // Valid settings followed by a long comment: refused for its size alone.
  write(file, "msp.port = 1\n#" + std::string(1 << 20, 'x') + "\n");
  // The text is 13 bytes for the first line, 1 for the hash sign, 1048576 for the x's and 1 for
  // the newline: 1048591, which is 15 over the limit.
  auto [config, warning] = load();
  EXPECT_EQ(bytes(config), bytes(base()));
  EXPECT_EQ(warning, "Ошибка загрузки конфигурации: file too large: 1048591 bytes, the limit is "
                     "1048576 bytes in file " + path);

  // A sparse gigabyte is refused from its size, never read.
  write(file, "");
  // Growing the file this way writes no data, so the 1073741824 bytes (2 to the power 30) need
  // little disk space where sparse files are supported.
  fs::resize_file(file, std::uintmax_t{1} << 30);
  auto [sparse, sparse_warning] = load(DroneModel::Ruvo);
  EXPECT_EQ(bytes(sparse), bytes(preset(DroneModel::Ruvo)));
  EXPECT_EQ(sparse_warning, "Ошибка загрузки конфигурации: file too large: 1073741824 bytes, the "
                            "limit is 1048576 bytes in file " + path);
}

TEST_F(LoaderTest, AnUnreadableFileGivesTheWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write(cwd() / "config.toml", "msp.port = 1\n");
  // Finding the file takes access to its directory, not to the file, so the search still returns
  // it and the failure comes from the read. TearDown can delete it for the same reason.
  fs::permissions(cwd() / "config.toml", fs::perms::none);
  auto [config, warning] = load();
  EXPECT_EQ(bytes(config), bytes(base()));
  EXPECT_EQ(warning, "Ошибка загрузки конфигурации: read error: Permission denied in file " +
                         (cwd() / "config.toml").string());
}

// A preset with an absent record: a file table at its key gives only the file's keys.
TEST_F(LoaderTest, AFileTableOverAnAbsentRecordTakesZerosForTheRest) {
  Config with_absent = base();
  // Works on a copy: the preset itself is shared by the whole process and read-only.
  with_absent.mutable_msp()->clear_grpc();
  write(cwd() / "config.toml", "msp.grpc.port = 9\n");
  auto read = load_layers(with_absent, cwd() / "config.toml");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value().msp().has_grpc());
  EXPECT_EQ(read.value().msp().grpc().port(), 9);
  // Neither layer supplies a host, so it reads as the empty string; the "localhost" of the
  // unedited preset does not come back.
  EXPECT_EQ(read.value().msp().grpc().host(), "");

  auto without_file = load_layers(with_absent, std::nullopt);
  ASSERT_TRUE(without_file.ok());
  // An absent record stays absent through the write into the tree and the read back, rather than
  // turning into an empty one.
  EXPECT_FALSE(without_file.value().msp().has_grpc());
}

}  // namespace
}  // namespace vek::config
