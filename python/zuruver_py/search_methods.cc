/*
 * Gives the Python client its search methods, from a single hybrid search to parallel batches, and
 * turns their results into Python objects. Arguments become plain C++ values before the engine
 * runs, an operation guard holds the gate open around the engine call, and hits become Python
 * objects only once the interpreter lock is held again. A helper that returns nullptr or false is
 * taken to have set a Python exception, so its caller just releases what it owns and returns.
 * Batch searches share one thread pool, and within a call their workers share a stop flag and a
 * mutex-guarded error. The method table at the end is handed out as a span.
 */
#include "zuruver_py/search_methods.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/embedded_search.h"
#include "zuruver_py/args.h"
#include "zuruver_py/client.h"
#include "zuruver_py/convert.h"
#include "zuruver_py/helpers.h"
#include "zuruver_py/types.h"

namespace zuruver::py {
namespace {

using memory::Embedded;
using search::MemorySearchRequest;

// A hit as handed to Python: the record and its score (a per-hit explanation is dropped). The
// records are boxed before the interpreter lock is taken back, so that building the hits under
// it allocates only the Python objects.
using PlainHits = std::vector<std::pair<std::unique_ptr<memory::MemoryRecord>, float>>;

// Takes the hits by value so that the records can be moved out rather than copied. Order is kept,
// so a best-first list stays best-first. It touches no Python object, which is why it can run
// inside the engine callbacks and on pool workers.
PlainHits plain_hits(search::HitList hits) {
  PlainHits out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    out.emplace_back(std::make_unique<memory::MemoryRecord>(std::move(h.record)), h.score);
  }
  return out;
}

// Needs the GIL. Each record moves into its Python hit, so the vector's entries are spent as the
// list fills; records not yet reached when a hit fails are freed with the vector.
PyObject* hit_list_to_py(PlainHits hits) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(hits.size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    PyObject* h = make_search_hit(std::move(hits[i].first), hits[i].second);
    if (h == nullptr) {
      // Slots not yet filled are NULL, which list deallocation accepts, so a half-built list can
      // be dropped here along with the hits already stored in it.
      Py_DECREF(l);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to h, so there is no Py_DECREF for it.
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), h);
  }
  return l;
}

// Builds (node_id, distance) tuples in the order of the ids. The score is widened from its stored
// type to double, as the "d" format requires.
PyObject* scored_ids_to_py(const index::ScoredIds& ids) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = u128_to_py(ids[i].first);
    // "N" hands the id's reference to the tuple, where "O" would add one and leak the id. A failed
    // id yields a null tuple, so both failures share the one cleanup below.
    PyObject* t = id ? Py_BuildValue("(Nd)", id, static_cast<double>(ids[i].second)) : nullptr;
    if (t == nullptr) {
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), t);
  }
  return l;
}

// Names the object's type for error messages and falls back to "object" if the name can't be
// obtained. It clears the pending Python error before returning, so call it before raising, as the
// callers do by using it while they build the message.
std::string py_type_name(PyObject* obj) {
  PyObject* t = PyObject_Type(obj);
  std::string name = "object";
  if (t != nullptr) {
    PyObject* n = PyType_GetName(reinterpret_cast<PyTypeObject*>(t));
    if (n != nullptr) {
      // The characters belong to n, so they are copied into name before n is released.
      if (const char* s = PyUnicode_AsUTF8AndSize(n, nullptr)) name = s;
      Py_DECREF(n);
    }
    PyErr_Clear();
    Py_DECREF(t);
  }
  return name;
}

// None or absent, or a dict (subclasses too).
bool dict_or_none_arg(PyObject* obj, const char* param) {
  // Looks only at the type. The contents of the dict are converted later, which is why a dict with
  // a bad value passes here and can still fail the call afterwards.
  if (obj == nullptr || obj == Py_None || PyDict_Check(obj)) return true;
  PyErr_SetString(
      PyExc_TypeError,
      fmt::format("'{}' object cannot be converted to 'dict'", py_type_name(obj)).c_str());
  add_param_note(param);
  return false;
}

// An int, or an object with an index conversion, from 0 to 2^64 - 1.
bool extract_index_u64(PyObject* obj, const char* param, std::uint64_t& out) {
  // Plain ints need no index conversion, and objects without one go on unchanged so that
  // extract_u64 decides about them. Only the remaining case, such as a NumPy integer scalar, is
  // first turned into an int.
  if (PyLong_Check(obj) || !PyIndex_Check(obj)) return extract_u64(obj, param, out);
  PyObject* i = PyNumber_Index(obj);
  if (i == nullptr) {
    add_param_note(param);
    return false;
  }
  const bool ok = extract_u64(i, param, out);
  // PyNumber_Index returned a new reference, which is released whether or not the value was in
  // range.
  Py_DECREF(i);
  return ok;
}

// Converts to double and then narrows to float, so a value such as 0.1 is stored as the nearest
// float. None and an absent argument both leave out empty, which is distinct from a threshold of
// 0.
bool extract_opt_f32(PyObject* obj, const char* param, std::optional<float>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  const double v = PyFloat_AsDouble(obj);
  // PyFloat_AsDouble reports failure as -1.0, which is also a legal value. Only a pending
  // exception tells them apart: an argument of -1.0 gets past this test and is stored.
  if (v == -1.0 && PyErr_Occurred()) {
    add_param_note(param);
    return false;
  }
  out = static_cast<float>(v);
  return true;
}

// An empty result means the gate was not entered, and callers then return nullptr at once.
// Otherwise the guard keeps the operation open until it is destroyed, so an early return after
// this point leaves the gate without further code.
std::optional<ffi::OpGuard> enter_gate(ClientObject* c) {
  std::optional<ffi::OpGuard> guard;
  enter(c, guard);
  return guard;
}

