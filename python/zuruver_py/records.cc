// Memory-record methods of Client (put, count, delete_by_filter, list_namespaces, ...) and the
// memory view's own get, delete and list.
#include "zuruver_py/records.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "zuruver_py/args.h"
#include "zuruver_py/client.h"
#include "zuruver_py/convert.h"
#include "zuruver_py/helpers.h"
#include "zuruver_py/types.h"

namespace zuruver::py {
namespace {

using memory::Embedded;
using memory::MemoryInput;
using memory::MemoryRecord;

// Checks only the outer type; the contents are converted later, once the client is entered. A null
// (omitted) argument passes even when none_ok is false, so required arguments rely on parse_args
// to refuse it, and callers replace null with None before converting.
bool dict_arg(PyObject* obj, const char* param, bool none_ok) {
  if (obj == nullptr || (none_ok && obj == Py_None) || PyDict_Check(obj)) return true;
  PyErr_SetString(PyExc_TypeError, none_ok ? "expected a dict or None" : "expected a dict");
  add_param_note(param);
  return false;
}

}  // namespace

// Plain arguments are checked first, then the client is entered, then metadata, vector and sparse
// vector are converted under the guard. If entering fails, problems inside those three are not
// reported. The record the engine returns is moved into a new Python object.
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
  std::optional<ffi::OpGuard> guard;
  if (!enter(c, guard)) return nullptr;
  if (!py_dict_to_metadata(a[3] ? a[3] : Py_None, in.metadata)) return nullptr;
  if (a[4] != nullptr && a[4] != Py_None) {
    std::vector<float> v;
    if (!extract_vector(a[4], v)) return nullptr;
    if (!v.empty()) in.vector = std::move(v);  // an empty vector means no vector
  }
  if (!py_dict_to_sparse_vector(a[6] ? a[6] : Py_None, in.sparse_vector)) return nullptr;
  // The guard and the input are both moved away here, so neither may be used after this call.
  auto stored = call_engine_entered(c, std::move(*guard),
                                    [&](Embedded& db) { return db.put(std::move(in)); });
  if (!stored) return nullptr;
  return make_record(std::move(*stored));
}

// Filters are converted to operator items, so this shares its filter form with delete_by_filter.
// Leaving filters out, passing None and passing {} all end in the same unfiltered count.
PyObject* client_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"namespace", "filters"};
  PyObject* a[2];
  std::string ns;
  if (!parse_args("Client.count()", kNames, 1, args, kwargs, a) ||
      !extract_str(a[0], "namespace", ns) || !dict_arg(a[1], "filters", true)) {
    return nullptr;
  }
  ClientObject* c = as_client(self);
  std::optional<ffi::OpGuard> guard;
  if (!enter(c, guard)) return nullptr;
  std::vector<FilterItem> items;
  if (!py_dict_to_filter_ops(a[1] ? a[1] : Py_None, items)) return nullptr;
  std::optional<std::vector<FilterItem>> filter;
  if (!items.empty()) filter = std::move(items);  // no items: count every record
  auto n =
      call_engine_entered(c, std::move(*guard), [&](Embedded& db) { return db.count(ns, filter); });
  if (!n) return nullptr;
  return u64_py(*n);
}

// Unlike count, both arguments are required and None is refused for filters, so a caller has to
// write out a dict. The items go to the engine as a plain list, without the step that turns an
// empty list into "no filter".
PyObject* client_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"namespace", "filters"};
  PyObject* a[2];
  std::string ns;
  if (!parse_args("Client.delete_by_filter()", kNames, 2, args, kwargs, a) ||
      !extract_str(a[0], "namespace", ns) || !dict_arg(a[1], "filters", false)) {
    return nullptr;
  }
  ClientObject* c = as_client(self);
  std::optional<ffi::OpGuard> guard;
  if (!enter(c, guard)) return nullptr;
  std::vector<FilterItem> items;
  if (!py_dict_to_filter_ops(a[1], items)) return nullptr;
  auto n = call_engine_entered(c, std::move(*guard),
                               [&](Embedded& db) { return db.delete_by_filter(ns, items); });
  if (!n) return nullptr;
  return u64_py(*n);
}

// Needs no Python values converted, so it can use call_engine directly without holding a guard
// itself.
PyObject* client_list_namespaces(PyObject* self, PyObject*) {
  auto names = call_engine(as_client(self), [](Embedded& db) { return db.list_namespaces(); });
  if (!names) return nullptr;
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(names->size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& s = (*names)[i];
    // Decodes strictly, unlike text_py: a name that is not valid UTF-8 raises an error and the
    // whole call fails, instead of returning an altered name that would not match the stored one.
    PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (o == nullptr) {
      // The slots not yet filled are null, which list deallocation accepts, so releasing the list
      // also releases the names set so far.
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), o);
  }
  return l;
}

