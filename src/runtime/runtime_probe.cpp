// A test-only Python module that runs stand-in services through the runtime wrapper, so
// the wrapper's Python-facing behaviour can be checked without any real service.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace {

PyObject* run(PyObject*, PyObject* args) {
  const char* mode = nullptr;
  if (!PyArg_ParseTuple(args, "s", &mode)) return nullptr;
  std::string m = mode;
  vek::log::install("info");
  vek::runtime::RuntimeOutcome outcome;
  Py_BEGIN_ALLOW_THREADS
  outcome = vek::runtime::vek_runtime(
      "Observer",
      [m](vek::rpc::Addrs, std::stop_token stop) -> vek::util::Status {
        if (m == "ok") return {};
        if (m == "error") return vek::util::make_error("transport error");
        // Told on standard output, so that a test interrupts a running service.
        std::fputs("waiting\n", stdout);
        std::fflush(stdout);
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return vek::util::make_error("stopped service must not be reported");
      },
      vek::rpc::ADDRS);
  Py_END_ALLOW_THREADS
  if (!outcome.status.ok()) {
    PyErr_SetString(PyExc_RuntimeError, outcome.status.error().text.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {{"run", run, METH_VARARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "vek_runtime_probe", nullptr, -1, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vek_runtime_probe() {
  return PyModule_Create(&g_module);
}
