// Memory-record methods of Client (put, count, delete_by_filter, list_namespaces, ...) and the
// memory view's own get, delete and list.
#include "zuruver_py/records.h"

#include <array>
#include <string>
#include <vector>

#include "zuruver_py/args.h"
#include "zuruver_py/client.h"
#include "zuruver_py/convert.h"
#include "zuruver_py/types.h"

namespace zuruver::py {
namespace {

using memory::Embedded;
using memory::MemoryInput;
using memory::MemoryRecord;

ClientObject* as_client(PyObject* o) { return reinterpret_cast<ClientObject*>(o); }

bool dict_arg(PyObject* obj, const char* param, bool none_ok) {
  if (obj == nullptr || (none_ok && obj == Py_None) || PyDict_Check(obj)) return true;
  PyErr_SetString(PyExc_TypeError, none_ok ? "expected a dict or None" : "expected a dict");
  add_param_note(param);
  return false;
}

PyObject* u64_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

}  // namespace

PyObject* client_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 7> kNames = {
      "namespace", "key", "payload", "metadata", "vector", "ttl_ms", "sparse_vector"};
  PyObject* a[7];
  if (!parse_args("Client.put()", kNames, 3, args, kwargs, a)) return nullptr;
  MemoryInput in;
  std::optional<std::uint64_t> ttl;
  if (!extract_str(a[0], "namespace", in.ns) || !extract_str(a[1], "key", in.key) ||
      !extract_str(a[2], "payload", in.payload) || !dict_arg(a[3], "metadata", true) ||
      !extract_opt_u64(a[5], "ttl_ms", ttl) || !dict_arg(a[6], "sparse_vector", true)) {
    return nullptr;
  }
  in.ttl_ms = ttl;
  ClientObject* c = as_client(self);
  auto guard = (*c->gate)->try_enter();
  if (!guard) {
    PyErr_SetString(PyExc_RuntimeError, "database is closing");
    return nullptr;
  }
  if (!py_dict_to_metadata(a[3] ? a[3] : Py_None, in.metadata)) return nullptr;
  if (a[4] != nullptr && a[4] != Py_None) {
    std::vector<float> v;
    if (!extract_vector(a[4], v)) return nullptr;
    if (!v.empty()) in.vector = std::move(v);  // an empty vector means no vector
  }
  if (!py_dict_to_sparse_vector(a[6] ? a[6] : Py_None, in.sparse_vector)) return nullptr;
  auto stored = call_engine_entered(c, std::move(*guard),
                                    [&](Embedded& db) { return db.put(std::move(in)); });
  if (!stored) return nullptr;
  return make_record(std::move(*stored));
}

PyObject* client_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"namespace", "filters"};
  PyObject* a[2];
  std::string ns;
  if (!parse_args("Client.count()", kNames, 1, args, kwargs, a) ||
      !extract_str(a[0], "namespace", ns) || !dict_arg(a[1], "filters", true)) {
    return nullptr;
  }
  ClientObject* c = as_client(self);
  auto guard = (*c->gate)->try_enter();
  if (!guard) {
    PyErr_SetString(PyExc_RuntimeError, "database is closing");
    return nullptr;
  }
  std::vector<FilterItem> items;
  if (!py_dict_to_filter_ops(a[1] ? a[1] : Py_None, items)) return nullptr;
  std::optional<std::vector<FilterItem>> filter;
  if (!items.empty()) filter = std::move(items);  // no items: count every record
  auto n =
      call_engine_entered(c, std::move(*guard), [&](Embedded& db) { return db.count(ns, filter); });
  if (!n) return nullptr;
  return u64_py(*n);
}

