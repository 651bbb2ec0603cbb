/*
 * Checks the choice of the argument source and the parser, without Python or a terminal. Tables of
 * rows go through argument_vector and parse, and the longer help and error texts are compared
 * whole. That works because parse hands its text back and neither prints nor exits. Passing {} for
 * the terminals means plain output; the last test switches each stream on by itself.
 */
#include "cli/arguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vek::cli {
namespace {

using Args = std::vector<std::string>;

// The expected list starts with "vek-api" in every row, whatever the first entry of the chosen
// source was, because that entry is dropped.
TEST(CliArgumentVector, KeepsWhatFollowsPythonsProgramOrTheHostsName) {
  // In the first row this is also the process's command line. Choosing the process there by
  // mistake would leave "launcher.py" after the program's name, so the row tells the two sources
  // apart.
  const Args interpreter{"/usr/bin/python3", "launcher.py", "config", "list"};
  const Args host{"./vek-api", "config", "info", "msp.port"};
  struct Case {
    // Optional, because an absent argv and one that holds a single empty string are different
    // inputs. The first always leads to the process, the second only when orig_argv is empty.
    std::optional<Args> argv;
    Args orig_argv;
    Args process;
    Args expected;
  } cases[] = {
      // Python's own arguments: what follows the script, "-c", the module or "-".
      {{{"launcher.py", "config", "list"}}, interpreter, interpreter, {"vek-api", "config", "list"}},
      {{{"-c", "config", "list"}}, {"python3", "-c", "code", "config", "list"}, {},
       {"vek-api", "config", "list"}},
      {{{"/m/pkg/cli.py", "--version"}}, {"python3", "-m", "pkg.cli", "--version"}, {},
       {"vek-api", "--version"}},
      {{{"-", "config"}}, {"python3", "-", "config"}, {}, {"vek-api", "config"}},
      // Interpreter options never reach sys.argv; the program's options do.
      {{{"s.py", "-u", "x"}}, {"python3", "-u", "-X", "dev", "s.py", "-u", "x"}, {},
       {"vek-api", "-u", "x"}},
      // Arguments naming existing entries are the program's own all the same.
      {{{"s.py", "/", "config"}}, {"python3", "s.py", "/", "config"}, {}, {"vek-api", "/", "config"}},
      // Python read from standard input or interactively: nothing follows its program.
      {{{""}}, {"python3"}, {"python3"}, {"vek-api"}},
      {{{""}}, {"python3", "-u", "-i"}, {"python3", "-u", "-i"}, {"vek-api"}},
      // sys.argv as the program left it, even when the process says otherwise.
      {{{"host", "config", "list"}}, {}, host, {"vek-api", "config", "list"}},
      // Never set (a host that embeds Python): the process's arguments after its name.
      {{{""}}, {}, host, {"vek-api", "config", "info", "msp.port"}},
      {std::nullopt, {}, host, {"vek-api", "config", "info", "msp.port"}},
      {{{""}}, {}, {"./vek-api"}, {"vek-api"}},
      {{{""}}, {}, {}, {"vek-api"}},
      // Text that is not UTF-8 reaches the parser, which refuses it.
      {{{"s.py", "\xff", "config"}}, {}, {}, {"vek-api", "\xff", "config"}},
      {{{""}}, {}, {"host", "\xff"}, {"vek-api", "\xff"}},
  };
  // The row with "-u" and "-i" shows why orig_argv matters: argv is [""] there, but orig_argv is
  // not empty, so the process is not consulted and its two options stay out of the result.
  for (const auto& c : cases) {
    EXPECT_EQ(argument_vector({.python_argv = c.argv, .python_orig_argv = c.orig_argv,
                               .process = c.process}),
              c.expected);
  }
}

TEST(CliArgumentVector, ProcessArguments) {
  auto args = process_arguments();
  // The test reads its own command line, which depends on how it is run, so only what holds for
  // any run is checked. It has to stop here on an empty list, since args[0] would then be
  // undefined.
  ASSERT_FALSE(args.empty());
  // A NUL inside an argument would mean that the split kept a terminator or joined two arguments.
  EXPECT_EQ(args[0].find('\0'), std::string::npos);
}

// A command line and the exit it must lead to. The first line of the text is enough to tell a help
// page by its description and an error by its message.
struct Outcome {
  Args args;
  int status;        // -1: a command
  bool to_stdout;
  const char* first_line;
};

// Each row must end in a text to print, not in a command. Where two outcomes compete, the rows fix
// which one wins: `bogus --help` is an error because the walk stops at "bogus", while `config
// --help bogus` is help because it stops at the flag.
TEST(CliParser, OutcomeTable) {
  const Outcome cases[] = {
      {{"vek-api"}, 2, false, "Утилита командной строки VEK API"},
      {{"vek-api", "config"}, 2, false, "Команда для чтения и получения информации конфигурации"},
      {{"vek-api", "--help"}, 0, true, "Утилита командной строки VEK API"},
      {{"vek-api", "-h"}, 0, true, "Утилита командной строки VEK API"},
      {{"vek-api", "help"}, 0, true, "Утилита командной строки VEK API"},
      {{"vek-api", "help", "config"}, 0, true,
       "Команда для чтения и получения информации конфигурации"},
      {{"vek-api", "config", "help", "info"}, 0, true, "Подробная информация о конкретном поле"},
      {{"vek-api", "help", "config", "list"}, 0, true,
       "Вывод дерева доступных полей конфигурации"},
      {{"vek-api", "help", "help"}, 0, true,
       "Print this message or the help of the given subcommand(s)"},
      {{"vek-api", "config", "--help", "bogus"}, 0, true,
       "Команда для чтения и получения информации конфигурации"},
      {{"vek-api", "config", "info", "-h"}, 0, true, "Подробная информация о конкретном поле"},
      {{"vek-api", "config", "info", "x", "--help"}, 0, true,
       "Подробная информация о конкретном поле"},
      {{"vek-api", "--version"}, 0, true, "vek-api 1.2.0-pre.2"},
      {{"vek-api", "-V"}, 0, true, "vek-api 1.2.0-pre.2"},
      {{"vek-api", "bogus"}, 2, false, "error: unrecognized subcommand 'bogus'"},
      {{"vek-api", "bogus", "--help"}, 2, false, "error: unrecognized subcommand 'bogus'"},
      {{"vek-api", "help", "bogus"}, 2, false, "error: unrecognized subcommand 'bogus'"},
      {{"vek-api", "list"}, 2, false, "error: unrecognized subcommand 'list'"},
      {{"vek-api", "config", "--version"}, 2, false,
       "error: unexpected argument '--version' found"},
      {{"vek-api", "config", "list", "-V"}, 2, false, "error: unexpected argument '-V' found"},
      {{"vek-api", "--help=x"}, 2, false,
       "error: unexpected value 'x' for '--help' found; no more were expected"},
      {{"vek-api", "config", "info"}, 2, false,
       "error: the following required arguments were not provided:"},
      {{"vek-api", "config", "info", "a", "b"}, 2, false, "error: unexpected argument 'b' found"},
      {{"vek-api", "config", "info", "-x"}, 2, false, "error: unexpected argument '-x' found"},
      {{"vek-api", "config", "list", "extra"}, 2, false,
       "error: unexpected argument 'extra' found"},
      {{"vek-api", "--"}, 2, false,
       "error: 'vek-api' requires a subcommand but one was not provided"},
      {{"vek-api", "config", "--", "list"}, 2, false, "error: unexpected argument 'list' found"},
      {{"vek-api", "config", "info", "\xff"}, 2, false,
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"vek-api", "\xc3\x28"}, 2, false,
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"vek-api", "config", "info", "\xed\xa0\x80"}, 2, false,  // a surrogate
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"vek-api", "--version", "\xff"}, 2, false,  // refused before any flag acts
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"vek-api", "help", "config", "\xff"}, 2, false,
       "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Added to each failure message, since all rows share the same checks and the line number
    // alone would not tell them apart.
    for (const auto& a : c.args) joined += a + " ";
    auto outcome = parse(c.args, {});
    const auto* exit = std::get_if<ParseExit>(&outcome);
    // The pointer is read below, so a row that gives a command must stop the test here and not
    // merely be recorded.
    ASSERT_NE(exit, nullptr) << joined;
    EXPECT_EQ(exit->status, c.status) << joined;
    EXPECT_EQ(exit->to_stdout, c.to_stdout) << joined;
    // For a text without a newline, find gives npos and substr returns the whole text, so the
    // comparison still holds.
    EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), c.first_line) << joined;
    // Looks through the whole text, so an escape sequence in a later line, such as the usage line,
    // is caught too.
    EXPECT_EQ(exit->text.find('\x1b'), std::string::npos) << joined;
  }
}

