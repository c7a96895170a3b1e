/*
 * Gives the Python Client its export and import methods. The wrappers follow one path: arguments
 * become C++ strings, call_engine runs a memory function on the client's database, and the report
 * becomes a dict. The lambdas use the C++ copies and no Python object, because the interpreter
 * lock may be released while they run. A failed step ends the wrapper with a null return.
 */
#include "zuruver_py/export_methods.h"

#include <array>
#include <iterator>
#include <string>

#include "memory/bulk_import.h"
#include "memory/export.h"
#include "zuruver_py/args.h"
#include "zuruver_py/client.h"
#include "zuruver_py/helpers.h"

namespace zuruver::py {
namespace {

using memory::Embedded;

// Ends a dict builder: passes d on if all keys went in, otherwise releases the half-filled dict,
// so a partial report does not reach Python.
PyObject* finish(PyObject* d, bool ok) {
  if (ok) return d;
  Py_XDECREF(d);
  return nullptr;
}

PyObject* export_report_to_pydict(const memory::ExportReport& r) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // The slots of the new list are null until the loop fills them, so the list must not reach
  // Python code before that.
  PyObject* names = PyList_New(static_cast<Py_ssize_t>(r.namespaces.size()));
  bool ok = names != nullptr;
  for (std::size_t i = 0; ok && i < r.namespaces.size(); ++i) {
    PyObject* s = text_py(r.namespaces[i]);
    ok = s != nullptr;
    // The list takes over the reference to s, so s is not released here.
    if (ok) PyList_SetItem(names, static_cast<Py_ssize_t>(i), s);
  }
  // Releases a list that may still have empty slots, and nulls names so that the freed pointer is
  // not used below.
  if (!ok) Py_CLEAR(names);
  // Stops at the first put that fails. A dict keeps insertion order, so this is also the order in
  // which Python lists the keys.
  ok = put(d, "records_exported", u64_py(r.records_exported)) && put(d, "namespaces", names) &&
       put(d, "path", text_py(r.path)) && put(d, "duration_ms", u64_py(r.duration_ms));
  return finish(d, ok);
}

PyObject* import_report_to_pydict(const memory::ImportReport& r) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  const bool ok = put(d, "inserted", u64_py(r.inserted)) && put(d, "updated", u64_py(r.updated)) &&
                  put(d, "skipped", u64_py(r.skipped)) && put(d, "errors", u64_py(r.errors)) &&
                  put(d, "duration_ms", u64_py(r.duration_ms));
  return finish(d, ok);
}

PyObject* bulk_import_report_to_pydict(const memory::BulkImportReport& r) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  const bool ok = put(d, "total_records", u64_py(r.total_records)) &&
                  put(d, "batches_committed", u64_py(r.batches_committed)) &&
                  put(d, "duration_ms", u64_py(r.duration_ms));
  return finish(d, ok);
}

// One required str argument.
bool one_str(const char* fullname, const char* name, PyObject* args, PyObject* kwargs,
             std::string& out) {
  // Built on each call because the name comes from the caller. The array a starts uninitialized,
  // so a[0] is read only after parse_args has succeeded.
  const std::array<const char*, 1> names = {name};
  PyObject* a[1];
  return parse_args(fullname, names, 1, args, kwargs, a) && extract_str(a[0], name, out);
}

PyObject* client_export_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string path;
  if (!one_str("Client.export_all()", "path", args, kwargs, path)) return nullptr;
  auto r = call_engine(as_client(self), [&](Embedded& db) { return memory::export_all(db, path); });
  if (!r) return nullptr;
  return export_report_to_pydict(*r);
}

PyObject* client_export_namespace(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"path", "namespace"};
  PyObject* a[2];
  std::string path, ns;
  if (!parse_args("Client.export_namespace()", kNames, 2, args, kwargs, a) ||
      !extract_str(a[0], "path", path) || !extract_str(a[1], "namespace", ns)) {
    return nullptr;
  }
  // Python passes path first and namespace second; the engine function takes them the other way
  // round.
  auto r = call_engine(as_client(self),
                       [&](Embedded& db) { return memory::export_namespace(db, ns, path); });
  if (!r) return nullptr;
  return export_report_to_pydict(*r);
}