// The options `search` and `search_multi` share, as extracted before the gate.
struct SearchArgs {
  // The object pointers in this struct are borrowed from the call's arguments. They are valid only
  // while the method that filled them is running and must not be released or kept.
  PyObject* vector = nullptr;
  PyObject* filters = nullptr;
  std::optional<std::string> text_query;
  // This default and those below have to agree with the signatures in the docstrings, which are
  // written separately in the method table.
  std::uint64_t top_k = 10;
  std::optional<std::string> metric;
  // Not read by convert_search_args; client_search parses it itself and passes the result beside
  // the request.
  std::optional<std::string> method;
  bool explain = false;
  bool exclude_superseded = false;
  PyObject* sparse = nullptr;
  std::optional<float> min_confidence;
  std::optional<std::uint64_t> as_of_ms;
  PyObject* valid_window = nullptr;
  bool include_quarantined = false;
};

// Fills the request from the extracted arguments, in the conversion order of `search`.
bool convert_search_args(const SearchArgs& a, MemorySearchRequest& r) {
  // The order of these steps decides which exception the caller sees when several arguments are
  // bad: metric, then vector, sparse query, filters and window. The namespace is not set here and
  // stays the caller's job.
  if (!parse_distance_metric(a.metric, r.distance_metric)) return false;
  if (!extract_vector(a.vector, r.query_vector)) return false;
  if (a.sparse != nullptr && a.sparse != Py_None &&
      !py_dict_to_sparse_vector(a.sparse, r.query_sparse)) {
    return false;
  }
  FieldMap filters;
  // The converter takes None for "no filters", so an absent argument is replaced by None first
  // instead of being passed on as a null pointer.
  if (!py_dict_to_metadata(a.filters ? a.filters : Py_None, filters)) return false;
  r.filters = std::move(filters);
  r.top_k = clamp_top_k(a.top_k);
  if (a.valid_window != nullptr && a.valid_window != Py_None) {
    // Conversion can succeed and still leave the window empty. In that case the request keeps its
    // own default rather than receiving a window without bounds.
    std::optional<memory::ValidWindow> w;
    if (!py_valid_window(a.valid_window, w)) return false;
    if (w) r.valid_window = search::ValidWindow{w->from_ms, w->to_ms};
  }
  r.text_query = a.text_query;
  r.explain = a.explain;
  r.exclude_superseded = a.exclude_superseded;
  r.include_quarantined = a.include_quarantined;
  r.min_confidence = a.min_confidence;
  r.as_of_ms = a.as_of_ms;
  return true;
}

// Reads a field of a request element: a dict key, or an attribute of any other object. None and
// a missing name are absent (nullptr, true). For a dict an error of the lookup is raised; for an
// object a missing attribute is absent, and any other error while reading it is raised only
// when `strict` (otherwise it reads as absent).
bool request_field(PyObject* el, const char* name, bool strict, PyObject*& out) {
  // Cleared first, so a caller can rely on out being null on failure and for an absent field.
  // Whatever out held before is overwritten, not released. When out is set, the caller owns the
  // reference.
  out = nullptr;
  if (PyDict_Check(el)) {
    PyObject* key = PyUnicode_FromString(name);
    if (key == nullptr) return false;
    // Unlike PyDict_GetItem, this variant leaves lookup errors pending. A null result therefore
    // has two meanings, and the test below separates a missing key from, say, a failing
    // comparison.
    PyObject* v = PyDict_GetItemWithError(el, key);
    Py_DECREF(key);
    if (v == nullptr) return !PyErr_Occurred();
    if (v != Py_None) {
      // The dict lookup gives a borrowed reference, while the attribute path below gives an owned
      // one. Taking a reference here lets callers release both in the same way.
      Py_INCREF(v);
      out = v;
    }
    return true;
  }
  PyObject* v = PyObject_GetAttrString(el, name);
  if (v == nullptr) {
    // The order of the two tests matters: a lenient read drops the error whatever its type, and
    // only a strict read goes on to ask whether the attribute was simply missing.
    if (!strict || PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return true;
    }
    // Reading it failed: the search must not go on as if the field were not there.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Takes the exception out of the interpreter, since str() on its value must not run with an
    // error still pending. The original type is then dropped: a property raising
    // ValueError("boom") for filters surfaces as a TypeError ending in "could not be read: boom".
    PyErr_Fetch(&type, &value, &tb);
    std::string what = "error";
    if (value != nullptr) {
      if (PyObject* s = PyObject_Str(value)) {
        if (const char* c = PyUnicode_AsUTF8AndSize(s, nullptr)) what = c;
        Py_DECREF(s);
      }
    }
    // str() or the UTF-8 conversion may itself have failed. That error is discarded and the text
    // stays "error".
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("search request '{}' could not be read: {}", name, what).c_str());
    return false;
  }
  if (v == Py_None) {
    Py_DECREF(v);
    return true;
  }
  out = v;
  return true;
}

// Owns one field's reference for the length of a scope, so the many early returns in
// search_request_from_py need no cleanup. Use a fresh one per field, because request_field
// overwrites p without releasing it, and don't copy it, because both copies would release the same
// reference.
struct FieldRef {
  PyObject* p = nullptr;
  ~FieldRef() { Py_XDECREF(p); }
};

