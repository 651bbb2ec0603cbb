/*
 * Turns the possible sources of arguments into one list and parses that list into either a config
 * command or a text to print, with its stream and exit status. argument_vector picks the source
 * and puts the program's name first; parse then walks a static tree of commands, growing a path
 * from kTop, and the help and error texts are built from the end of that path. Nothing here prints
 * or exits, which is left to the caller. Styling is chosen per stream, so a text must be built
 * with the painter of the stream it will go to.
 */
#include "cli/arguments.hpp"

#include <fstream>
#include <iterator>

#include "util/utf8.hpp"

namespace vek::cli {

std::vector<std::string> argument_vector(const ArgumentSources& sources) {
  // An argv of [""] alone is ambiguous: an interactive interpreter has it too, but then
  // sys.orig_argv names the interpreter. Only together with an empty orig_argv does it count as
  // never set. An argv that is an empty list still counts as set and gives just the program's
  // name.
  const bool python_set =
      sources.python_argv &&
      !(*sources.python_argv == std::vector<std::string>{""} && sources.python_orig_argv.empty());
  const std::vector<std::string>& args = python_set ? *sources.python_argv : sources.process;
  std::vector<std::string> out{std::string(kProgram)};
  // The first entry names the script or the host, so kProgram replaces it: {"./vek-api", "config"}
  // becomes {"vek-api", "config"}. The check is needed because begin() + 1 on an empty vector is
  // undefined.
  if (!args.empty()) out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // An unreadable file yields no bytes, so the loop below finds no NUL and the result is empty,
  // with no error reported.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every argument, an empty one included, ends with a NUL byte.
  std::vector<std::string> args;
  std::size_t start = 0;
  // Two NULs in a row give an empty argument: the bytes of "a", NUL, NUL, "b", NUL become "a", ""
  // and "b".
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    args.emplace_back(bytes, start, end - start);
  }
  return args;
}

namespace {

// ---- command tree -------------------------------------------------------------------------

struct Command {
  // The views do not own their text, so a Command has to be built from literals or other static
  // strings.
  std::string_view name{};
  std::string_view about{};
  std::vector<const Command*> subcommands{};  // the help subcommand joins any non-empty list
  std::string_view value_name{};              // the one positional argument, if any
  bool version = false;
  std::string_view after_help{};
  bool is_help = false;
};

// The tree is linked by address, so a command must be defined before the one that lists it. parse
// recognises `list` by comparing with &kList, so a copy of this object would not do.
const Command kList{.name = "list", .about = "Вывод дерева доступных полей конфигурации"};
const Command kInfo{.name = "info",
                    .about = "Подробная информация о конкретном поле",
                    .value_name = "FIELD"};
const Command kConfig{.name = "config",
                      .about = "Команда для чтения и получения информации конфигурации",
                      .subcommands = {&kList, &kInfo}};
const Command kTop{
    .name = kProgram,
    .about = "Утилита командной строки VEK API",
    .subcommands = {&kConfig},
    .version = true,
    .after_help =
        "\nНачиная с версии 1.3.0 данный паттерн использования является основным. Команда "
        "`vek-api-core` временно сохранена для обратной совместимости и будет окончательно "
        "удалена в версии 1.4.0.\n"};
// Stands in no subcommand list: find_subcommand offers it wherever there are subcommands, and
// help() adds its row after theirs.
const Command kHelp{.name = "help",
                    .about = "Print this message or the help of the given subcommand(s)",
                    .is_help = true};

using Path = std::vector<const Command*>;

// Names must match in full. A command without subcommands, kHelp among them, has no help
// subcommand either, so `help help help` fails on its third word.
const Command* find_subcommand(const Command& command, std::string_view name) {
  for (const Command* sub : command.subcommands) {
    if (sub->name == name) return sub;
  }
  if (!command.subcommands.empty() && name == kHelp.name) return &kHelp;
  return nullptr;
}

// ---- styles -------------------------------------------------------------------------------

enum class Role { Header, Error, Usage, Literal, Placeholder, Valid, Invalid };

class Painter {
 public:
  explicit Painter(bool on) : on_(on) {}