// An engine failure raises, but a missing key is a success holding an empty optional and returns
// None. The record is moved out, since `rec` is not used again.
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

// Passes on the engine's own answer as True or False, so a False result is not an error; only a
// failed call raises.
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

// Most options are written straight into `opts`, whose initial values stand for arguments left
// out. The checks do not follow the order of kNames, which decides the error when several
// arguments are wrong: a bad cursor is reported before a bad limit.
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
  // Only an omitted limit keeps the default in `opts`. An explicit None goes to extract_u64,
  // unlike cursor and as_of_ms, which are read as optional values.
  if (a[2] != nullptr && !extract_u64(a[2], "limit", opts.limit)) return nullptr;
  if (a[8] != nullptr && a[8] != Py_None) {
    const double d = PyFloat_AsDouble(a[8]);
    // -1.0 is both the error return and a possible input, so only a set error indicator counts as
    // failure.
    if (d == -1.0 && PyErr_Occurred()) {
      add_param_note("min_confidence");
      return nullptr;
    }
    opts.min_confidence = static_cast<float>(d);
  }
  ClientObject* c = as_client(client);
  std::optional<ffi::OpGuard> guard;
  if (!enter(c, guard)) return nullptr;
  // Filters here become metadata values, not the operator items that count and delete_by_filter
  // build, so the same dict is read by a different converter.
  if (!py_dict_to_metadata(a[1] ? a[1] : Py_None, opts.filters)) return nullptr;
  if (!py_valid_window(a[6] ? a[6] : Py_None, opts.valid_window)) return nullptr;
  auto page =
      call_engine_entered(c, std::move(*guard), [&](Embedded& db) { return db.list(ns, opts); });
  if (!page) return nullptr;
  return make_list_result(std::move(page->records), page->next_cursor);
}

}  // namespace zuruver::py

namespace zuruver::py {
namespace {

using memory::Embedded;
using memory::MemoryInput;
using memory::MemoryRecord;

// Takes the vector by value so that each record can be moved into its Python object. The list
// keeps the order of `recs`. If one object cannot be made, the list is released together with
// those already in it and no partial result is returned.
PyObject* records_list(std::vector<MemoryRecord> recs) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(recs.size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    PyObject* r = make_record(std::move(recs[i]));
    if (r == nullptr) {
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), r);
  }
  return l;
}

// Plain dict item lookup: borrowed value or null (absent); false with the error set when the
// lookup itself raised.
bool item(PyObject* dict, const char* name, PyObject*& out) {
  PyObject* key = PyUnicode_FromString(name);
  if (key == nullptr) return false;
  // PyDict_GetItem would swallow an error raised during lookup; this variant keeps it, so a failed
  // lookup can be told from an absent key. The value is borrowed from the dict, not from `key`, so
  // dropping `key` next does not affect it.
  out = PyDict_GetItemWithError(dict, key);
  Py_DECREF(key);
  return out != nullptr || !PyErr_Occurred();
}

// Absent and None both give `dflt`. Other non-str values raise a TypeError that names `what`, the
// record key at fault.
bool opt_text(PyObject* v, const char* what, std::string dflt, std::string& out) {
  if (v == nullptr || v == Py_None) {
    out = std::move(dflt);
    return true;
  }
  if (!PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "put_batch: record '%s' must be a str", what);
    return false;
  }
  Py_ssize_t n = 0;
  // The pointer refers to memory owned by the str, hence the copy into `out`. Using the length
  // keeps embedded NUL characters. Null means the text has no UTF-8 form, for example a lone
  // surrogate, and the error is already set.
  const char* p = PyUnicode_AsUTF8AndSize(v, &n);
  if (p == nullptr) return false;
  out.assign(p, static_cast<std::size_t>(n));
  return true;
}

