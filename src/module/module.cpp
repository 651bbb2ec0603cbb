// The Python module: five functions without arguments, added one by one in a fixed order.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "config/logger.hpp"
#include "rpc/addrs.hpp"
#include "runtime/runtime.hpp"
#include "module/services.hpp"
#include "util/log.hpp"

namespace {

using vek::runtime::RuntimeOutcome;

// Raised for an internal fault; derived from BaseException so that ordinary handlers
// do not swallow it.
PyObject* g_fault_type = nullptr;
PyInterpreterState* g_owner = nullptr;

// Raises `type` with `text`; bytes that are not UTF-8 are replaced rather than lost.
PyObject* raise(PyObject* type, const std::string& text) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return nullptr;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

PyObject* raise_fault(const std::string& message) {
  return raise(g_fault_type != nullptr ? g_fault_type : PyExc_SystemError, message);
}

// Runs one module function body; a fault that escapes it becomes a Python exception
// instead of ending the interpreter.
template <class Body>
PyObject* guarded(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return raise_fault(e.what());
  } catch (...) {
    return raise_fault("unknown fault");
  }
}

// Standard descriptors that are closed are held on /dev/null, opened so that they still act
// closed (reading 0 or writing 1 and 2 fails as before), so that no descriptor this process
// opens later (gRPC's, a socket) can take their numbers and receive what is meant for them.
void hold_standard_descriptors() {
  const int modes[3] = {O_WRONLY, O_RDONLY, O_RDONLY};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", modes[fd]);
    // Another thread took the number first: that descriptor is its own, leave it alone.
    if (got >= 0 && got != fd) ::close(got);
  }
}

PyObject* run_service(const vek::module::ServiceEntry& entry) {
  return guarded([&]() -> PyObject* {
    hold_standard_descriptors();
    // Watching starts before any start-up work, so Ctrl+C during it stops the service.
    vek::runtime::InterruptWatch watch;
    // An interrupt that came before the watch reached only the interpreter's handler, which
    // has set its exception by now (on the main thread); it is raised once the run is over,
    // as after any Ctrl+C.
    const bool pending = PyErr_CheckSignals() != 0;
    if (pending) {
      watch.interrupt();
    } else if (entry.logger_first) {
      vek::config::init_logger_from_config();
    }
    RuntimeOutcome outcome;
    Py_BEGIN_ALLOW_THREADS
    outcome = vek::runtime::vek_runtime(entry.label, entry.main, vek::rpc::ADDRS, watch);
    Py_END_ALLOW_THREADS
    if (pending) return nullptr;
    if (outcome.fault) return raise_fault(*outcome.fault);
    if (!outcome.status.ok()) return raise(PyExc_RuntimeError, outcome.status.error().text);
    Py_RETURN_NONE;
  });
}

PyObject* msp_runtime(PyObject*, PyObject*) { return run_service(vek::module::kMspService); }
PyObject* config_runtime(PyObject*, PyObject*) { return run_service(vek::module::kConfigService); }
PyObject* observer_runtime(PyObject*, PyObject*) {
  return run_service(vek::module::kObserverService);
}
PyObject* gateway_runtime(PyObject*, PyObject*) {
  return run_service(vek::module::kGatewayService);
}

PyObject* cli(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    hold_standard_descriptors();
    auto status = vek::module::run_cli();
    if (!status.ok()) return raise(PyExc_Exception, "Ошибка запуска CLI: " + status.error().text);
    Py_RETURN_NONE;
  });
}

PyMethodDef g_functions[] = {
    {"msp_runtime", msp_runtime, METH_NOARGS, "msp_runtime()\n--\n\n"},
    {"config_runtime", config_runtime, METH_NOARGS, "config_runtime()\n--\n\n"},
    {"observer_runtime", observer_runtime, METH_NOARGS, "observer_runtime()\n--\n\n"},
    {"gateway_runtime", gateway_runtime, METH_NOARGS, "gateway_runtime()\n--\n\n"},
    {"cli", cli, METH_NOARGS, "cli()\n--\n\n"},
};

// gRPC core and libprotobuf report through the facade, never straight to standard error.
void route_library_logs() {
  // gRPC's own notes (a refused compression, a malformed request, a bind it could not
  // make) are about single requests or are reported by our own code; they stay at debug.
  gpr_set_log_function([](gpr_log_func_args* args) {
    vek::log::Level level = args->severity == GPR_LOG_SEVERITY_ERROR ? vek::log::Level::Debug
                                                                      : vek::log::Level::Trace;
    vek::log::log(level, "grpc", "{}", args->message);
  });
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel level, const char*, int, const std::string& message) {
        vek::log::log(level >= google::protobuf::LOGLEVEL_ERROR ? vek::log::Level::Error
                      : level == google::protobuf::LOGLEVEL_WARNING ? vek::log::Level::Warn
                                                                     : vek::log::Level::Info,
                      "protobuf", "{}", message);
      });
}

// Adds one function: bound to the module, named in __all__ and set as an attribute.
bool add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  PyObject* function = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return false;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  if (name == nullptr) {
    Py_DECREF(function);
    return false;
  }
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      Py_DECREF(name);
      Py_DECREF(function);
      return false;
    }
  }
  bool ok = PyList_Append(all, name) == 0 && PyObject_SetAttr(module, name, function) == 0;
  Py_DECREF(all);
  Py_DECREF(name);
  Py_DECREF(function);
  return ok;
}

// Runs once per import; a second interpreter in the same process is refused, since the
// services and the interrupt handling are process-wide.
int exec_module(PyObject* module) {
  try {
    // Before gRPC opens anything of its own.
    hold_standard_descriptors();
    PyInterpreterState* current = PyInterpreterState_Get();
    if (g_owner != nullptr && g_owner != current) {
      PyErr_SetString(PyExc_ImportError,
                      "vek_api_core does not support loading in sub-interpreters");
      return -1;
    }
    for (auto& def : g_functions) {
      if (!add_function(module, &def)) return -1;
    }
    if (g_fault_type == nullptr) {
      g_fault_type = PyErr_NewException("vek_api_core.PanicException", PyExc_BaseException,
                                        nullptr);
      if (g_fault_type == nullptr) return -1;
    }
    // gRPC itself is initialised once, by the first server or channel, for the process.
    if (g_owner == nullptr) route_library_logs();
    g_owner = current;
    return 0;
  } catch (const std::exception& e) {
    raise_fault(e.what());
    return -1;
  }
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)},
                              {0, nullptr}};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "vek_api_core", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vek_api_core() {
  return PyModuleDef_Init(&g_module);
}
