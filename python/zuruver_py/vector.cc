/*
 * Implements a Python sequence of float32 values and its iterator as two heap types. Input from
 * Python is converted into a C++ vector first, and an object is created or changed only after that
 * has succeeded. Reads go the other way: items, lists, iterators and the NumPy bytes are copies,
 * so nothing handed to Python points into the object's storage. The types are created on first use
 * and kept in two globals.
 */
#include "zuruver_py/vector.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "zuruver_py/convert.h"
#include "zuruver_py/errors.h"
#include "zuruver_py/helpers.h"

namespace zuruver::py {
namespace {

// The interpreter allocates these objects as raw memory and runs no C++ constructor, so the vector
// is held by pointer, created after allocation and deleted in dealloc.
struct VectorObject {
  PyObject_HEAD std::vector<float>* data;  // owned; replaced whole by __setstate__
};

struct VectorIterObject {
  PyObject_HEAD std::vector<float>*
      data;  // own copy, so replacing the vector does not affect a running loop
  Py_ssize_t pos;
};

// Each global owns one reference to its type once created; the accessors below lend it out.
PyObject* g_vector_type = nullptr;
PyObject* g_iter_type = nullptr;

// Shared by both object types, which only need a member named data. An instance of a heap type
// holds a reference to its type, so the type is read before the memory is freed and released last.
template <class Obj>
void dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete reinterpret_cast<Obj*>(self)->data;
  auto fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  fn(self);
  Py_DECREF(tp);
}

std::vector<float>& floats(PyObject* self) { return *reinterpret_cast<VectorObject*>(self)->data; }

// On failure the Python error stays set, with a note naming the parameter, and the caller returns
// null.
bool read_floats(PyObject* obj, const char* param, std::vector<float>& out) {
  if (read_float_sequence(obj, out)) return true;
  add_param_note(param);
  return false;
}

// Shortest text that reads back to the same float32, whole numbers with ".0".
std::string short_float(float f) {
  std::string s = fmt::format("{}", f);
  // A dot or an exponent already marks a float, and the letters n and i catch nan and inf. So 2.5
  // and 1e+20 stay as they are, while a bare 3 becomes 3.0.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

PyObject* list_of(const std::vector<float>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
    if (f == nullptr) {
      // Slots not filled yet are null, which list deallocation accepts; releasing the list also
      // frees the floats stored so far.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to f, so f is not released here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

PyObject* vector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"data", nullptr};
  PyObject* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Vector", const_cast<char**>(kwlist), &data)) {
    return nullptr;
  }
  // The input is read before the object is allocated, so bad data leaves no object without a
  // vector behind.
  std::vector<float> v;
  if (!read_floats(data, "data", v)) return nullptr;
  PyObject* self = alloc(reinterpret_cast<PyObject*>(type));
  if (self == nullptr) return nullptr;
  reinterpret_cast<VectorObject*>(self)->data = new std::vector<float>(std::move(v));
  return self;
}

Py_ssize_t vector_len(PyObject* self) { return static_cast<Py_ssize_t>(floats(self).size()); }

PyObject* item_at(PyObject* self, long long idx) {
  const auto& v = floats(self);
  const long long n = static_cast<long long>(v.size());
  // With three floats, -1 becomes 2 and is valid, while -4 becomes -1 and fails the range check
  // below.
  if (idx < 0) idx += n;
  if (idx < 0 || idx >= n) {
    PyErr_SetString(PyExc_IndexError, "vector index out of range");
    return nullptr;
  }
  return PyFloat_FromDouble(static_cast<double>(v[static_cast<std::size_t>(idx)]));
}

PyObject* vector_subscript(PyObject* self, PyObject* key) {
  if (!PyIndex_Check(key)) {
    PyErr_Format(PyExc_TypeError, "vector indices must be integers");
    add_param_note("idx");
    return nullptr;
  }
  // Accepts any object with __index__, such as a NumPy integer; that method may itself raise,
  // hence the null check.
  PyObject* index = PyNumber_Index(key);
  if (index == nullptr) {
    add_param_note("idx");
    return nullptr;
  }
  const long long idx = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is also a valid index, so only a pending error tells a failed conversion apart. An integer
  // too large for long long ends here with OverflowError, not IndexError.
  if (idx == -1 && PyErr_Occurred()) {
    add_param_note("idx");
    return nullptr;
  }
  return item_at(self, idx);
}

// Sequence protocol item (negative indexes already adjusted by the interpreter).
PyObject* vector_sq_item(PyObject* self, Py_ssize_t idx) { return item_at(self, idx); }

PyObject* vector_iter(PyObject* self) {
  PyObject* type = vector_iter_type();
  if (type == nullptr) return nullptr;
  PyObject* it = alloc(type);
  if (it == nullptr) return nullptr;
  auto* obj = reinterpret_cast<VectorIterObject*>(it);
  // Starting a loop costs a full copy of the floats. In return, __setstate__ can replace the
  // vector during the loop without changing what it yields.
  obj->data = new std::vector<float>(floats(self));
  obj->pos = 0;
  return it;
}

PyObject* vector_repr(PyObject* self) {
  const auto& v = floats(self);
  std::string s;
  // Up to six floats are printed in full, so 1 and 2.5 give Vector([1.0, 2.5]). The numbers 1 to 7
  // give Vector([1.0000, ..., 7.0000], dim=7). An empty vector takes the first branch, so front()
  // and back() are not called on it.
  if (v.size() <= 6) {
    s = "Vector([";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) s += ", ";
      s += short_float(v[i]);
    }
    s += "])";
  } else {
    s = fmt::format("Vector([{:.4f}, ..., {:.4f}], dim={})", v.front(), v.back(), v.size());
  }
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* vector_getstate(PyObject* self, PyObject*) { return list_of(floats(self)); }