// Fills `in` from one record dict by looking up seven names; other keys are not looked at. Only
// "key" is required: {"key": "k"} gives namespace "default" and an empty payload. `v` is reused
// for each lookup and is borrowed, so it is valid only while the dict holds the value. On false,
// `in` may be partly filled and must be dropped.
bool record_to_memory_input(PyObject* obj, MemoryInput& in) {
  if (!PyDict_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    "put_batch: each record must be a dict, e.g. {\"namespace\": \"ns\", \"key\": "
                    "\"k\", \"payload\": \"p\"}");
    return false;
  }
  PyObject* v = nullptr;
  if (!item(obj, "key", v)) return false;
  // A missing key is a ValueError, while a key present as None falls through to the str check and
  // is a TypeError.
  if (v == nullptr) {
    PyErr_SetString(PyExc_ValueError, "put_batch: record is missing required key 'key'");
    return false;
  }
  if (!PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "put_batch: record 'key' must be a str");
    return false;
  }
  // `v` is known to be a str by now, so opt_text only copies it and its "" default is not reached.
  if (!opt_text(v, "key", "", in.key)) return false;
  if (!item(obj, "namespace", v) || !opt_text(v, "namespace", "default", in.ns)) return false;
  if (!item(obj, "payload", v) || !opt_text(v, "payload", "", in.payload)) return false;
  if (!item(obj, "metadata", v)) return false;
  if (v != nullptr && v != Py_None) {
    if (!PyDict_Check(v)) {
      PyErr_SetString(PyExc_TypeError, "put_batch: record 'metadata' must be a dict");
      return false;
    }
    if (!py_dict_to_metadata(v, in.metadata)) return false;
  }
  if (!item(obj, "vector", v)) return false;
  if (v != nullptr && v != Py_None) {
    std::vector<float> vec;
    if (!extract_vector(v, vec)) return false;
    in.vector = std::move(vec);
  }
  if (!item(obj, "ttl_ms", v)) return false;
  if (v != nullptr && v != Py_None) {
    std::uint64_t ttl = 0;
    if (!extract_u64(v, "ttl_ms", ttl)) return false;
    in.ttl_ms = ttl;
  }
  if (!item(obj, "sparse_vector", v)) return false;
  if (v != nullptr && v != Py_None) {
    if (!PyDict_Check(v)) {
      PyErr_SetString(PyExc_TypeError, "put_batch: record 'sparse_vector' must be a dict");
      return false;
    }
    if (!py_dict_to_sparse_vector(v, in.sparse_vector)) return false;
  }
  return true;
}

// A sequence other than a str, as a new list.
PyObject* sequence_arg(PyObject* obj, const char* param) {
  // A str is itself a sequence, so without this test "ab" would be read as the two items "a" and
  // "b". A dict is refused too, as PySequence_Check returns false for it.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, PyUnicode_Check(obj) ? "a str cannot be read as a sequence"
                                                          : "expected a sequence");
    add_param_note(param);
    return nullptr;
  }
  // The copy gives callers a real list for PyList_GetItem whatever sequence came in, and later
  // changes to the caller's own sequence do not reach it. The caller must release it.
  PyObject* l = PySequence_List(obj);
  if (l == nullptr) add_param_note(param);
  return l;
}

// The list keeps each item alive while it is being read, since PyList_GetItem only borrows. After
// a failure `out` still ends with the item that failed, so callers must discard it on false.
bool text_list(PyObject* obj, const char* param, std::vector<std::string>& out) {
  PyObject* l = sequence_arg(obj, param);
  if (l == nullptr) return false;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PyList_Size(l); ++i) {
    std::string s;
    ok = extract_str(PyList_GetItem(l, i), param, s);
    out.push_back(std::move(s));
  }
  Py_DECREF(l);
  return ok;
}

}  // namespace

// Converts all records before the one engine call. If the fourth of five records is malformed, the
// call raises without reaching the engine, so none of the five is stored.
PyObject* client_put_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> kNames = {"records"};
  PyObject* a[1];
  if (!parse_args("Client.put_batch()", kNames, 1, args, kwargs, a)) return nullptr;
  PyObject* list = sequence_arg(a[0], "records");
  if (list == nullptr) return nullptr;
  ClientObject* c = reinterpret_cast<ClientObject*>(self);
  std::optional<ffi::OpGuard> guard;
  std::vector<MemoryInput> inputs;
  // `ok` carries both the result of entering and that of each conversion, so success and failure
  // share the single release of `list` below.
  bool ok = enter(c, guard);
  for (Py_ssize_t i = 0; ok && i < PyList_Size(list); ++i) {
    MemoryInput in;
    ok = record_to_memory_input(PyList_GetItem(list, i), in);
    inputs.push_back(std::move(in));
  }
  // Can be released before the engine runs, because `inputs` holds C++ values and no longer refers
  // to the Python records.
  Py_DECREF(list);
  if (!ok) return nullptr;
  auto stored = call_engine_entered(c, std::move(*guard),
                                    [&](Embedded& db) { return db.put_batch(std::move(inputs)); });
  if (!stored) return nullptr;
  return records_list(std::move(*stored));
}