// Converts one batch element, a dict or an object with attributes, into a request and its index
// method. Fields are read in a fixed order and the first bad one raises. An absent optional field
// leaves the request as it was constructed, except for top_k and the metric, which are resolved
// explicitly. Other keys or attributes of the element are not looked at.
bool search_request_from_py(PyObject* el, std::uint64_t fallback_top_k, MemorySearchRequest& r,
                            std::optional<IndexType>& method) {
  FieldRef f;
  if (!request_field(el, "namespace", false, f.p)) return false;
  // None counts as absent, so {"namespace": None} raises this ValueError and not the TypeError for
  // a wrong type below.
  if (f.p == nullptr) {
    PyErr_SetString(PyExc_ValueError, "search request missing required field 'namespace'");
    return false;
  }
  if (!PyUnicode_Check(f.p)) {
    PyErr_SetString(PyExc_TypeError, "search request 'namespace' must be a str");
    return false;
  }
  if (!extract_str(f.p, "namespace", r.ns)) return false;

  FieldRef v;
  if (!request_field(el, "query_vector", false, v.p)) return false;
  if (v.p != nullptr && !extract_vector(v.p, r.query_vector)) return false;

  // Filters that cannot be read, or are not a dict, fail the request: searching without them
  // would return records the caller excluded.
  FieldRef fl;
  // The only strict read: an attribute that exists but raises stops the request, while one that
  // does not exist still means "no filters".
  if (!request_field(el, "filters", true, fl.p)) return false;
  if (fl.p != nullptr) {
    if (!PyDict_Check(fl.p)) {
      PyErr_SetString(
          PyExc_TypeError,
          fmt::format("search request 'filters' must be a dict, got '{}'", py_type_name(fl.p))
              .c_str());
      return false;
    }
    FieldMap filters;
    if (!py_dict_to_metadata(fl.p, filters)) return false;
    r.filters = std::move(filters);
  }

  FieldRef sp;
  if (!request_field(el, "query_sparse", false, sp.p)) return false;
  if (sp.p != nullptr) {
    if (!PyDict_Check(sp.p)) {
      PyErr_SetString(
          PyExc_TypeError,
          "search request 'query_sparse' must be a dict of dimension\xE2\x86\x92weight");
      return false;
    }
    if (!py_dict_to_sparse_vector(sp.p, r.query_sparse)) return false;
  }

  FieldRef t;
  if (!request_field(el, "text_query", false, t.p)) return false;
  if (t.p != nullptr) {
    if (!PyUnicode_Check(t.p)) {
      PyErr_SetString(PyExc_TypeError, "search request 'text_query' must be a str");
      return false;
    }
    std::string text;
    if (!extract_str(t.p, "text_query", text)) return false;
    r.text_query = std::move(text);
  }

  FieldRef k;
  if (!request_field(el, "top_k", false, k.p)) return false;
  // The element's own value wins over the batch-wide one, and the clamp applies to either. With a
  // batch top_k of 5, an element holding top_k 2 searches for 2, and one with top_k missing or
  // None searches for 5.
  std::uint64_t top_k = fallback_top_k;
  if (k.p != nullptr && !extract_u64(k.p, "top_k", top_k)) return false;
  r.top_k = clamp_top_k(top_k);

  FieldRef m;
  if (!request_field(el, "distance_metric", false, m.p)) return false;
  std::optional<std::string> metric;
  if (m.p != nullptr) {
    if (!PyUnicode_Check(m.p)) {
      PyErr_SetString(PyExc_TypeError, "search request 'distance_metric' must be a str");
      return false;
    }
    // Creates the string to extract into. If the field was absent the optional stays empty, which
    // leaves the choice of default to parse_distance_metric.
    metric.emplace();
    if (!extract_str(m.p, "distance_metric", *metric)) return false;
  }
  if (!parse_distance_metric(metric, r.distance_metric)) return false;

  FieldRef e;
  if (!request_field(el, "explain", false, e.p)) return false;
  if (e.p != nullptr) {
    if (!PyBool_Check(e.p)) {
      PyErr_SetString(PyExc_TypeError, "search request 'explain' must be a bool");
      return false;
    }
    // Comparing pointers is enough, because Python has exactly two bool objects and the check
    // above has let only those through. An int such as 1 has already been rejected.
    r.explain = e.p == Py_True;
  }

  FieldRef me;
  if (!request_field(el, "method", false, me.p)) return false;
  std::optional<std::string> method_text;
  if (me.p != nullptr) {
    if (!PyUnicode_Check(me.p)) {
      PyErr_SetString(PyExc_TypeError, "search request 'method' must be a str");
      return false;
    }
    method_text.emplace();
    if (!extract_str(me.p, "method", *method_text)) return false;
  }
  // An absent method is passed on as an empty optional, so the parser decides what that means in
  // the same way as for search().
  return parse_search_method(method_text, method);
}

// A list or tuple (any sequence but a str), as a new list.
PyObject* as_sequence(PyObject* obj, const char* param) {
  // A str would pass the sequence check and be split into characters, so namespaces="abc" would
  // search "a", "b" and "c". It is refused before that can happen.
  if (PyUnicode_Check(obj) || PyDict_Check(obj) || !PySequence_Check(obj)) {
    PyErr_SetString(
        PyExc_TypeError,
        fmt::format("'{}' object cannot be converted to 'Sequence'", py_type_name(obj)).c_str());
    add_param_note(param);
    return nullptr;
  }
  // Copies even when the argument is already a list. Converting the elements can run Python code
  // that changes the caller's list, and the copy keeps both the length and the element references
  // stable meanwhile.
  PyObject* l = PySequence_List(obj);
  if (l == nullptr) add_param_note(param);
  return l;
}

// The process-wide data-parallel pool: one worker per processor, created on first use.
tbb::task_arena& batch_pool() {
  // C++ initialises a local static once even when threads race to it, so concurrent batch calls
  // end up sharing one arena instead of creating their own.
  static tbb::task_arena arena;
  return arena;
}

