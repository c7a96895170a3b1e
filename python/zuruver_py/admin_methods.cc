/*
 * Implements the maintenance methods of the Python Client and hands their entries to the caller's
 * method table. A typical method unpacks its arguments into C++ values, runs one operation on the
 * engine through call_engine, and turns the result into None, a number, a dict or a list. An empty
 * result from call_engine means the Python exception is already set, so the method just returns
 * null. The report converters share DictBuilder, which carries a failure through a whole chain of
 * fields. The hardware profile is the exception: it calls two Python methods on the client and
 * merges their dicts.
 */
#include "zuruver_py/admin_methods.h"

#include <array>
#include <iterator>
#include <string>
#include <utility>

#include "zuruver_py/args.h"
#include "zuruver_py/client.h"
#include "zuruver_py/convert.h"
#include "zuruver_py/errors.h"
#include "zuruver_py/helpers.h"
#include "zuruver_py/node_methods.h"

namespace zuruver::py {
namespace {

using memory::Embedded;

// Runs a handle operation that returns only success; None or null with the exception set.
template <class F>
PyObject* run_status(PyObject* self, F&& op) {
  // The operation yields only a status, so success is wrapped as a `true` that nobody reads;
  // ZR_TRY passes an error on as the result.
  auto done = call_engine(as_client(self), [&](Embedded& db) -> Result<bool> {
    ZR_TRY(op(db));
    return true;
  });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

// Builds a dict from (key, new reference) pairs in order; steals every value, null on failure.
class DictBuilder {
 public:
  // If the dict cannot be created, the builder starts in its failed state, where each `set` only
  // drops its value and `release` returns null.
  DictBuilder() : d_(PyDict_New()) {}
  // Frees the dict only if `release` was not called, since that leaves the pointer null.
  ~DictBuilder() { Py_XDECREF(d_); }
  // A copy would own the same reference and release it twice.
  DictBuilder(const DictBuilder&) = delete;
  DictBuilder& operator=(const DictBuilder&) = delete;

  DictBuilder& set(const char* key, PyObject* value) {
    if (d_ != nullptr && value != nullptr && PyDict_SetItemString(d_, key, value) == 0) {
      // The dict took its own reference, so the one handed in is given up here.
      Py_DECREF(value);
      return *this;
    }
    // Reached when the dict is already gone, the value could not be made, or the insert failed.
    // Dropping the dict makes the failure stick, so callers can chain fields without checking each
    // one and test only what `release` returns.
    Py_XDECREF(value);
    Py_CLEAR(d_);
    return *this;
  }
  DictBuilder& u64(const char* key, std::uint64_t v) {
    return set(key, PyLong_FromUnsignedLongLong(v));
  }
  DictBuilder& flag(const char* key, bool v) { return set(key, PyBool_FromLong(v)); }
  DictBuilder& str(const char* key, const std::string& v) {
    // Bytes that are not valid UTF-8 become replacement characters instead of failing the whole
    // report.
    return set(key, PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
  }
  // Passes the reference to the caller; null means some step failed.
  PyObject* release() {
    PyObject* d = d_;
    d_ = nullptr;
    return d;
  }

 private:
  PyObject* d_;
};

PyObject* text_list(const std::vector<std::string>& items) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s =
        PyUnicode_DecodeUTF8(items[i].data(), static_cast<Py_ssize_t>(items[i].size()), "replace");
    if (s == nullptr) {
      // Dropping the list also frees the strings already stored in it.
      Py_DECREF(l);
      return nullptr;
    }
    // The list takes over the reference to `s`, so it must not be released here.
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), s);
  }
  return l;
}

PyObject* rebuild_report_to_pydict(const memory::IndexRebuildReport& r) {
  DictBuilder d;
  d.u64("scanned_nodes", r.scanned_nodes)
      .u64("indexed_vectors", r.indexed_vectors)
      .u64("skipped_tombstones", r.skipped_tombstones)
      .u64("duration_ms", r.duration_ms)
      .u64("derived_rebuild_ms", r.derived_rebuild_ms)
      .str("index_path", r.index_path)
      .flag("success", r.success);
  return d.release();
}