// Fields that could be mistaken for something else: an empty one, "help", which `info` takes as a
// value because it has no subcommands, a lone "-", and "-x" once "--" has gone before it.
TEST(CliParser, Commands) {
  struct Case {
    Args args;
    ConfigAction action;
    // Empty both for `list`, which takes no field, and for `info` given an empty one, so only the
    // action tells those two rows apart.
    const char* field;
  } cases[] = {
      {{"vek-api", "config", "list"}, ConfigAction::List, ""},
      {{"vek-api", "config", "info", "msp.port"}, ConfigAction::Info, "msp.port"},
      {{"vek-api", "config", "info", ""}, ConfigAction::Info, ""},
      {{"vek-api", "config", "info", "help"}, ConfigAction::Info, "help"},
      {{"vek-api", "config", "info", "--", "-x"}, ConfigAction::Info, "-x"},
      {{"vek-api", "config", "info", "-"}, ConfigAction::Info, "-"},
      {{"vek-api", "config", "info", "поле"}, ConfigAction::Info, "поле"},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.args, {});
    const auto* command = std::get_if<ConfigCommand>(&outcome);
    // The last argument differs from row to row, so it is enough to name the one that failed.
    ASSERT_NE(command, nullptr) << c.args.back();
    EXPECT_EQ(command->action, c.action);
    EXPECT_EQ(command->field, c.field);
  }
}