  // Each painted piece ends with a reset, so pieces can be joined without one style running into
  // the next. Switched off, it returns the text as it is, which lets the same code build plain and
  // styled output.
  std::string operator()(Role role, std::string_view text) const {
    if (!on_) return std::string(text);
    return std::string(sequence(role)) + std::string(text) + "\x1b[0m";
  }

 private:
  static std::string_view sequence(Role role) {
    switch (role) {
      case Role::Header: return "\x1b[1m\x1b[92m";
      case Role::Error: return "\x1b[1m\x1b[91m";
      case Role::Usage: return "\x1b[1m\x1b[92m";
      case Role::Literal: return "\x1b[1m\x1b[96m";
      case Role::Placeholder: return "\x1b[36m";
      case Role::Valid: return "\x1b[1m\x1b[96m";
      case Role::Invalid: return "\x1b[1m\x1b[33m";
    }
    return "";
  }

  bool on_;
};

// ---- help and error texts -----------------------------------------------------------------

std::string usage(const Path& path, const Painter& paint) {
  // The path must hold at least the top command. What follows the names depends on the last
  // command alone: the path to info gives `vek-api config info <FIELD>`.
  std::string out = paint(Role::Literal, path.front()->name);
  for (auto it = path.begin() + 1; it != path.end(); ++it) {
    out += ' ';
    out += paint(Role::Literal, (*it)->name);
  }
  const Command& last = *path.back();
  if (last.is_help) out += " " + paint(Role::Placeholder, "[COMMAND]...");
  if (!last.subcommands.empty()) out += " " + paint(Role::Placeholder, "<COMMAND>");
  if (!last.value_name.empty()) {
    out += " " + paint(Role::Placeholder, "<" + std::string(last.value_name) + ">");
  }
  return out;
}

struct Row {
  // Owned, because some names are put together on the spot, such as "<FIELD>"; `about` only points
  // at text that must outlive the row.
  std::string name;
  Role role;
  std::string_view about;
};

void put_section(std::string& out, std::string_view heading, const std::vector<Row>& rows,
                 const Painter& paint) {
  // Counted in bytes, which lines the columns up as long as the names are ASCII. The descriptions
  // come last in their rows and may be in any script.
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.name.size());
  out += '\n';
  out += paint(Role::Header, heading);
  out += '\n';
  for (const auto& row : rows) {
    out += "  ";
    out += paint(row.role, row.name);
    if (!row.about.empty()) {
      // Width and padding both go by the unpainted name, so styling does not move the columns.
      // With "-V, --version" at 13 bytes, "-h, --help" at 10 gets 13 - 10 + 2 = 5 spaces. A row
      // without a description gets no trailing spaces.
      out.append(width - row.name.size() + 2, ' ');
      out += row.about;
    }
    out += '\n';
  }
}

std::string help(const Path& path, const Painter& paint) {
  const Command& command = *path.back();
  std::string out(command.about);
  out += "\n\n";
  out += paint(Role::Usage, "Usage:") + " " + usage(path, paint) + "\n";
  if (!command.subcommands.empty()) {
    std::vector<Row> rows;
    for (const Command* sub : command.subcommands) {
      rows.push_back({std::string(sub->name), Role::Literal, sub->about});
    }
    rows.push_back({std::string(kHelp.name), Role::Literal, kHelp.about});
    put_section(out, "Commands:", rows, paint);
  }
  if (!command.value_name.empty()) {
    put_section(out, "Arguments:",
                {{"<" + std::string(command.value_name) + ">", Role::Placeholder, {}}}, paint);
  }
  // The page of `help` lists no options, because help_subcommand takes every word after it for a
  // command name, "--help" included.
  if (command.is_help) {
    put_section(out, "Arguments:",
                {{"[COMMAND]...", Role::Placeholder, "Print help for the subcommand(s)"}}, paint);
  } else {
    std::vector<Row> options{{"-h, --help", Role::Literal, "Print help"}};
    if (command.version) options.push_back({"-V, --version", Role::Literal, "Print version"});
    put_section(out, "Options:", options, paint);
  }
  if (!command.after_help.empty()) {
    // The top command's after_help begins with a newline of its own, so two blank lines stand
    // before it.
    out += '\n';
    out += command.after_help;
  }
  return out;
}