PyObject* audit_report_to_pydict(const memory::TextIndexAuditReport& r) {
  // A failed decode leaves this null, which the builder treats as a failure like any other.
  PyObject* filter = nullptr;
  if (r.namespace_filter) {
    filter = PyUnicode_DecodeUTF8(r.namespace_filter->data(),
                                  static_cast<Py_ssize_t>(r.namespace_filter->size()), "replace");
  } else {
    // The builder takes over a reference to each value, so None needs one of its own.
    Py_INCREF(Py_None);
    filter = Py_None;
  }
  DictBuilder d;
  d.set("schema_version", PyLong_FromUnsignedLong(r.schema_version))
      .str("tokenizer", r.tokenizer)
      .set("tokenizer_version", PyLong_FromUnsignedLong(r.tokenizer_version))
      .str("key_format", r.key_format)
      .set("namespace_filter", filter)
      .set("namespaces_audited", text_list(r.namespaces_audited))
      .u64("records_scanned", r.records_scanned)
      .u64("expected_entries", r.expected_entries)
      .u64("actual_entries", r.actual_entries)
      .u64("missing_entries", r.missing_entries)
      .u64("unexpected_entries", r.unexpected_entries)
      .u64("value_mismatches", r.value_mismatches)
      .u64("unreadable_entries", r.unreadable_entries)
      .u64("mismatches", r.mismatches)
      .flag("deep_audit", r.deep_audit)
      .u64("position_errors", r.position_errors)
      .u64("tf_errors", r.tf_errors)
      .u64("df_errors", r.df_errors)
      .u64("doc_len_errors", r.doc_len_errors)
      .u64("logical_corruptions", r.logical_corruptions)
      .flag("state_valid", r.state_valid)
      .str("state_status", r.state_status)
      .u64("duration_ms", r.duration_ms)
      .flag("passed", r.passed)
      .str("status", r.status);
  return d.release();
}

PyObject* repair_report_to_pydict(const memory::TextIndexRebuildReport& r) {
  DictBuilder d;
  d.u64("record_count", r.record_count)
      .u64("posting_entries", r.posting_entries)
      .u64("doc_stats_entries", r.doc_stats_entries)
      .u64("term_stats_entries", r.term_stats_entries)
      .u64("namespace_stats_entries", r.namespace_stats_entries)
      .u64("duration_ms", r.duration_ms)
      .flag("success", r.success);
  return d.release();
}

PyObject* client_flush(PyObject* self, PyObject*) {
  return run_status(self, [](Embedded& db) { return db.flush(); });
}

PyObject* client_compact_wal(PyObject* self, PyObject*) {
  return run_status(self, [](Embedded& db) -> Status { return db.compact_wal(); });
}

PyObject* client_rebuild_index(PyObject* self, PyObject*) {
  auto report = call_engine(as_client(self), [](Embedded& db) { return db.rebuild_index(); });
  if (!report) return nullptr;
  return rebuild_report_to_pydict(*report);
}

// A bool, or NumPy's bool scalar; an int (1 included) is refused.
bool extract_flag(PyObject* obj, const char* param, bool& out) {
  // NumPy's bool scalar is not a subclass of Python's bool, so PyBool_Check misses it and it is
  // handled here. An omitted argument arrives as null and goes to extract_bool with the rest.
  if (obj != nullptr && !PyBool_Check(obj) && is_numpy_bool_scalar(obj)) {
    const int truth = PyObject_IsTrue(obj);
    // A negative result means the truth test raised; the note adds the parameter's name to that
    // exception.
    if (truth < 0) {
      add_param_note(param);
      return false;
    }
    out = truth == 1;
    return true;
  }
  return extract_bool(obj, param, false, out);
}