// Runs fn(i) for every index on the pool; each part goes item by item in input order and stops
// taking items once `stop` is set.
template <class F>
void run_on_pool(std::size_t n, const std::atomic<bool>& stop, F&& fn) {
  // execute and parallel_for return only when the work is done. That is what allows the lambdas to
  // capture the caller's locals by reference.
  batch_pool().execute([&] {
    // The grain size of 1 allows a range to be split down to single items, so one slow search need
    // not hold up others grouped with it.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          // Relaxed order suffices because the flag carries no data, only the wish
                          // to stop. A worker may see it late and run another item; an item
                          // already started runs to its end.
                          if (stop.load(std::memory_order_relaxed)) return;
                          fn(i);
                        }
                      });
  });
}

// Searches of a batch run on the pool per part of this many.
constexpr std::size_t kBatchPart = 256;

// Runs `call(i)` for i in [0, n) on the batch pool without the GIL, each result into its own
// slot of `out`; stops early on a failure and returns the error of the lowest failing index.
// A Python signal handler that raises ends it between parts: `interrupted`, the exception set.
template <class T, class F>
std::optional<Error> run_batch(const ClientObject* c, std::size_t n, std::vector<T>& out,
                               bool& interrupted, F&& call) {
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::optional<std::pair<std::size_t, Error>> earliest;  // guarded by error_mu
  // The handle is copied while the GIL is still held, and the workers use that copy instead of
  // reading the Python object's field.
  Embedded handle = *c->inner;
  // From here to PyEval_RestoreThread no Python object may be touched, by this thread or by the
  // workers. The callback must therefore work on C++ values alone.
  PyThreadState* ts = PyEval_SaveThread();
  free_released_records();
  // In parts, so that a pending Ctrl-C is seen between them.
  for (std::size_t begin = 0; begin < n && !failed.load(); begin += kBatchPart) {
    // Not checked before the first part, so a batch of up to 256 items runs without looking for
    // signals. The saved thread state is passed along because this thread does not hold the GIL at
    // this point.
    if (begin > 0 && signals_pending(ts)) {
      interrupted = true;
      // Leaves the loop instead of returning, so that the GIL is taken back below.
      break;
    }
    // j counts within the part and i within the whole batch. For n = 600 the parts start at 0, 256
    // and 512 and hold 256, 256 and 88 items; j = 3 in the last part is item 515.
    run_on_pool(std::min(kBatchPart, n - begin), failed, [&](std::size_t j) {
      const std::size_t i = begin + j;
      auto r = call(handle, i);
      if (r) {
        // Needs no lock, since each index has its own slot. The vector must already hold n
        // elements and must not be resized while workers run.
        out[i] = std::move(*r);
        return;
      }
      // Raised before waiting for the mutex, so other workers can stop taking items as soon as
      // possible.
      failed.store(true);
      std::lock_guard lk(error_mu);
      // Failures arrive in any order, so the lowest index seen is kept: if item 7 fails first and
      // item 3 after it, 3 replaces 7, and a later failure of 9 is ignored. Items skipped because
      // of the stop flag cannot contribute an error.
      if (!earliest || i < earliest->first) earliest.emplace(i, std::move(r.error()));
    });
  }
  PyEval_RestoreThread(ts);
  // The workers have finished, so earliest can be read without the mutex. An interrupted run also
  // returns an empty optional, so the caller has to test interrupted before taking "no error" as
  // success.
  if (interrupted || !earliest) return std::nullopt;
  return std::move(earliest->second);
}

// ---------------------------------------------------------------------------------------------
// Methods

PyObject* client_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 14> kNames = {
      "namespace",       "query_vector", "filters",      "text_query",         "top_k",
      "distance_metric", "method",       "explain",      "exclude_superseded", "query_sparse",
      "min_confidence",  "as_of_ms",     "valid_window", "include_quarantined"};
  // Positions follow kNames, so a[9] is query_sparse and a[12] is valid_window. Adding or moving a
  // name means renumbering the uses below as well as the docstring's signature.
  PyObject* a[14];
  if (!parse_args("Client.search()", kNames, 2, args, kwargs, a)) return nullptr;
  std::string ns;
  SearchArgs s;
  s.vector = a[1];
  s.filters = a[2];
  s.sparse = a[9];
  s.valid_window = a[12];
  // Evaluated left to right, so the first bad argument in this order raises. These checks come
  // before the gate; the vector and the contents of the dicts are converted after it, so a refusal
  // by the gate is reported ahead of a malformed vector.
  if (!extract_str(a[0], "namespace", ns) || !dict_or_none_arg(a[2], "filters") ||
      !extract_opt_str(a[3], "text_query", s.text_query) ||
      (a[4] != nullptr && !extract_index_u64(a[4], "top_k", s.top_k)) ||
      !extract_opt_str(a[5], "distance_metric", s.metric) ||
      !extract_opt_str(a[6], "method", s.method) ||
      !extract_bool(a[7], "explain", false, s.explain) ||
      !extract_bool(a[8], "exclude_superseded", false, s.exclude_superseded) ||
      !dict_or_none_arg(a[9], "query_sparse") ||
      !extract_opt_f32(a[10], "min_confidence", s.min_confidence) ||
      !extract_opt_u64(a[11], "as_of_ms", s.as_of_ms) || !dict_or_none_arg(a[12], "valid_window") ||
      !extract_bool(a[13], "include_quarantined", false, s.include_quarantined)) {
    return nullptr;
  }
  ClientObject* c = as_client(self);
  auto guard = enter_gate(c);
  if (!guard) return nullptr;
  MemorySearchRequest r;
  // The parsed metric is not used; convert_search_args parses it again into the request. Parsing
  // it here puts a bad metric ahead of a bad method, and both ahead of errors in the vector or
  // filters.
  DistanceMetric metric = DistanceMetric::Cosine;
  std::optional<IndexType> method;
  if (!parse_distance_metric(s.metric, metric) || !parse_search_method(s.method, method)) {
    return nullptr;
  }
  r.ns = ns;
  if (!convert_search_args(s, r)) return nullptr;
  // The guard moves into the call, so the gate is left through it and not at the end of this
  // method. The callback uses only C++ values, and it boxes the records before returning so that
  // this work also happens outside the GIL.
  auto hits = call_engine_entered(c, std::move(*guard), [&](Embedded& db) -> Result<PlainHits> {
    return plain_hits(ZR_TRY(search::search_with_method(db, r, method)));
  });
  if (!hits) return nullptr;
  return hit_list_to_py(std::move(*hits));
}