TEST(CliParser, HelpTexts) {
  // std::get throws if the parser returns a command, so a wrong kind of outcome fails the test
  // without a separate check.
  auto text = [](Args args) { return std::get<ParseExit>(parse(args, {})).text; };
  // Fixes the spacing as well as the words. "config" is the longest name, so "help" gets 6 - 4 + 2
  // = 4 spaces. Of the three newlines after "Print version", one ends the row, one is added by
  // help() and one begins the closing note.
  EXPECT_EQ(text({"vek-api", "--help"}),
            "Утилита командной строки VEK API\n\n"
            "Usage: vek-api <COMMAND>\n\n"
            "Commands:\n"
            "  config  Команда для чтения и получения информации конфигурации\n"
            "  help    Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n\n\n"
            "Начиная с версии 1.3.0 данный паттерн использования является основным. Команда "
            "`vek-api-core` временно сохранена для обратной совместимости и будет окончательно "
            "удалена в версии 1.4.0.\n");
  // The <FIELD> row has no description, so not even padding follows it. The options hold only the
  // help flag, as `info` has no version of its own.
  EXPECT_EQ(text({"vek-api", "config", "info", "--help"}),
            "Подробная информация о конкретном поле\n\n"
            "Usage: vek-api config info <FIELD>\n\n"
            "Arguments:\n"
            "  <FIELD>\n\n"
            "Options:\n"
            "  -h, --help  Print help\n");
  // The usage line is that of the command the parser had reached, here `config info`, and not that
  // of the top level.
  EXPECT_EQ(text({"vek-api", "config", "info"}),
            "error: the following required arguments were not provided:\n"
            "  <FIELD>\n\n"
            "Usage: vek-api config info <FIELD>\n\n"
            "For more information, try '--help'.\n");
  // The tip is there because the field is still missing when "-x" is met. In `config info a -x`
  // the field is already taken, and the same error would come without it.
  EXPECT_EQ(text({"vek-api", "config", "info", "-x"}),
            "error: unexpected argument '-x' found\n\n"
            "  tip: to pass '-x' as a value, use '-- -x'\n\n"
            "Usage: vek-api config info <FIELD>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(text({"vek-api", "--version"}), "vek-api 1.2.0-pre.2\n");
  // The version belongs to the top level only.
  EXPECT_EQ(text({"vek-api", "config", "--help"}).find("--version"), std::string::npos);
}

TEST(CliParser, StylesOnlyForTheStreamThatIsATerminal) {
  // Returns the exit by value: std::get on the temporary outcome gives a reference into it, which
  // would not outlive the call.
  auto exit = [](Args args, Terminals t) { return std::get<ParseExit>(parse(args, t)); };
  auto help = exit({"vek-api", "--help"}, {.stdout_styled = true, .stderr_styled = false});
  // Each piece carries its own style and reset, so the spaces between the pieces stay unstyled.
  EXPECT_NE(help.text.find("\x1b[1m\x1b[92mUsage:\x1b[0m \x1b[1m\x1b[96mvek-api\x1b[0m "
                           "\x1b[36m<COMMAND>\x1b[0m"),
            std::string::npos);
  EXPECT_NE(help.text.find("\x1b[1m\x1b[92mCommands:\x1b[0m"), std::string::npos);
  // The padding lies outside the styled name. "config" is the longest name in its section, so it
  // gets 6 - 6 + 2 = 2 spaces, the same as in plain output.
  EXPECT_NE(help.text.find("  \x1b[1m\x1b[96mconfig\x1b[0m  Команда"), std::string::npos);
  // This help goes to standard output, so a terminal on standard error must not bring escape
  // sequences into it, as when the help is sent to a file.
  EXPECT_EQ(exit({"vek-api", "--help"}, {.stdout_styled = false, .stderr_styled = true})
                .text.find('\x1b'),
            std::string::npos);

  // Only the offending word is styled as invalid; the quotes around it and the rest of the message
  // stay plain.
  auto error = exit({"vek-api", "bogus"}, {.stdout_styled = false, .stderr_styled = true});
  EXPECT_TRUE(error.text.starts_with(
      "\x1b[1m\x1b[91merror:\x1b[0m unrecognized subcommand '\x1b[1m\x1b[33mbogus\x1b[0m'\n"))
      << error.text;
  // The reverse case: an error follows the setting for standard error even when standard output is
  // a terminal.
  EXPECT_EQ(exit({"vek-api", "bogus"}, {.stdout_styled = true, .stderr_styled = false})
                .text.find('\x1b'),
            std::string::npos);
  auto missing = exit({"vek-api", "config", "info"}, {.stderr_styled = true});
  // <FIELD> stands twice in this text, and the message and the usage line paint it in different
  // styles. Only the one in the usage line, painted as a placeholder, matches this sequence.
  EXPECT_NE(missing.text.find("\x1b[36m<FIELD>\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace vek::cli