PyObject* client_audit_text_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"namespace", "deep"};
  PyObject* a[2];
  std::optional<std::string> ns;
  bool deep = false;
  // No argument is required. The conversions run left to right and stop at the first failure,
  // which has set its exception.
  if (!parse_args("Client.audit_text_index()", kNames, 0, args, kwargs, a) ||
      !extract_opt_str(a[0], "namespace", ns) || !extract_flag(a[1], "deep", deep)) {
    return nullptr;
  }
  auto report = call_engine(as_client(self), [&](Embedded& db) {
    std::optional<std::string_view> filter;
    // The view points into `ns`, a C++ string that outlives the engine call, so it does not depend
    // on the Python argument.
    if (ns) filter = *ns;
    return deep ? db.audit_text_index_deep(filter) : db.audit_text_index(filter);
  });
  if (!report) return nullptr;
  return audit_report_to_pydict(*report);
}

PyObject* client_repair_text_index(PyObject* self, PyObject*) {
  auto report = call_engine(as_client(self), [](Embedded& db) { return db.repair_text_index(); });
  if (!report) return nullptr;
  return repair_report_to_pydict(*report);
}

// The entries of operational_metrics that the hardware profile copies, in the order they are
// added.
constexpr std::array<const char*, 7> kTelemetryKeys = {
    "process_rss_bytes",       "process_virtual_bytes", "hnsw_nodes_count",
    "hnsw_logical_bytes",      "mmap_resident_bytes",   "volatile_cache_entries",
    "volatile_cache_cap_bytes"};

// Composed of two public calls, so it behaves exactly as they do (the metrics call is gated).
PyObject* client_hardware_profile(PyObject* self, PyObject*) {
  // The lookup goes through the object itself, so a subclass that overrides either method changes
  // this result too.
  PyObject* caps = PyObject_CallMethod(self, "capabilities", nullptr);
  if (caps == nullptr) return nullptr;
  PyObject* metrics = PyObject_CallMethod(self, "operational_metrics", nullptr);
  if (metrics == nullptr) {
    Py_DECREF(caps);
    return nullptr;
  }
  PyObject* out = PyDict_New();
  // A method call can return any object, so both results are checked before the dict functions
  // touch them. The first failed step turns `ok` false and the later ones are skipped.
  bool ok = out != nullptr && PyDict_Check(caps) && PyDict_Check(metrics) &&
            PyDict_Update(out, caps) == 0;
  for (const char* key : kTelemetryKeys) {
    if (!ok) break;
    // A metric that is absent is left out without an error. One that shares its name with a
    // capability replaces it, because the metrics are written second.
    PyObject* v = PyDict_GetItemString(metrics, key);  // borrowed
    if (v != nullptr) ok = PyDict_SetItemString(out, key, v) == 0;
  }
  // Both inputs are released on success and failure alike, as `out` holds its own references to
  // the values.
  Py_DECREF(caps);
  Py_DECREF(metrics);
  if (!ok) {
    // A failed type check sets no exception by itself, and returning null without one would
    // surface in Python as a SystemError.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected dict results");
    Py_XDECREF(out);
    return nullptr;
  }
  return out;
}

PyObject* client_compact_layout(PyObject* self, PyObject*) {
  auto n = call_engine(as_client(self), [](Embedded& db) { return db.compact_layout(); });
  if (!n) return nullptr;
  return PyLong_FromUnsignedLongLong(*n);
}

PyObject* client_reindex_hnsw_from_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"namespace", "page_size"};
  PyObject* a[2];
  std::string ns;
  // Stays in force when the caller omits `page_size`, since the extraction is then skipped.
  std::uint64_t page_size = 1000;
  if (!parse_args("Client.reindex_hnsw_from_text()", kNames, 1, args, kwargs, a) ||
      !extract_str(a[0], "namespace", ns) ||
      (a[1] != nullptr && !extract_u64(a[1], "page_size", page_size))) {
    return nullptr;
  }
  // Always passed as given; the handle clamps it to 1..1000.
  auto report = call_engine(as_client(self),
                            [&](Embedded& db) { return db.reindex_hnsw_from_text(ns, page_size); });
  if (!report) return nullptr;
  return rebuild_report_to_pydict(*report);
}

