/*
 * Turns the tuple and dict of a Python call into C++ values in two stages. parse_args sorts the
 * arguments into one slot per parameter name, as pointers borrowed from that tuple and dict, and
 * the extract functions then check and convert one slot each. A failure at either stage sets a
 * Python exception and returns false, so the caller has only to return null. extract_str and
 * extract_u64 do not test for a null slot, so they suit slots below `required`, which parse_args
 * has made sure are filled.
 */
#include "zuruver_py/args.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "zuruver_py/errors.h"

namespace zuruver::py {
namespace {

std::string type_name_of(PyObject* o) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
  std::string out = "object";
  if (name != nullptr && PyUnicode_Check(name)) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(name, &n)) out.assign(p, static_cast<size_t>(n));
  }
  Py_XDECREF(name);
  // A failed lookup or encoding is dropped here, so that the "object" fallback can go into the
  // caller's own message.
  PyErr_Clear();
  return out;
}

void type_error(const std::string& msg, const char* param) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  add_param_note(param);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names give 'a' and 'b'; with three, i = 1 adds a comma and i = 2, the last, adds ", and
    // ", which gives 'a', 'b', and 'c'.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

bool parse_args(const char* fullname, std::span<const char* const> names, std::size_t required,
                PyObject* args, PyObject* kwargs, PyObject** out) {
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (static_cast<std::size_t>(npos) > n) {
    const char* verb = npos == 1 ? "was" : "were";
    std::string msg =
        required == n ? fmt::format("{} takes {} positional arguments but {} {} given", fullname, n,
                                    npos, verb)
                      : fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                    fullname, required, n, npos, verb);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  // PyTuple_GetItem lends its reference, so the slots are valid only while the caller holds args.
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      Py_ssize_t len = 0;
      const char* kp = PyUnicode_Check(k) ? PyUnicode_AsUTF8AndSize(k, &len) : nullptr;
      if (kp == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", fullname);
        return false;
      }
      const std::string_view key(kp, static_cast<std::size_t>(len));
      // n is no valid index, so it stands for "no such parameter" until a name matches.
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (key == names[i]) idx = i;
      }
      if (idx == n) {
        PyErr_SetString(
            PyExc_TypeError,
            fmt::format("{} got an unexpected keyword argument '{}'", fullname, key).c_str());
        return false;
      }
      // The slot is already filled by position: with names a and b, the call f(1, a=2) finds
      // out[0] set and fails here.
      if (out[idx] != nullptr) {
        PyErr_SetString(
            PyExc_TypeError,
            fmt::format("{} got multiple values for argument '{}'", fullname, key).c_str());
        return false;
      }
      out[idx] = v;
    }
  }
  std::vector<std::string> missing;
  // Slots from `required` on may stay null, which is how an extractor learns that an optional
  // argument was left out.
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) missing.emplace_back(names[i]);
  }
  if (!missing.empty()) {
    PyErr_SetString(
        PyExc_TypeError,
        fmt::format("{} missing {} required positional {}: {}", fullname, missing.size(),
                    missing.size() == 1 ? "argument" : "arguments", quoted_list(missing))
            .c_str());
    return false;
  }
  return true;
}

bool extract_str(PyObject* obj, const char* param, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    type_error(fmt::format("'{}' object cannot be converted to 'str'", type_name_of(obj)), param);
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  // The string could not be encoded, for instance because of a lone surrogate; Python's own error
  // stays and only gets the note.
  if (p == nullptr) {
    add_param_note(param);
    return false;
  }
  out.assign(p, static_cast<std::size_t>(n));
  return true;
}

bool extract_opt_str(PyObject* obj, const char* param, std::optional<std::string>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::string s;
  if (!extract_str(obj, param, s)) return false;
  out = std::move(s);
  return true;
}

bool extract_bool(PyObject* obj, const char* param, bool dflt, bool& out) {
  if (obj == nullptr) {
    out = dflt;
    return true;
  }
  if (!PyBool_Check(obj)) {
    type_error(fmt::format("'{}' object cannot be converted to 'bool'", type_name_of(obj)), param);
    return false;
  }
  // There are only two bool objects, so comparing the pointer is enough.
  out = obj == Py_True;
  return true;
}

bool extract_u64(PyObject* obj, const char* param, std::uint64_t& out) {
  if (!PyLong_Check(obj)) {
    type_error(fmt::format("'{}' object cannot be interpreted as an integer", type_name_of(obj)),
               param);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // The all-ones result is also the valid value 2**64 - 1, so only PyErr_Occurred tells a negative
  // or too large number from it.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_param_note(param);
    return false;
  }
  out = v;
  return true;
}

bool extract_opt_u64(PyObject* obj, const char* param, std::optional<std::uint64_t>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::uint64_t v = 0;
  if (!extract_u64(obj, param, v)) return false;
  out = v;
  return true;
}

}  // namespace zuruver::py
