// Test helpers for C++ tests that run inside an embedded interpreter (set up once per binary by
// errors_test.cc). Tests run detached and attach with Gil.
#pragma once

#include <Python.h>

#include <string>

namespace zuruver::py::testing {

struct Gil {
  Gil() = default;
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  PyGILState_STATE state = PyGILState_Ensure();
  ~Gil() { PyGILState_Release(state); }
};

inline PyObject* run(const char* src, int mode, PyObject* g) {
  PyObject* code = Py_CompileString(src, "<test>", mode);
  if (code == nullptr) return nullptr;
  PyObject* r = PyEval_EvalCode(code, g, g);
  Py_DECREF(code);
  return r;
}

// Evaluates a Python expression (datetime, math and numpy imported when available); a new
// reference, or null with the error set.
inline PyObject* eval(const std::string& expr) {
  static PyObject* globals = [] {
    PyObject* g = PyDict_New();
    PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = run(
        "import datetime, math\ntry:\n    import numpy as np\nexcept ImportError:\n    np = None\n",
        Py_file_input, g);
    Py_XDECREF(r);
    PyErr_Clear();
    return g;
  }();
  return run(expr.c_str(), Py_eval_input, globals);
}

// The current exception as "TypeName: message" (cleared), or "" when none is set.
inline std::string take_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "";
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out;
  PyObject* name = PyObject_GetAttrString(type, "__name__");
  PyObject* msg = value ? PyObject_Str(value) : nullptr;
  Py_ssize_t n = 0;
  if (name) out += PyUnicode_AsUTF8AndSize(name, &n);
  out += ": ";
  if (msg) out += PyUnicode_AsUTF8AndSize(msg, &n);
  Py_XDECREF(name);
  Py_XDECREF(msg);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

}  // namespace zuruver::py::testing