PyObject* client_recover_archived_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> kNames = {"summary_id"};
  PyObject* a[1];
  std::string text;
  if (!parse_args("Client.recover_archived_nodes()", kNames, 1, args, kwargs, a) ||
      !extract_str(a[0], "summary_id", text)) {
    return nullptr;
  }
  // The id is taken as text and checked before the engine is called, so a malformed one changes
  // nothing.
  const std::optional<NodeId> id = parse_summary_id(text);
  if (!id) {
    // Goes through the shared error mapping, so the caller gets the exception class used for any
    // invalid input error.
    raise_mapped(map_tarnu_error(Error::invalid_input("Invalid summary_id: " + text)));
    return nullptr;
  }
  auto nodes =
      call_engine(as_client(self), [&](Embedded& db) { return db.recover_archived_nodes(*id); });
  if (!nodes) return nullptr;
  // The engine call is complete by now; if building the list fails, nothing here undoes it.
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(nodes->size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    PyObject* d = node_to_pydict((*nodes)[i]);
    if (d == nullptr) {
      // Releases the list together with the node dicts already placed in it.
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), d);
  }
  return l;
}

// Keyword methods take three arguments while PyCFunction is declared with two, hence the cast by
// way of a neutral function type. Such an entry must carry METH_KEYWORDS, or Python would call it
// with the wrong number of arguments.
#define ZR_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

}  // namespace

std::optional<NodeId> parse_summary_id(std::string_view text) {
  // Only one plus sign is removed: "+42" becomes "42", while "++42" becomes "+42" and is refused
  // below. The empty check comes first because an empty view has no front character.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_node_id(text);  // digits only, at least one, below 2^128
}

void append_admin_methods(std::vector<PyMethodDef>& out) {
  // The entries are copied into `out`, and their names and docs are string literals, so the
  // pointers stay valid for the life of the module. In each doc, the text before the "--" line is
  // what Python shows as the method's signature.
  static const PyMethodDef defs[] = {
      {"flush", client_flush, METH_NOARGS,
       "flush($self)\n--\n\nMake everything written so far durable.\nGIL Policy: RELEASED "
       "\xE2\x80\x94 allows Python threads to run during the flush."},
      {"compact_wal", client_compact_wal, METH_NOARGS,
       "compact_wal($self)\n--\n\nFlush, then compact the write-ahead log."},
      {"rebuild_index", client_rebuild_index, METH_NOARGS,
       "rebuild_index($self)\n--\n\nRebuild the vector index and the derived memory indexes; "
       "returns the rebuild report dict."},
      {"audit_text_index", ZR_KW(client_audit_text_index), METH_VARARGS | METH_KEYWORDS,
       "audit_text_index($self, namespace=None, deep=False)\n--\n\nCompare the text index with "
       "the records (deep: values too); changes nothing."},
      {"repair_text_index", client_repair_text_index, METH_NOARGS,
       "repair_text_index($self)\n--\n\nRebuild the whole text index from the records."},
      {"hardware_profile", client_hardware_profile, METH_NOARGS,
       "hardware_profile($self)\n--\n\nThe capabilities followed by the memory telemetry."},
      {"compact_layout", client_compact_layout, METH_NOARGS,
       "compact_layout($self)\n--\n\nRewrite the vector store in graph order; returns the number "
       "of nodes compacted."},
      {"reindex_hnsw_from_text", ZR_KW(client_reindex_hnsw_from_text), METH_VARARGS | METH_KEYWORDS,
       "reindex_hnsw_from_text($self, namespace, page_size=1000)\n--\n\nList the namespace's "
       "records page by page, then rebuild the vector index; returns the rebuild report dict."},
      {"recover_archived_nodes", ZR_KW(client_recover_archived_nodes), METH_VARARGS | METH_KEYWORDS,
       "recover_archived_nodes($self, summary_id)\n--\n\nRe-activate the nodes archived under a "
       "summary node (its id in decimal); returns their node dicts."},
  };
  out.insert(out.end(), std::begin(defs), std::end(defs));
}

}  // namespace zuruver::py
