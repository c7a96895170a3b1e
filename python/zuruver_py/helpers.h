// Small helpers the module's .cc files share. Kept in one place so that the folder can also be
// compiled several files per translation unit.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zuruver::py {

struct ClientObject;

inline ClientObject* as_client(PyObject* o) { return reinterpret_cast<ClientObject*>(o); }

// Owns one reference; releases it unless taken.
struct Ref {
  PyObject* p = nullptr;
  explicit Ref(PyObject* o = nullptr) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  PyObject* take() { return std::exchange(p, nullptr); }
  explicit operator bool() const { return p != nullptr; }
};

// Engine texts are UTF-8 from Python strs; a stray byte is replaced rather than failing.
inline PyObject* text_py(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

inline PyObject* u64_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

inline PyObject* opt_u64(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// Inserts `value` (a new reference, possibly null) under `key`; false with the error set.
inline bool put(PyObject* dict, const char* key, PyObject* value) {
  Ref v(value);
  return v && PyDict_SetItemString(dict, key, v.p) == 0;
}

// A new instance of a heap type, through its own allocation slot.
inline PyObject* alloc(PyObject* type) {
  auto fn = reinterpret_cast<allocfunc>(
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  return fn(reinterpret_cast<PyTypeObject*>(type), 0);
}

}  // namespace zuruver::py