// The message may already hold painted pieces. They and this painter must both be meant for
// standard error, where the text goes.
ParseExit usage_error(const Path& path, const std::string& message, const Painter& paint) {
  std::string out = paint(Role::Error, "error:") + " " + message + "\n\n";
  out += paint(Role::Usage, "Usage:") + " " + usage(path, paint) + "\n\n";
  out += "For more information, try '" + paint(Role::Literal, "--help") + "'.\n";
  return ParseExit{2, false, std::move(out)};
}

std::string quoted(Role role, std::string_view text, const Painter& paint) {
  return "'" + paint(role, text) + "'";
}

ParseExit unexpected_argument(const Path& path, std::string_view argument, bool value_expected,
                              const Painter& paint) {
  std::string message = "unexpected argument " + quoted(Role::Invalid, argument, paint) + " found";
  // The tip is given only where a value could still be taken: `config info -x` gets it, `config
  // list -V` does not.
  if (value_expected && argument.size() > 1 && argument[0] == '-') {
    message += "\n\n  tip: to pass " + quoted(Role::Valid, argument, paint) +
               " as a value, use " +
               quoted(Role::Valid, "-- " + std::string(argument), paint);
  }
  return usage_error(path, message, paint);
}

ParseExit unrecognized_subcommand(const Path& path, std::string_view name, const Painter& paint) {
  return usage_error(path, "unrecognized subcommand " + quoted(Role::Invalid, name, paint),
                     paint);
}

ParseExit invalid_utf8(const Path& path, const Painter& paint) {
  return usage_error(path, "invalid UTF-8 was detected in one or more arguments", paint);
}

ParseExit version_exit() {
  return ParseExit{0, true, std::string(kProgram) + " " + std::string(kVersion) + "\n"};
}

// `help [COMMAND]...` run from the command at the end of `path`.
ParseExit help_subcommand(Path path, const std::vector<std::string>& args, std::size_t next,
                          const Painter& out_paint, const Painter& err_paint) {
  path.push_back(&kHelp);
  // Starts at the command that help was called on, and the page shown is that of its last entry:
  // `config help info` goes from config to info, while a plain `config help` stays at config.
  Path target(path.begin(), path.end() - 1);
  for (; next < args.size(); ++next) {
    const Command* sub = find_subcommand(*target.back(), args[next]);
    // The usage line in the error is that of the deepest command reached, so `help config bogus`
    // shows the one of `vek-api config`.
    if (sub == nullptr) return unrecognized_subcommand(target, args[next], err_paint);
    target.push_back(sub);
  }
  return ParseExit{0, true, help(target, out_paint)};
}

}  // namespace

