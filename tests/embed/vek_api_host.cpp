// A host program that embeds Python and runs the module's command line, as an installed
// `vek-api` would: Python's arguments are left unset unless VEK_HOST_ARGV names them (words
// separated by blanks), so the command line reads the process's own.
#include <Python.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

int main() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  if (const char* words = std::getenv("VEK_HOST_ARGV")) {
    std::vector<std::string> argv;
    std::istringstream in(words);
    for (std::string word; in >> word;) argv.push_back(word);
    std::vector<char*> pointers;
    for (auto& word : argv) pointers.push_back(word.data());
    config.parse_argv = 0;
    if (PyStatus s = PyConfig_SetBytesArgv(&config, static_cast<Py_ssize_t>(pointers.size()),
                                           pointers.data());
        PyStatus_Exception(s)) {
      Py_ExitStatusException(s);
    }
  }
  if (PyStatus s = Py_InitializeFromConfig(&config); PyStatus_Exception(s)) {
    Py_ExitStatusException(s);
  }
  PyConfig_Clear(&config);

  int status = 0;
  PyObject* result = nullptr;
  if (PyObject* module = PyImport_ImportModule("vek_api_core")) {
    result = PyObject_CallMethod(module, "cli", nullptr);
    Py_DECREF(module);
  }
  if (result == nullptr) {
    PyErr_Print();
    status = 1;
  }
  Py_XDECREF(result);
  if (Py_FinalizeEx() < 0) status = 120;
  return status;
}