PyObject* client_import_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string path;
  if (!one_str("Client.import_file()", "path", args, kwargs, path)) return nullptr;
  // The last argument is fixed at false and cannot be set from Python.
  auto r = call_engine(as_client(self),
                       [&](Embedded& db) { return memory::import_file(db, path, false); });
  if (!r) return nullptr;
  return import_report_to_pydict(*r);
}

PyObject* client_bulk_import(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string path;
  if (!one_str("Client.bulk_import()", "path", args, kwargs, path)) return nullptr;
  auto r = call_engine(as_client(self),
                       [&](Embedded& db) { return memory::bulk_import_file(db, path); });
  if (!r) return nullptr;
  return bulk_import_report_to_pydict(*r);
}

PyObject* client_bulk_import_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> kNames = {"data"};
  PyObject* a[1];
  if (!parse_args("Client.bulk_import_bytes()", kNames, 1, args, kwargs, a)) return nullptr;
  // Accepts bytes and its subclasses; a bytearray or memoryview is refused, not converted.
  if (!PyBytes_Check(a[0])) {
    // The name points into tn, so tn is released after the message is formatted. A list gives
    // "'list' object cannot be converted to 'PyBytes'"; if the name cannot be read, "?" takes its
    // place.
    PyObject* tn = PyType_GetName(Py_TYPE(a[0]));
    const char* name = tn != nullptr ? PyUnicode_AsUTF8AndSize(tn, nullptr) : nullptr;
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'",
                 name != nullptr ? name : "?");
    Py_XDECREF(tn);
    add_param_note("data");
    return nullptr;
  }
  char* p = nullptr;
  Py_ssize_t n = 0;
  // Asking for the length allows zero bytes inside the data, which binary input needs.
  if (PyBytes_AsStringAndSize(a[0], &p, &n) != 0) return nullptr;
  // Owned before the interpreter lock is released: no Python object is read without it.
  std::string data(p, static_cast<std::size_t>(n));
  auto r = call_engine(as_client(self),
                       [&](Embedded& db) { return memory::bulk_import_stream(db, data); });
  if (!r) return nullptr;
  return bulk_import_report_to_pydict(*r);
}

// The wrappers take three arguments and PyCFunction two; the step through void (*)() avoids a
// compiler warning about the cast. METH_KEYWORDS in kKw makes Python pass the third argument, so
// the macro and the flags belong together.
#define ZR_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

}  // namespace

// Copies the entries to the end of out; their names and docs are string literals, so the copied
// pointers stay valid. In a doc string, Python takes the part before "--" as the signature.
void append_export_methods(std::vector<PyMethodDef>& out) {
  static const PyMethodDef defs[] = {
      {"export_namespace", ZR_KW(client_export_namespace), kKw,
       "export_namespace($self, path, namespace)\n--\n\nExport one namespace as JSONL.\n"
       "Returns a dict with records_exported, namespaces, path, duration_ms.\n"
       "GIL Policy: RELEASED \xE2\x80\x94 allows Python threads to run during export."},
      {"export_all", ZR_KW(client_export_all), kKw,
       "export_all($self, path)\n--\n\nExport all namespaces as JSONL.\n"
       "Returns a dict with records_exported, namespaces, path, duration_ms.\n"
       "GIL Policy: RELEASED \xE2\x80\x94 allows Python threads to run during export."},
      {"import_file", ZR_KW(client_import_file), kKw,
       "import_file($self, path)\n--\n\nImport records from a ZuruvER memory JSONL export.\n"
       "Returns a dict with inserted, updated, skipped, errors, duration_ms.\n"
       "GIL Policy: RELEASED \xE2\x80\x94 allows Python threads to run during import."},
      {"bulk_import", ZR_KW(client_bulk_import), kKw,
       "bulk_import($self, path)\n--\n\nBulk-import records from a binary .tdbdump file.\n"
       "Returns a dict with total_records, batches_committed, duration_ms."},
      {"bulk_import_bytes", ZR_KW(client_bulk_import_bytes), kKw,
       "bulk_import_bytes($self, data)\n--\n\nBulk-import records from binary bytes (.tdbdump "
       "format).\nReturns a dict with total_records, batches_committed, duration_ms."},
  };
  out.insert(out.end(), std::begin(defs), std::end(defs));
}

}  // namespace zuruver::py
