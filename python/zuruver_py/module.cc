// The extension module: multi-phase initialisation that adds the classes, the exception classes
// and __version__. Importing touches no file and opens no database.
#include <Python.h>

#include <string>

#include "core/hardware.h"
#include "core/log.h"
#include "pakri/log.h"
#include "zuruver_py/client.h"
#include "zuruver_py/errors.h"
#include "zuruver_py/types.h"
#include "zuruver_py/vector.h"

namespace zuruver::py {
namespace {

int add_borrowed(PyObject* module, const char* name, PyObject* obj) {
  if (obj == nullptr) return -1;
  Py_INCREF(obj);
  if (PyModule_AddObject(module, name, obj) != 0) {
    Py_DECREF(obj);
    return -1;
  }
  return 0;
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module");
    return -1;
  }
  // A library installs no log output of its own: errors reach the caller as exceptions, and
  // the C++ tests and tools keep their own stderr output.
  log::set_level(log::Level::off);
  pakri::set_log_level(spdlog::level::off);
  if (add_borrowed(module, "Client", client_type()) != 0) return -1;
  if (add_borrowed(module, "Vector", vector_type()) != 0) return -1;
  if (add_borrowed(module, "VectorIter", vector_iter_type()) != 0) return -1;
  if (add_borrowed(module, "SearchHit", search_hit_type()) != 0) return -1;
  if (add_borrowed(module, "Record", record_type()) != 0) return -1;
  if (add_borrowed(module, "ListResult", list_result_type()) != 0) return -1;
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  PyObject* connect = PyCFunction_NewEx(&kConnectDef, nullptr, name);
  Py_DECREF(name);
  if (connect == nullptr || PyModule_AddObject(module, "connect", connect) != 0) {
    Py_XDECREF(connect);
    return -1;
  }
  for (int i = 0; i < kExcClassCount; ++i) {
    const auto c = static_cast<ExcClass>(i);
    if (add_borrowed(module, exc_class_name(c), exception_class(c)) != 0) return -1;
  }
  const std::string version = reported_version();
  PyObject* v =
      PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size()));
  if (v == nullptr) return -1;
  if (PyModule_AddObject(module, "__version__", v) != 0) {
    Py_DECREF(v);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)}, {0, nullptr}};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "zuruver_py",
    "The Python module for ZuruvER.\nUsage: `import zuruver_py`",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zuruver::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zuruver_py() {
  return PyModuleDef_Init(&zuruver::py::kModule);
}
