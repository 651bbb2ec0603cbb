#include "cli/cli.hpp"

#include <Python.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "cli/streams.hpp"

namespace vek::cli {

namespace {

using Args = std::vector<std::string>;

// A list of sys as byte strings, as the process received them (the file-system encoding with
// its escapes undone); absent when it is missing or not a list. Needs the GIL.
std::optional<Args> sys_list(const char* name) {
  PyObject* list = PySys_GetObject(name);  // borrowed
  if (list == nullptr || !PyList_Check(list)) return std::nullopt;
  Args out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);  // borrowed
    PyObject* bytes = nullptr;
    if (PyUnicode_Check(item)) {
      bytes = PyUnicode_EncodeFSDefault(item);
    } else if (PyBytes_Check(item)) {
      bytes = Py_NewRef(item);
    }
    if (bytes == nullptr) {
      PyErr_Clear();
      out.emplace_back();
      continue;
    }
    out.emplace_back(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
  }
  return out;
}

}  // namespace

util::Status run() {
  // What the host printed so far comes first; our own output goes straight to the descriptors.
  if (auto flushed = flush_standard_streams(); !flushed) return flushed;

  ArgumentSources sources{.python_argv = sys_list("argv"),
                          .python_orig_argv = sys_list("orig_argv").value_or(Args{}),
                          .process = process_arguments()};
  auto outcome = parse(argument_vector(sources),
                       Terminals{styled(STDOUT_FILENO), styled(STDERR_FILENO)});
  if (const auto* exit = std::get_if<ParseExit>(&outcome)) {
    auto written = write_all(exit->to_stdout ? STDOUT_FILENO : STDERR_FILENO, exit->text);
    // Help that never reached standard output is an error, not a success.
    if (!written && exit->to_stdout) return written;
    exit_process(exit->status);
  }

  std::string out;
  if (auto executed = commands::config::execute(std::get<ConfigCommand>(outcome), out); !executed) {
    return executed;
  }
  return write_all(STDOUT_FILENO, out);
}

}  // namespace vek::cli