PyObject* vector_setstate(PyObject* self, PyObject* state) {
  // Reading into a local first means that a bad state raises and leaves the old floats in place.
  std::vector<float> v;
  if (!read_floats(state, "state", v)) return nullptr;
  floats(self) = std::move(v);
  Py_RETURN_NONE;
}

// Pickling goes through the constructor with the float list, so unpickling needs no special path.
PyObject* vector_reduce(PyObject* self, PyObject*) {
  PyObject* list = list_of(floats(self));
  if (list == nullptr) return nullptr;
  // O adds a reference to the type, while N takes over the list's, so the list needs no release.
  // The result is the pair (type, ([floats],)).
  return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(Py_TYPE(self)), list);
}

PyObject* vector_array_interface(PyObject* self, void*) {
  const auto& v = floats(self);
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  // The data is always a copy: the vector's storage may be replaced while the array lives.
  std::string bytes(v.size() * 4, '\0');
  // Shifting the bits out from the lowest byte gives little-endian data on any host, as the
  // typestr <f4 promises. For example, 1.0 has the bits 0x3F800000 and is written as 00 00 80 3F.
  for (std::size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  PyObject* shape = Py_BuildValue("(n)", static_cast<Py_ssize_t>(v.size()));
  PyObject* typestr = PyUnicode_FromString("<f4");
  PyObject* data = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  PyObject* version = PyLong_FromLong(3);
  // A null object stops the chain before it reaches the dict. The dict takes its own references,
  // so the local ones are released on success and failure alike, and Py_XDECREF skips the nulls.
  bool ok = shape && typestr && data && version &&
            PyDict_SetItemString(dict, "shape", shape) == 0 &&
            PyDict_SetItemString(dict, "typestr", typestr) == 0 &&
            PyDict_SetItemString(dict, "data", data) == 0 &&
            PyDict_SetItemString(dict, "version", version) == 0;
  Py_XDECREF(shape);
  Py_XDECREF(typestr);
  Py_XDECREF(data);
  Py_XDECREF(version);
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

PyObject* vector_iter_next(PyObject* self) {
  auto* obj = reinterpret_cast<VectorIterObject*>(self);
  // pos stays at the end once it gets there, so further calls keep raising StopIteration.
  if (obj->pos >= static_cast<Py_ssize_t>(obj->data->size())) {
    PyErr_SetString(PyExc_StopIteration, "end of iteration");
    return nullptr;
  }
  return PyFloat_FromDouble(static_cast<double>((*obj->data)[obj->pos++]));
}

PyMethodDef kVectorMethods[] = {
    {"__getstate__", vector_getstate, METH_NOARGS,
     "__getstate__($self)\n--\n\nThe floats as a list; with __setstate__ it exists for pickle "
     "compatibility."},
    {"__setstate__", vector_setstate, METH_O,
     "__setstate__($self, state)\n--\n\nReplaces the floats with those of a sequence."},
    {"__reduce__", vector_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef kVectorGetSet[] = {
    {"__array_interface__", vector_array_interface, nullptr,
     "NumPy array interface. The data is a bytes copy of the floats, never the vector's own "
     "storage, so an array built from it outlives any later change of the vector.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Length and item access fill both the sequence and the mapping slots. An expression such as v[i]
// goes through the mapping slot, and the sequence slots let C code treat the object as a sequence.
PyType_Slot kVectorSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Vector(data)\n--\n\nA float32 vector. It exposes its data to NumPy through "
                       "the array interface (an owned copy of the buffer) and stays a plain "
                       "sequence that pure-Python code can measure, index and iterate.")},
    {Py_tp_new, reinterpret_cast<void*>(vector_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<VectorObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(vector_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(vector_iter)},
    {Py_sq_length, reinterpret_cast<void*>(vector_len)},
    {Py_sq_item, reinterpret_cast<void*>(vector_sq_item)},
    {Py_mp_length, reinterpret_cast<void*>(vector_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(vector_subscript)},
    {Py_tp_methods, kVectorMethods},
    {Py_tp_getset, kVectorGetSet},
    {0, nullptr}};

PyType_Spec kVectorSpec = {"zuruver_py.Vector", sizeof(VectorObject), 0, Py_TPFLAGS_DEFAULT,
                           kVectorSlots};

PyType_Slot kIterSlots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator over a copy of a Vector's floats.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<VectorIterObject>)},
    {Py_tp_iternext, reinterpret_cast<void*>(vector_iter_next)},
    {0, nullptr}};

// Python code cannot instantiate this type, so an iterator comes from vector_iter, which sets data
// and pos.
PyType_Spec kIterSpec = {"zuruver_py.VectorIter", sizeof(VectorIterObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kIterSlots};

}  // namespace

PyObject* vector_type() {
  // A failed creation leaves the global null, so the next call tries again.
  if (g_vector_type == nullptr) g_vector_type = PyType_FromSpec(&kVectorSpec);
  return g_vector_type;
}

PyObject* vector_iter_type() {
  if (g_iter_type == nullptr) g_iter_type = PyType_FromSpec(&kIterSpec);
  return g_iter_type;
}

PyObject* make_vector(std::span<const float> data) {
  PyObject* type = vector_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc(type);
  if (self == nullptr) return nullptr;
  reinterpret_cast<VectorObject*>(self)->data = new std::vector<float>(data.begin(), data.end());
  return self;
}

}  // namespace zuruver::py