// Takes the batch as parallel columns: row i of the matrix belongs to keys[i] and to item i of
// each optional column. `metadatas` and the buffer view are held by hand, not by a Ref, so an exit
// added after they are acquired must release them; once `fail` exists, return through it.
PyObject* client_put_batch_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 6> kNames = {"vectors",   "keys",       "payloads",
                                                        "metadatas", "namespaces", "ttls"};
  PyObject* a[6];
  if (!parse_args("Client.put_batch_raw()", kNames, 2, args, kwargs, a)) return nullptr;
  std::vector<std::string> keys, payloads, namespaces;
  // None counts as left out. An empty list does not: its length of 0 is still handed to check_lens
  // along with the number of keys.
  const bool has_payloads = a[2] != nullptr && a[2] != Py_None;
  const bool has_namespaces = a[4] != nullptr && a[4] != Py_None;
  if (!text_list(a[1], "keys", keys) || (has_payloads && !text_list(a[2], "payloads", payloads)) ||
      (has_namespaces && !text_list(a[4], "namespaces", namespaces))) {
    return nullptr;
  }
  PyObject* metadatas = nullptr;
  if (a[3] != nullptr && a[3] != Py_None) {
    metadatas = sequence_arg(a[3], "metadatas");
    if (metadatas == nullptr) return nullptr;
  }
  std::optional<std::vector<std::optional<std::uint64_t>>> ttls;
  if (a[5] != nullptr && a[5] != Py_None) {
    PyObject* l = sequence_arg(a[5], "ttls");
    if (l == nullptr) {
      Py_XDECREF(metadatas);
      return nullptr;
    }
    // Makes the optional present even when the list is empty, so that its length is checked as
    // well.
    ttls.emplace();
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_Size(l); ++i) {
      std::optional<std::uint64_t> t;
      // A None element gives an empty optional, meaning no ttl for that row, while the other rows
      // keep theirs.
      ok = extract_opt_u64(PyList_GetItem(l, i), "ttls", t);
      ttls->push_back(t);
    }
    Py_DECREF(l);
    if (!ok) {
      Py_XDECREF(metadatas);
      return nullptr;
    }
  }
  ClientObject* c = reinterpret_cast<ClientObject*>(self);
  std::optional<ffi::OpGuard> guard;
  // `fail` is not defined yet, so this exit releases `metadatas` itself.
  if (!enter(c, guard)) {
    Py_XDECREF(metadatas);
    return nullptr;
  }
  // The matrix: float32 read in place when C-contiguous, otherwise copied in C order; float64
  // narrowed.
  Py_buffer view;
  // PyBuffer_Release may only be applied to a view that was filled, so `fail` tests this flag,
  // which turns true only after PyObject_GetBuffer succeeds.
  bool have_view = false;
  // One exit for the errors below: it releases what is held and then sets the exception. A null
  // `type` means that the failing call has already set one, which must be kept.
  auto fail = [&](PyObject* type, const std::string& msg) -> PyObject* {
    if (have_view) PyBuffer_Release(&view);
    Py_XDECREF(metadatas);
    if (type != nullptr) PyErr_SetString(type, msg.c_str());
    return nullptr;
  };
  // The flags ask for strides and the format string and accept read-only memory, so slices and
  // read-only arrays get through. The exporter's own error is cleared in favour of one message
  // about the expected input.
  if (!PyObject_CheckBuffer(a[0]) || PyObject_GetBuffer(a[0], &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return fail(PyExc_TypeError, "Expected a 2D NumPy array (buffer protocol)");
  }
  have_view = true;
  // The buffer protocol defines a null format as unsigned bytes, "B", which the type test below
  // then refuses.
  const std::string fmt = view.format ? view.format : "B";
  const char code = fmt.empty() ? 'B' : fmt.back();
  const bool f32 = code == 'f' && view.itemsize == 4;
  const bool f64 = code == 'd' && view.itemsize == 8;
  if (!f32 && !f64) return fail(PyExc_TypeError, "Expected a 2D NumPy array (buffer protocol)");
  // Must come before shape[0] and shape[1] are read, since a one-dimensional array has only the
  // first.
  if (view.ndim != 2) return fail(PyExc_ValueError, "vectors must be a 2D array (shape [N, D])");
  const auto n = static_cast<std::size_t>(view.shape[0]);
  const auto d = static_cast<std::size_t>(view.shape[1]);
  if (n != keys.size()) {
    return fail(PyExc_ValueError,
                fmt::format("vectors.shape[0] ({}) must equal keys.len() ({})", n, keys.size()));
  }
  // Columns left out are passed as nullopt, so that an absent column can be told from one of
  // length 0.
  const std::optional<std::size_t> meta_len =
      metadatas ? std::optional<std::size_t>(PyList_Size(metadatas)) : std::nullopt;
  if (!check_lens(has_payloads ? std::optional(payloads.size()) : std::nullopt, meta_len,
                  has_namespaces ? std::optional(namespaces.size()) : std::nullopt,
                  ttls ? std::optional(ttls->size()) : std::nullopt, keys.size())) {
    return fail(nullptr, "");
  }
  std::vector<float> contiguous;
  const float* rows32 = nullptr;
  // Avoids one copy of the whole matrix. `rows32` then points into the exporter's memory, so the
  // view must stay held until the rows have been copied into `inputs`.
  if (f32 && PyBuffer_IsContiguous(&view, 'C')) {
    rows32 = static_cast<const float*>(view.buf);
  } else {
    std::vector<char> raw(static_cast<std::size_t>(view.len));
    // Gathers the elements row by row whatever the strides are, so a transposed or stepped array
    // ends up in the same layout as a plain one. A float64 matrix takes this path even when
    // contiguous, because it has to be narrowed. For shape [2, 3] in float64, `raw` has 48 bytes
    // and `contiguous` 6 floats.
    if (PyBuffer_ToContiguous(raw.data(), &view, view.len, 'C') != 0) return fail(nullptr, "");
    contiguous.resize(n * d);
    if (f32) {
      std::memcpy(contiguous.data(), raw.data(), n * d * 4);
    } else {
      const auto* src = reinterpret_cast<const double*>(raw.data());
      for (std::size_t i = 0; i < n * d; ++i) contiguous[i] = static_cast<float>(src[i]);
    }
    rows32 = contiguous.data();
  }
  std::vector<MemoryInput> inputs;
  inputs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    MemoryInput in;
    in.ns = has_namespaces ? namespaces[i] : "default";
    in.key = keys[i];
    in.payload = has_payloads ? payloads[i] : "";
    if (metadatas != nullptr) {
      PyObject* m = PyList_GetItem(metadatas, static_cast<Py_ssize_t>(i));
      // None leaves the metadata of this row empty. `m` is borrowed from `metadatas`, which is
      // therefore kept until after the loop.
      if (m != Py_None) {
        if (!PyDict_Check(m)) {
          return fail(PyExc_TypeError, "metadatas elements must be dicts or None");
        }
        if (!py_dict_to_metadata(m, in.metadata)) return fail(nullptr, "");
      }
    }
    if (ttls) in.ttl_ms = (*ttls)[i];
    // Row i covers the floats from i*d up to but not including (i+1)*d: with d = 3, row 1 is
    // elements 3 to 5. The copy gives each input its own storage, independent of the view.
    in.vector = std::vector<float>(rows32 + i * d, rows32 + (i + 1) * d);
    inputs.push_back(std::move(in));
  }
  auto stored = call_engine_entered(c, std::move(*guard),
                                    [&](Embedded& db) { return db.put_batch(std::move(inputs)); });
  // Runs before the result is tested, so both outcomes release the view and the metadata list;
  // `fail` must not be called after this point, or they would be released twice.
  PyBuffer_Release(&view);
  Py_XDECREF(metadatas);
  if (!stored) return nullptr;
  return records_list(std::move(*stored));
}

// All three names are required and are copied into C++ strings before the engine runs. The 0
// returned by the lambda only gives Result a value to carry; Python receives None on success.
PyObject* client_supersede(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 3> kNames = {"namespace", "old_key", "new_key"};
  PyObject* a[3];
  std::string ns, old_key, new_key;
  if (!parse_args("Client.supersede()", kNames, 3, args, kwargs, a) ||
      !extract_str(a[0], "namespace", ns) || !extract_str(a[1], "old_key", old_key) ||
      !extract_str(a[2], "new_key", new_key)) {
    return nullptr;
  }
  auto done = call_engine(reinterpret_cast<ClientObject*>(self), [&](Embedded& db) -> Result<int> {
    ZR_TRY(db.supersede(ns, old_key, new_key));
    return 0;
  });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

// Returns the engine's number as a Python int.
PyObject* client_purge_expired(PyObject* self, PyObject*) {
  auto n = call_engine(reinterpret_cast<ClientObject*>(self),
                       [](Embedded& db) { return db.purge_expired(); });
  if (!n) return nullptr;
  return PyLong_FromUnsignedLongLong(*n);
}

}  // namespace zuruver::py