// Works like client_search, but takes several namespaces and no index method. The namespaces
// travel beside the request, whose own ns field is not set here.
PyObject* client_search_multi(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 13> kNames = {"namespaces",
                                                         "query_vector",
                                                         "filters",
                                                         "text_query",
                                                         "top_k",
                                                         "distance_metric",
                                                         "explain",
                                                         "exclude_superseded",
                                                         "query_sparse",
                                                         "min_confidence",
                                                         "as_of_ms",
                                                         "valid_window",
                                                         "include_quarantined"};
  PyObject* a[13];
  if (!parse_args("Client.search_multi()", kNames, 2, args, kwargs, a)) return nullptr;
  std::vector<std::string> namespaces;
  PyObject* list = as_sequence(a[0], "namespaces");
  if (list == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    std::string ns;
    // The item is borrowed from the private list, which has to stay alive until its string has
    // been copied. Both the failure path and the normal path then release the list.
    if (!extract_str(PyList_GetItem(list, i), "namespaces", ns)) {
      Py_DECREF(list);
      return nullptr;
    }
    namespaces.push_back(std::move(ns));
  }
  Py_DECREF(list);
  SearchArgs s;
  s.vector = a[1];
  s.filters = a[2];
  s.sparse = a[8];
  s.valid_window = a[11];
  if (!dict_or_none_arg(a[2], "filters") || !extract_opt_str(a[3], "text_query", s.text_query) ||
      (a[4] != nullptr && !extract_index_u64(a[4], "top_k", s.top_k)) ||
      !extract_opt_str(a[5], "distance_metric", s.metric) ||
      !extract_bool(a[6], "explain", false, s.explain) ||
      !extract_bool(a[7], "exclude_superseded", false, s.exclude_superseded) ||
      !dict_or_none_arg(a[8], "query_sparse") ||
      !extract_opt_f32(a[9], "min_confidence", s.min_confidence) ||
      !extract_opt_u64(a[10], "as_of_ms", s.as_of_ms) || !dict_or_none_arg(a[11], "valid_window") ||
      !extract_bool(a[12], "include_quarantined", false, s.include_quarantined)) {
    return nullptr;
  }
  ClientObject* c = as_client(self);
  auto guard = enter_gate(c);
  if (!guard) return nullptr;
  // Tested only after the gate, so a client that cannot be entered reports that first, even when
  // the list is empty.
  if (namespaces.empty()) {
    PyErr_SetString(PyExc_ValueError, "search_multi: namespaces must be a non-empty list");
    return nullptr;
  }
  MemorySearchRequest r;
  if (!convert_search_args(s, r)) return nullptr;
  auto hits = call_engine_entered(c, std::move(*guard), [&](Embedded& db) -> Result<PlainHits> {
    return plain_hits(ZR_TRY(search::search_multi(db, namespaces, r)));
  });
  if (!hits) return nullptr;
  return hit_list_to_py(std::move(*hits));
}

// Searches by vector alone and returns ids with scores, so no records are boxed. The vector is
// converted after the gate and top_k before it, which sets the order of their errors.
PyObject* client_search_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"vector", "top_k"};
  PyObject* a[2];
  std::uint64_t top_k = 10;
  if (!parse_args("Client.search_vector()", kNames, 1, args, kwargs, a) ||
      (a[1] != nullptr && !extract_index_u64(a[1], "top_k", top_k))) {
    return nullptr;
  }
  ClientObject* c = as_client(self);
  auto guard = enter_gate(c);
  if (!guard) return nullptr;
  std::vector<float> v;
  if (!extract_vector(a[0], v)) return nullptr;
  auto ids = call_engine_entered(c, std::move(*guard), [&](Embedded& db) {
    return search::search_vector(db, v, clamp_top_k(top_k));
  });
  if (!ids) return nullptr;
  return scored_ids_to_py(*ids);
}

// The arguments are complete before the gate, so this uses call_engine, which takes no guard from
// the caller, instead of entering first and passing one on.
PyObject* client_similar_to_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 3> kNames = {"namespace", "key", "top_k"};
  PyObject* a[3];
  std::string ns, key;
  std::uint64_t top_k = 10;
  if (!parse_args("Client.similar_to_key()", kNames, 2, args, kwargs, a) ||
      !extract_str(a[0], "namespace", ns) || !extract_str(a[1], "key", key) ||
      (a[2] != nullptr && !extract_index_u64(a[2], "top_k", top_k))) {
    return nullptr;
  }
  auto hits = call_engine(as_client(self), [&](Embedded& db) -> Result<PlainHits> {
    return plain_hits(ZR_TRY(search::similar_to_key(db, ns, key, clamp_top_k(top_k))));
  });
  if (!hits) return nullptr;
  return hit_list_to_py(std::move(*hits));
}