PyObject* client_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"namespace", "filters"};
  PyObject* a[2];
  std::string ns;
  if (!parse_args("Client.delete_by_filter()", kNames, 2, args, kwargs, a) ||
      !extract_str(a[0], "namespace", ns) || !dict_arg(a[1], "filters", false)) {
    return nullptr;
  }
  ClientObject* c = as_client(self);
  auto guard = (*c->gate)->try_enter();
  if (!guard) {
    PyErr_SetString(PyExc_RuntimeError, "database is closing");
    return nullptr;
  }
  std::vector<FilterItem> items;
  if (!py_dict_to_filter_ops(a[1], items)) return nullptr;
  auto n = call_engine_entered(c, std::move(*guard),
                               [&](Embedded& db) { return db.delete_by_filter(ns, items); });
  if (!n) return nullptr;
  return u64_py(*n);
}

PyObject* client_list_namespaces(PyObject* self, PyObject*) {
  auto names = call_engine(as_client(self), [](Embedded& db) { return db.list_namespaces(); });
  if (!names) return nullptr;
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(names->size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& s = (*names)[i];
    PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (o == nullptr) {
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), o);
  }
  return l;
}

PyObject* memory_get(PyObject* client, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"namespace", "key"};
  PyObject* a[2];
  std::string ns, key;
  if (!parse_args("MemoryClient.get()", kNames, 2, args, kwargs, a) ||
      !extract_str(a[0], "namespace", ns) || !extract_str(a[1], "key", key)) {
    return nullptr;
  }
  auto rec = call_engine(as_client(client), [&](Embedded& db) { return db.get(ns, key); });
  if (!rec) return nullptr;
  if (!*rec) Py_RETURN_NONE;
  return make_record(std::move(**rec));
}

PyObject* memory_delete(PyObject* client, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"namespace", "key"};
  PyObject* a[2];
  std::string ns, key;
  if (!parse_args("MemoryClient.delete()", kNames, 2, args, kwargs, a) ||
      !extract_str(a[0], "namespace", ns) || !extract_str(a[1], "key", key)) {
    return nullptr;
  }
  auto removed = call_engine(as_client(client), [&](Embedded& db) { return db.remove(ns, key); });
  if (!removed) return nullptr;
  return PyBool_FromLong(*removed ? 1 : 0);
}

PyObject* memory_list(PyObject* client, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 9> kNames = {
      "namespace",          "filters",  "limit",        "cursor",
      "exclude_superseded", "as_of_ms", "valid_window", "include_quarantined",
      "min_confidence"};
  PyObject* a[9];
  if (!parse_args("MemoryClient.list()", kNames, 1, args, kwargs, a)) return nullptr;
  std::string ns;
  memory::MemoryListOptions opts;
  if (!extract_str(a[0], "namespace", ns) || !dict_arg(a[1], "filters", true) ||
      !dict_arg(a[6], "valid_window", true) ||
      !extract_bool(a[4], "exclude_superseded", false, opts.exclude_superseded) ||
      !extract_opt_u64(a[3], "cursor", opts.cursor) ||
      !extract_opt_u64(a[5], "as_of_ms", opts.as_of_ms) ||
      !extract_bool(a[7], "include_quarantined", false, opts.include_quarantined)) {
    return nullptr;
  }
  if (a[2] != nullptr && !extract_u64(a[2], "limit", opts.limit)) return nullptr;
  if (a[8] != nullptr && a[8] != Py_None) {
    const double d = PyFloat_AsDouble(a[8]);
    if (d == -1.0 && PyErr_Occurred()) {
      add_param_note("min_confidence");
      return nullptr;
    }
    opts.min_confidence = static_cast<float>(d);
  }
  ClientObject* c = as_client(client);
  auto guard = (*c->gate)->try_enter();
  if (!guard) {
    PyErr_SetString(PyExc_RuntimeError, "database is closing");
    return nullptr;
  }
  if (!py_dict_to_metadata(a[1] ? a[1] : Py_None, opts.filters)) return nullptr;
  if (!py_valid_window(a[6] ? a[6] : Py_None, opts.valid_window)) return nullptr;
  auto page =
      call_engine_entered(c, std::move(*guard), [&](Embedded& db) { return db.list(ns, opts); });
  if (!page) return nullptr;
  return make_list_result(std::move(page->records), page->next_cursor);
}

}  // namespace zuruver::py