// Walks the arguments once, from args[1] on. The first one that asks for help or the version, or
// that does not fit, ends the walk, so `config --help bogus` gives help and never looks at
// "bogus".
ParseOutcome parse(const std::vector<std::string>& args, Terminals terminals) {
  const Painter out_paint(terminals.stdout_styled);
  const Painter err_paint(terminals.stderr_styled);
  Path path{&kTop};
  // Given nothing at all, the top level shows its help as a usage error.
  if (args.size() <= 1) return ParseExit{2, false, help(path, err_paint)};
  // Arguments that are not text are refused before any of them is acted on, so that a help
  // or version flag in front of one does not hide it.
  for (const std::string& arg : args) {
    if (!util::valid_utf8(arg)) return invalid_utf8(path, err_paint);
  }

  // An optional and not an empty string, since `config info ""` gives a field that is empty yet
  // present.
  std::optional<std::string> field;
  bool escaped = false;       // after "--" every argument is a value
  std::size_t taken = 0;      // arguments taken by the command at the end of `path`
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const Command& command = *path.back();
    bool value_expected = !command.value_name.empty() && !field;
    // Counted before "--" is handled: `vek-api --` ends with 1 and gets the error about a missing
    // subcommand, while a bare `config` ends with 0 and gets its help.
    ++taken;
    // Only the first "--" is dropped. In `config info -- --` the second one becomes the field.
    if (!escaped && arg == "--") {
      escaped = true;
      continue;
    }
    // A lone "-" is no flag and goes on as an ordinary word, so `config info -` takes it as the
    // field.
    if (!escaped && arg.size() > 1 && arg[0] == '-') {
      if (arg[1] == '-') {
        std::string_view body = std::string_view(arg).substr(2);
        auto eq = body.find('=');
        // Without "=" the position is npos and the name is the whole body. The name is judged
        // first: `--bogus=x` is an unexpected argument, `--help=x` an unexpected value, and even
        // `--help=` is refused.
        std::string_view name = body.substr(0, eq);
        bool help_flag = name == "help";
        if (!help_flag && !(name == "version" && command.version)) {
          return unexpected_argument(path, arg, value_expected, err_paint);
        }
        if (eq != std::string_view::npos) {
          return usage_error(path,
                             "unexpected value " + quoted(Role::Invalid, body.substr(eq + 1), err_paint) +
                                 " for " + quoted(Role::Literal, "--" + std::string(name), err_paint) +
                                 " found; no more were expected",
                             err_paint);
        }
        if (help_flag) return ParseExit{0, true, help(path, out_paint)};
        return version_exit();
      }
      // A cluster of short flags: the first one decides, since every outcome ends parsing.
      std::string_view flag = std::string_view(arg).substr(1);
      // Cuts off one character and not one byte, so that the error quotes it whole; the check at
      // the top has already refused invalid UTF-8. `-xh` is reported as '-x'.
      flag = flag.substr(0, util::decode_utf8(flag).length);
      if (flag == "h") return ParseExit{0, true, help(path, out_paint)};
      if (flag == "V" && command.version) return version_exit();
      return unexpected_argument(path, "-" + std::string(flag), value_expected, err_paint);
    }
    if (!command.subcommands.empty()) {
      // After "--" a word can no longer name a subcommand, so `config -- list` is refused and not
      // run.
      if (escaped) return unexpected_argument(path, arg, false, err_paint);
      const Command* sub = find_subcommand(command, arg);
      if (sub == nullptr) return unrecognized_subcommand(path, arg, err_paint);
      if (sub->is_help) return help_subcommand(path, args, i + 1, out_paint, err_paint);
      path.push_back(sub);
      taken = 0;
      continue;
    }
    if (value_expected) {
      // With the field set, value_expected is false from the next argument on, so a second value
      // ends in the error below, as does a value given to `list`.
      field = arg;
      continue;
    }
    return unexpected_argument(path, arg, false, err_paint);
  }

  const Command& command = *path.back();
  if (!command.subcommands.empty()) {
    if (taken == 0) return ParseExit{2, false, help(path, err_paint)};
    std::string names;
    for (const Command* sub : command.subcommands) {
      names += err_paint(Role::Valid, sub->name) + ", ";
    }
    names += err_paint(Role::Valid, kHelp.name);
    std::string full_name(kProgram);
    for (auto it = path.begin() + 1; it != path.end(); ++it) full_name += " " + std::string((*it)->name);
    return usage_error(path,
                       quoted(Role::Invalid, full_name, err_paint) +
                           " requires a subcommand but one was not provided\n  [subcommands: " +
                           names + "]",
                       err_paint);
  }
  if (!command.value_name.empty() && !field) {
    return usage_error(path,
                       "the following required arguments were not provided:\n  " +
                           err_paint(Role::Valid, "<" + std::string(command.value_name) + ">"),
                       err_paint);
  }
  // A new leaf command needs a branch of its own here: whatever is not kList is taken for `info`,
  // and reading *field is valid only because the check above refuses `info` without one.
  if (&command == &kList) return ConfigCommand{ConfigAction::List, {}};
  return ConfigCommand{ConfigAction::Info, std::move(*field)};
}

}  // namespace vek::cli