PyObject* client_explain_memory_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 7> kNames = {
      "namespace", "query_vector",    "filters",     "text_query",
      "top_k",     "distance_metric", "query_sparse"};
  PyObject* a[7];
  if (!parse_args("Client.explain_memory_search()", kNames, 2, args, kwargs, a)) return nullptr;
  // The arguments this method does not offer, such as min_confidence or valid_window, keep their
  // SearchArgs defaults and so do not restrict the explained search.
  SearchArgs s;
  MemorySearchRequest r;
  s.vector = a[1];
  s.filters = a[2];
  s.sparse = a[6];
  if (!extract_str(a[0], "namespace", r.ns) || !dict_or_none_arg(a[2], "filters") ||
      !extract_opt_str(a[3], "text_query", s.text_query) ||
      (a[4] != nullptr && !extract_index_u64(a[4], "top_k", s.top_k)) ||
      !extract_opt_str(a[5], "distance_metric", s.metric) ||
      !dict_or_none_arg(a[6], "query_sparse")) {
    return nullptr;
  }
  // Unlike the other searches, everything is converted before the gate.
  s.explain = true;
  if (!convert_search_args(s, r)) return nullptr;
  auto explanation = call_engine(
      as_client(self), [&](Embedded& db) { return search::explain_memory_search(db, r); });
  if (!explanation) return nullptr;
  // The explanation is a C++ value at this point, so the dict is built from it without going back
  // to the engine.
  return search_explanation_to_pydict(*explanation);
}

// The snippet is computed from the two strings alone and the engine argument stays unused. Going
// through call_engine still subjects the method to the same gate as the searches.
PyObject* client_generate_snippet(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 3> kNames = {"payload", "text_query",
                                                        "with_highlighting"};
  PyObject* a[3];
  std::string payload, query;
  bool highlight = false;
  if (!parse_args("Client.generate_snippet()", kNames, 2, args, kwargs, a) ||
      !extract_str(a[0], "payload", payload) || !extract_str(a[1], "text_query", query) ||
      !extract_bool(a[2], "with_highlighting", false, highlight)) {
    return nullptr;
  }
  auto snippet = call_engine(as_client(self), [&](Embedded&) -> Result<std::optional<std::string>> {
    return search::generate_snippet(payload, query, highlight);
  });
  // Two layers of emptiness: no outer value means the call failed and an exception is set, while
  // an empty inner optional is a normal result and becomes None.
  if (!snippet) return nullptr;
  if (!*snippet) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize((*snippet)->data(),
                                     static_cast<Py_ssize_t>((*snippet)->size()));
}

// The shape both batch searches share: (items, top_k) parsed, every item converted before any
// search runs (the first bad one raises), the searches run on the pool outside the GIL and the
// gate left before the results become Python objects.
template <class Item, class Out, class Convert, class Search, class ToPy>
PyObject* batch_search_call(PyObject* self, PyObject* args, PyObject* kwargs, const char* method,
                            const char* param, Convert&& convert, Search&& search, ToPy&& to_py) {
  // Built at run time because the first name differs between the callers. It makes argument errors
  // speak of "vectors" or "requests" as the user wrote them.
  const std::array<const char*, 2> names = {param, "top_k"};
  PyObject* a[2];
  std::uint64_t top_k = 10;
  if (!parse_args(method, names, 1, args, kwargs, a)) return nullptr;
  PyObject* list = as_sequence(a[0], param);
  if (list == nullptr) return nullptr;
  // The list is owned from here on, so each exit before the conversion is finished has to release
  // it.
  if (a[1] != nullptr && !extract_index_u64(a[1], "top_k", top_k)) {
    Py_DECREF(list);
    return nullptr;
  }
  ClientObject* c = as_client(self);
  auto guard = enter_gate(c);
  if (!guard) {
    Py_DECREF(list);
    return nullptr;
  }
  const std::size_t n = static_cast<std::size_t>(PyList_Size(list));
  // Sized up front so that an item is converted in place and workers can find it by index. The
  // vector is not changed once the searches start.
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Runs under the GIL and may call into Python, for instance through a property of a request
    // object. The element is borrowed and kept alive by the list.
    if (!convert(PyList_GetItem(list, static_cast<Py_ssize_t>(i)), top_k, items[i])) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  // The items now hold their own data, so the workers need nothing from the Python list.
  Py_DECREF(list);

  std::vector<Out> results(n);
  bool interrupted = false;
  // n may be 0; no search runs then and the method returns an empty list.
  auto error = run_batch(c, n, results, interrupted, [&](const Embedded& handle, std::size_t i) {
    return search(handle, items[i], top_k);
  });
  { ffi::OpGuard leave = std::move(*guard); }
  // Tested before error, because run_batch reports no error for an interrupted run. The exception
  // from the signal handler is already set and must not be replaced.
  if (interrupted) return nullptr;
  if (error) {
    raise_mapped(map_tarnu_error(std::move(*error)));
    return nullptr;
  }
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(n));
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    // Moving each result out lets its memory go as the Python list grows, instead of holding two
    // complete copies of the batch until the end.
    PyObject* inner = to_py(std::move(results[i]));
    if (inner == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SetItem(out, static_cast<Py_ssize_t>(i), inner);
  }
  return out;
}

// Here top_k applies to the whole batch, so the converter ignores it and the search step clamps
// it. Two vectors give a list of two lists, each in the form search_vector returns.
PyObject* client_search_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return batch_search_call<std::vector<float>, index::ScoredIds>(
      self, args, kwargs, "Client.search_batch()", "vectors",
      [](PyObject* item, std::uint64_t, std::vector<float>& query) {
        return extract_vector(item, query);
      },
      [](const Embedded& handle, const std::vector<float>& query, std::uint64_t top_k) {
        return search::search_vector(handle, query, clamp_top_k(top_k));
      },
      [](index::ScoredIds ids) { return scored_ids_to_py(ids); });
}

