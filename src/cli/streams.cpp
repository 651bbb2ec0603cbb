/*
 * Pushes buffered output out in a process shared with Python, writes text straight to a
 * descriptor, and ends the process. The flush goes through the interpreter's streams first, then
 * C++'s, then C's, and returns the first failure that Python or C reports for standard output.
 */
#include "cli/streams.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace vek::cli {
namespace {

constexpr std::string_view kWriteFailed = "не удалось записать в стандартный вывод: ";

// The text of the pending Python exception, which is cleared.
std::string take_python_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  std::string text = "flush failed";
  if (value != nullptr) {
    if (PyObject* str = PyObject_Str(value)) {
      // The UTF-8 buffer belongs to str, so it is copied before str is released.
      if (const char* utf8 = PyUnicode_AsUTF8(str)) text = utf8;
      Py_DECREF(str);
    }
  }
  // Clears what a failed PyObject_Str or PyUnicode_AsUTF8 may have raised; the fetch above already
  // took the first exception.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

// Flushes sys.<name>; returns the failure text, or an empty text on success.
std::string flush_python(const char* name) {
  // The Python calls below need a live interpreter and the GIL; without them the flush is skipped
  // and counts as success.
  if (!Py_IsInitialized() || !PyGILState_Check()) return {};
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (stream == nullptr || stream == Py_None) return {};
  PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
  if (result == nullptr) return take_python_error();
  Py_DECREF(result);
  return {};
}

}  // namespace

util::Status flush_standard_streams() {
  std::string failure = flush_python("stdout");
  // The text is dropped, but the call still clears the exception a failed flush leaves pending.
  flush_python("stderr");
  std::cout.flush();
  std::cerr.flush();
  if (std::fflush(stdout) != 0 && failure.empty()) failure = std::strerror(errno);
  std::fflush(stderr);
  if (!failure.empty()) return util::make_error(std::string(kWriteFailed) + failure);
  return {};
}

util::Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::make_error(std::string(kWriteFailed) + std::strerror(errno));
    }
    // After a short write, say 4 of 10 bytes, the next round sends the remaining 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool styled(int fd) { return ::isatty(fd) == 1; }

void exit_process(int status) {
  (void)flush_standard_streams();
  // _Exit need not flush stdio buffers, so the flush has to come first.
  std::_Exit(status);
}

}  // namespace vek::cli