using MethodRequest = std::pair<MemorySearchRequest, std::optional<IndexType>>;

// Here top_k is only a fallback that the converter has already worked into each request, so the
// search step ignores its own copy. The index method is stored beside the request because it is
// not part of it.
PyObject* client_search_batch_requests(PyObject* self, PyObject* args, PyObject* kwargs) {
  return batch_search_call<MethodRequest, PlainHits>(
      self, args, kwargs, "Client.search_batch_requests()", "requests",
      [](PyObject* item, std::uint64_t top_k, MethodRequest& req) {
        return search_request_from_py(item, top_k, req.first, req.second);
      },
      [](const Embedded& handle, const MethodRequest& req, std::uint64_t) -> Result<PlainHits> {
        auto r = search::search_with_method(handle, req.first, req.second);
        if (!r) return std::unexpected(std::move(r.error()));
        // Boxing happens on the worker, so this cost is also spread over the pool and stays
        // outside the GIL.
        return plain_hits(std::move(*r));
      },
      [](PlainHits hits) { return hit_list_to_py(std::move(hits)); });
}

// ---------------------------------------------------------------------------------------------
// Explanation dict

PyObject* str_of(const std::string& s) {
  // Passes the length, so a NUL inside the text does not cut it short. The bytes must be valid
  // UTF-8, otherwise this returns nullptr with an exception set.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Returns a new list that the caller owns. An empty vector gives an empty list, not None.
PyObject* str_list(const std::vector<std::string>& items) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = str_of(items[i]);
    if (s == nullptr) {
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), s);
  }
  return l;
}

PyObject* term_dict(const search::Bm25TermContribution& t) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // The && chain stops at the first failure, so no further Python object is created while an
  // exception is pending. Values are passed to put as new references, and nothing here releases
  // them afterwards.
  if (!put(d, "token", str_of(t.token)) || !put(d, "tf", PyLong_FromUnsignedLong(t.tf)) ||
      !put(d, "df", PyLong_FromUnsignedLongLong(t.df)) ||
      !put(d, "doc_len", PyLong_FromUnsignedLong(t.doc_len)) ||
      !put(d, "contribution", PyFloat_FromDouble(static_cast<double>(t.contribution)))) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// Builds the dict in stages, with ok carrying the first failure forward so that later stages are
// skipped and a single exit releases the dict. A key is present even when it has no value; a
// missing snippet, for example, is None.
PyObject* hit_dict(const search::SearchExplanationHit& h) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  bool ok = put(d, "identity", str_of(h.identity)) &&
            put(d, "score", PyFloat_FromDouble(static_cast<double>(h.score)));
  if (ok) {
    PyObject* snippet = nullptr;
    if (h.snippet) {
      snippet = str_of(*h.snippet);
    } else {
      // The other values given to put are new references, so None needs one of its own to be
      // passed in the same way.
      Py_INCREF(Py_None);
      snippet = Py_None;
    }
    ok = put(d, "snippet", snippet);
  }
  ok = ok && put(d, "matched_tokens", str_list(h.matched_tokens)) &&
       put(d, "matched_phrases", str_list(h.matched_phrases));
  if (ok) {
    PyObject* terms = PyList_New(0);
    ok = terms != nullptr;
    for (std::size_t i = 0; ok && i < h.bm25_terms.size(); ++i) {
      PyObject* t = term_dict(h.bm25_terms[i]);
      // PyList_Append adds its own reference, unlike PyList_SetItem. That is why t is released on
      // the next line in either case, and why that release must accept null.
      ok = t != nullptr && PyList_Append(terms, t) == 0;
      Py_XDECREF(t);
    }
    if (!ok) {
      // The list still belongs to this function here. In the other branch it is handed to put,
      // after which it must not be released again.
      Py_XDECREF(terms);
    } else {
      ok = put(d, "bm25_terms", terms);
    }
  }
  ok = ok && put(d, "rrf_text_rank", opt_u64(h.rrf_text_rank)) &&
       put(d, "rrf_vector_rank", opt_u64(h.rrf_vector_rank));
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// PyMethodDef stores a two-argument function pointer, while these methods also take kwargs.
// METH_KEYWORDS in the entry makes the interpreter call them with three arguments, so the flag and
// this cast belong together. The step through void (*)() avoids the compiler's warning about
// mismatched function types.
#define ZR_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// CPython reads the docstring's first part, up to the "--" line, as the signature shown by inspect
// and help. It is not used for parsing, so it must be kept in step with kNames and the defaults in
// the method. The table has no null entry at its end.
const PyMethodDef kSearchMethods[] = {
    {"search", ZR_KW(client_search), METH_VARARGS | METH_KEYWORDS,
     "search($self, namespace, query_vector, filters=None, text_query=None, top_k=10, "
     "distance_metric=None, method=None, explain=False, exclude_superseded=False, "
     "query_sparse=None, min_confidence=None, as_of_ms=None, valid_window=None, "
     "include_quarantined=False)\n--\n\n"
     "Search namespace-scoped persistent memory records by vector + filters.\n\n"
     "Combines the vector, the text query (BM25) and the sparse query by reciprocal-rank "
     "fusion. filters are metadata equalities; top_k above 10000 is clamped to 10000 with a "
     "warning; distance_metric is \"cosine\" (default) or \"euclidean\"; method is \"hnsw\", "
     "\"ivf\", \"flat\" or \"scann\" (default: the engine's choice). Returns a list of "
     "SearchHit, best first. The interpreter lock is released during the search."},
    {"search_multi", ZR_KW(client_search_multi), METH_VARARGS | METH_KEYWORDS,
     "search_multi($self, namespaces, query_vector, filters=None, text_query=None, top_k=10, "
     "distance_metric=None, explain=False, exclude_superseded=False, query_sparse=None, "
     "min_confidence=None, as_of_ms=None, valid_window=None, include_quarantined=False)\n--\n\n"
     "Hybrid memory search across multiple namespaces in a single call.\n\n"
     "namespaces is a non-empty list of str; the hits of all namespaces are merged by score "
     "into one list of SearchHit. An invalid namespace is skipped."},
    {"search_vector", ZR_KW(client_search_vector), METH_VARARGS | METH_KEYWORDS,
     "search_vector($self, vector, top_k=10)\n--\n\n"
     "K-NN vector search. Returns a list of (node_id, distance) tuples.\n\n"
     "Searches the whole vector index; node ids are ints (128-bit), scores floats."},
    {"similar_to_key", ZR_KW(client_similar_to_key), METH_VARARGS | METH_KEYWORDS,
     "similar_to_key($self, namespace, key, top_k=10)\n--\n\n"
     "Search namespace-scoped memory records by vector similarity from an\n"
     "existing key, without supplying a query vector.\n\n"
     "Returns a list of SearchHit; the record itself is not among them."},
    {"explain_memory_search", ZR_KW(client_explain_memory_search), METH_VARARGS | METH_KEYWORDS,
     "explain_memory_search($self, namespace, query_vector, filters=None, text_query=None, "
     "top_k=10, distance_metric=None, query_sparse=None)\n--\n\n"
     "Explain how a memory search arrives at its results \xE2\x80\x94 returns a detailed\n"
     "breakdown of the search route, fusion, and per-hit explanation.\n\n"
     "Returns a dict with \"route\", \"hits\" (identity, score, snippet, matched tokens and "
     "phrases, BM25 terms, RRF ranks) and \"fusion_report\" (or None)."},
    {"generate_snippet", ZR_KW(client_generate_snippet), METH_VARARGS | METH_KEYWORDS,
     "generate_snippet($self, payload, text_query, with_highlighting=False)\n--\n\n"
     "Generate a text snippet from a payload, highlighting matched query terms.\n\n"
     "Returns a str, or None when the query has no words. Highlighted snippets are HTML: the "
     "payload text is escaped and matches are wrapped in <strong>."},
    {"search_batch", ZR_KW(client_search_batch), METH_VARARGS | METH_KEYWORDS,
     "search_batch($self, vectors, top_k=10)\n--\n\n"
     "K-NN vector search for a batch of vectors.\n\n"
     "Runs the searches on every core with the interpreter lock released; returns one list of "
     "(node_id, distance) tuples per vector, in input order. One failing search fails the "
     "call."},
    {"search_batch_requests", ZR_KW(client_search_batch_requests), METH_VARARGS | METH_KEYWORDS,
     "search_batch_requests($self, requests, top_k=10)\n--\n\n"
     "Hybrid memory search for a batch of full search requests.\n\n"
     "Each request is a dict, or an object with attributes (a dataclass, for example), with "
     "namespace (required), query_vector, filters, query_sparse, text_query, top_k, "
     "distance_metric, explain and method, with the meanings and defaults of the arguments of "
     "search(). filters must be a dict. top_k is the "
     "fallback for requests without their own. Returns one list of SearchHit per request, in "
     "input order; one failing request fails the call."},
};

#undef ZR_KW

}  // namespace

// The span points at static storage and stays valid for the life of the program. Its length is the
// only mark of the table's end, so code that needs a null-terminated array has to add the
// terminator itself.
std::span<const PyMethodDef> search_method_entries() { return kSearchMethods; }

// Returns a new dict that the caller owns, or nullptr with nothing left allocated by the stages
// that failed. As in hit_dict, ok skips the remaining stages after a failure.
PyObject* search_explanation_to_pydict(const search::SearchExplanation& e) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  bool ok = put(d, "route", str_of(e.route));
  if (ok) {
    PyObject* hits = PyList_New(0);
    ok = hits != nullptr;
    for (std::size_t i = 0; ok && i < e.hits.size(); ++i) {
      PyObject* h = hit_dict(e.hits[i]);
      ok = h != nullptr && PyList_Append(hits, h) == 0;
      Py_XDECREF(h);
    }
    if (!ok) {
      Py_XDECREF(hits);
    } else {
      ok = put(d, "hits", hits);
    }
  }
  if (ok) {
    // The key is set in both branches, so Python code can read "fusion_report" without first
    // testing for it and only has to compare the value with None.
    if (e.fusion_report) {
      const auto& f = *e.fusion_report;
      PyObject* fd = PyDict_New();
      ok = fd != nullptr &&
           put(fd, "text_candidates", PyLong_FromUnsignedLongLong(f.text_candidates)) &&
           put(fd, "vector_candidates", PyLong_FromUnsignedLongLong(f.vector_candidates)) &&
           put(fd, "fused_candidates", PyLong_FromUnsignedLongLong(f.fused_candidates)) &&
           put(fd, "rrf_k", PyLong_FromUnsignedLongLong(static_cast<u64>(f.rrf_k)));
      if (!ok) {
        // fd may be null here if the dict itself could not be created, so the release has to
        // tolerate null.
        Py_XDECREF(fd);
      } else {
        ok = put(d, "fusion_report", fd);
      }
    } else {
      Py_INCREF(Py_None);
      ok = put(d, "fusion_report", Py_None);
    }
  }
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

}  // namespace zuruver::py
