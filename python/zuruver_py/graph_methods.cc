/*
 * Turns Python calls on Client into graph engine calls and the results into lists, dicts or a
 * bool. Arguments become C++ values first, call_engine then runs the graph function on the
 * database, and Python objects are built from its result afterwards. Traversals share one template
 * and the methods that take roots alone share another; the filtered search and page rank parse
 * their own arguments. A failed step returns null to Python at once.
 */
#include "zuruver_py/graph_methods.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "graph/handle.h"
#include "zuruver_py/args.h"
#include "zuruver_py/client.h"
#include "zuruver_py/helpers.h"
#include "zuruver_py/types.h"

namespace zuruver::py {

// Reads an int of up to 128 bits as two 64-bit halves. For 2**64 + 5 the shift gives 1 and the
// mask gives 5, which are joined again at the end. A bool passes, being a subclass of int: True is
// id 1. On failure out is left as it was.
bool extract_node_id(PyObject* obj, const char* param, NodeId& out) {
  if (!PyLong_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected an int node id");
    add_param_note(param);
    return false;
  }
  PyObject* zero = PyLong_FromLong(0);
  // Tested before the shift, because -1 >> 64 is still -1 and would be reported as too big. A
  // result of -1 means that the comparison itself failed, and its exception is kept.
  const int negative = PyObject_RichCompareBool(obj, zero, Py_LT);
  Py_DECREF(zero);
  if (negative != 0) {
    if (negative > 0)
      PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    add_param_note(param);
    return false;
  }
  PyObject* sixty_four = PyLong_FromLong(64);
  PyObject* hi = PyNumber_Rshift(obj, sixty_four);
  Py_DECREF(sixty_four);
  if (hi == nullptr) return false;
  const unsigned long long h = PyLong_AsUnsignedLongLong(hi);
  Py_DECREF(hi);
  // An upper half with all bits set is valid, so the pending exception decides. It means the id is
  // 2**128 or more, and a message naming the 128-bit limit replaces it.
  if (h == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to a 128-bit node id");
    add_param_note(param);
    return false;
  }
  // Takes the value modulo 2**64, so the bits already held in h cause no overflow.
  const unsigned long long l = PyLong_AsUnsignedLongLongMask(obj);
  if (l == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_param_note(param);
    return false;
  }
  out = (static_cast<NodeId>(h) << 64) | static_cast<NodeId>(l);
  return true;
}

namespace {

using graph::TraversalDirection;
using memory::Embedded;

// Any sequence but a str (a set, dict or generator is refused).
bool extract_sequence(PyObject* obj, const char* param, std::vector<PyObject*>& items,
                      PyObject*& holder) {
  // Python counts a str as a sequence and would split it into characters, so it is tested for by
  // itself.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj) || PyDict_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, PyUnicode_Check(obj)
                                         ? "a str cannot be read as a sequence"
                                         : "expected a sequence (list, tuple or range)");
    add_param_note(param);
    return false;
  }
  // The new list keeps the elements alive even if obj changes. The pointers in items are borrowed
  // from it, so on success the caller must release holder, and only after the last use of items.
  holder = PySequence_List(obj);
  if (holder == nullptr) {
    add_param_note(param);
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_Size(holder); ++i) items.push_back(PyList_GetItem(holder, i));
  return true;
}

// An empty sequence is accepted and gives no roots. On failure out may hold the ids read so far,
// which the callers discard.
bool extract_roots(PyObject* obj, std::vector<NodeId>& out) {
  std::vector<PyObject*> items;
  PyObject* holder = nullptr;
  if (!extract_sequence(obj, "roots", items, holder)) return false;
  bool ok = true;
  for (PyObject* it : items) {
    NodeId id = 0;
    if (!extract_node_id(it, "roots", id)) {
      ok = false;
      break;
    }
    out.push_back(id);
  }
  Py_DECREF(holder);
  return ok;
}

// A null obj takes the default. None does not: it reaches PyFloat_AsDouble and raises a TypeError.
bool extract_f64(PyObject* obj, const char* param, double dflt, double& out) {
  if (obj == nullptr) {
    out = dflt;
    return true;
  }
  out = PyFloat_AsDouble(obj);
  // -1.0 is also a legal value, so the pending exception tells an error from a number.
  if (out == -1.0 && PyErr_Occurred()) {
    add_param_note(param);
    return false;
  }
  return true;
}

bool direction_of(PyObject* obj, TraversalDirection& out) {
  std::string text = "Forward";
  if (obj != nullptr && !extract_str(obj, "direction", text)) return false;
  auto d = graph::parse_direction(text);
  if (!d) {
    PyErr_SetString(
        PyExc_ValueError,
        fmt::format("invalid direction '{}': expected 'Forward', 'Reverse', or 'Both'", text)
            .c_str());
    return false;
  }
  out = *d;
  return true;
}

PyObject* id_list(const std::vector<NodeId>& ids) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* o = u128_to_py(ids[i]);
    if (o == nullptr) {
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), o);
  }
  return l;
}

constexpr std::array<const char*, 3> kTraversal = {"roots", "max_depth", "direction"};

// The callable fn runs inside call_engine, so it must not use Python objects, and its result must
// hold a vector of node ids. The 1 given to parse_args makes roots the one required argument.
template <class Fn>
PyObject* traversal(const char* fullname, PyObject* self, PyObject* args, PyObject* kwargs, Fn fn) {
  PyObject* a[3];
  if (!parse_args(fullname, kTraversal, 1, args, kwargs, a)) return nullptr;
  std::vector<NodeId> roots;
  std::uint64_t depth = 999999;
  TraversalDirection dir = TraversalDirection::Forward;
  if (!extract_roots(a[0], roots) || (a[1] != nullptr && !extract_u64(a[1], "max_depth", depth)) ||
      !direction_of(a[2], dir)) {
    return nullptr;
  }
  auto ids = call_engine(as_client(self), [&](Embedded& db) { return fn(db, roots, depth, dir); });
  if (!ids) return nullptr;
  return id_list(*ids);
}

// The value type comes from fn's own result, so one template serves an id list, a bool and degree
// pairs. An empty optional means failure.
template <class Fn>
auto roots_only(const char* fullname, PyObject* self, PyObject* args, PyObject* kwargs, Fn fn)
    -> std::optional<
        typename std::invoke_result_t<Fn, Embedded&, const std::vector<NodeId>&>::value_type> {
  static constexpr std::array<const char*, 1> kNames = {"roots"};
  PyObject* a[1];
  std::vector<NodeId> roots;
  if (!parse_args(fullname, kNames, 1, args, kwargs, a) || !extract_roots(a[0], roots)) {
    return std::nullopt;
  }
  return call_engine(as_client(self), [&](Embedded& db) { return fn(db, roots); });
}

}  // namespace

PyObject* client_graph_bfs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return traversal("Client.graph_bfs()", self, args, kwargs,
                   [](Embedded& db, const auto& r, auto d, auto dir) {
                     return graph::graph_bfs(db, r, d, dir);
                   });
}

PyObject* client_graph_dfs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return traversal("Client.graph_dfs()", self, args, kwargs,
                   [](Embedded& db, const auto& r, auto d, auto dir) {
                     return graph::graph_dfs(db, r, d, dir);
                   });
}

PyObject* client_graph_bfs_filtered(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 5> kNames = {"roots", "max_depth", "direction", "labels",
                                                        "time_range"};
  PyObject* a[5];
  if (!parse_args("Client.graph_bfs_filtered()", kNames, 1, args, kwargs, a)) return nullptr;
  std::vector<NodeId> roots;
  std::uint64_t depth = 999999;
  // Direction is read as text here, but the word is parsed after labels and time_range. With a bad
  // label and an unknown word, the label is the one reported.
  std::string dir_text = "Forward";
  if (!extract_roots(a[0], roots) || (a[1] != nullptr && !extract_u64(a[1], "max_depth", depth)) ||
      (a[2] != nullptr && !extract_str(a[2], "direction", dir_text))) {
    return nullptr;
  }
  std::vector<u32> labels;
  // None, an omitted argument and an empty sequence all leave labels empty, so the engine cannot
  // tell them apart.
  if (a[3] != nullptr && a[3] != Py_None) {
    std::vector<PyObject*> items;
    PyObject* holder = nullptr;
    if (!extract_sequence(a[3], "labels", items, holder)) return nullptr;
    for (PyObject* it : items) {
      std::uint64_t v = 0;
      if (!extract_u64(it, "labels", v)) {
        Py_DECREF(holder);
        return nullptr;
      }
      // Without this check the cast would wrap, and 4294967296 would become label 0.
      if (v > 0xFFFFFFFFull) {
        Py_DECREF(holder);
        PyErr_SetString(PyExc_OverflowError, "label id out of range for u32");
        add_param_note("labels");
        return nullptr;
      }
      labels.push_back(static_cast<u32>(v));
    }
    Py_DECREF(holder);
  }
  std::optional<graph::TimeRange> window;
  if (a[4] != nullptr && a[4] != Py_None) {
    if (!PyTuple_Check(a[4])) {
      PyErr_SetString(PyExc_TypeError, "expected a tuple (from_ms, to_ms)");
      add_param_note("time_range");
      return nullptr;
    }
    const Py_ssize_t n = PyTuple_Size(a[4]);
    if (n != 2) {
      PyErr_SetString(
          PyExc_ValueError,
          fmt::format("expected tuple of length 2, but got tuple of length {}", n).c_str());
      add_param_note("time_range");
      return nullptr;
    }
    std::uint64_t from = 0, to = 0;
    // The items are borrowed from the tuple, so nothing is released; the length check keeps both
    // indexes in range.
    if (!extract_u64(PyTuple_GetItem(a[4], 0), "time_range", from) ||
        !extract_u64(PyTuple_GetItem(a[4], 1), "time_range", to)) {
      return nullptr;
    }
    window = graph::TimeRange{from, to};
  }
  // Made a Python str again so that direction_of can parse it and report errors in the same words
  // as the other traversals.
  PyObject* dir_obj =
      PyUnicode_FromStringAndSize(dir_text.data(), static_cast<Py_ssize_t>(dir_text.size()));
  TraversalDirection dir = TraversalDirection::Forward;
  const bool ok = dir_obj != nullptr && direction_of(dir_obj, dir);
  Py_XDECREF(dir_obj);
  if (!ok) return nullptr;
  auto ids = call_engine(as_client(self), [&](Embedded& db) {
    return graph::graph_bfs_filtered(db, roots, depth, dir, labels, window);
  });
  if (!ids) return nullptr;
  return id_list(*ids);
}

PyObject* client_graph_topological_sort(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto ids = roots_only("Client.graph_topological_sort()", self, args, kwargs,
                        [](Embedded& db, const std::vector<NodeId>& r) {
                          return graph::graph_topological_sort(db, r);
                        });
  if (!ids) return nullptr;
  return id_list(*ids);
}

PyObject* client_graph_is_dag(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto dag = roots_only(
      "Client.graph_is_dag()", self, args, kwargs,
      [](Embedded& db, const std::vector<NodeId>& r) { return graph::graph_is_dag(db, r); });
  // An empty optional is a failed call, while the bool inside it is the answer: a graph with a
  // cycle must return False, not null.
  if (!dag) return nullptr;
  return PyBool_FromLong(*dag ? 1 : 0);
}

PyObject* client_graph_page_rank(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 4> kNames = {"roots", "max_iterations", "damping",
                                                        "tolerance"};
  PyObject* a[4];
  if (!parse_args("Client.graph_page_rank()", kNames, 1, args, kwargs, a)) return nullptr;
  std::vector<NodeId> roots;
  std::uint64_t iters = 100;
  double damping = 0.85, tolerance = 1e-6;
  // extract_f64 overwrites damping and tolerance with the default passed here, so these are the
  // values that count when an argument is omitted.
  if (!extract_roots(a[0], roots) ||
      (a[1] != nullptr && !extract_u64(a[1], "max_iterations", iters)) ||
      !extract_f64(a[2], "damping", 0.85, damping) ||
      !extract_f64(a[3], "tolerance", 1e-6, tolerance)) {
    return nullptr;
  }
  auto scores = call_engine(as_client(self), [&](Embedded& db) {
    return graph::graph_page_rank(db, roots, iters, damping, tolerance);
  });
  if (!scores) return nullptr;
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  for (const auto& [id, score] : *scores) {
    PyObject* k = u128_to_py(id);
    PyObject* v = PyFloat_FromDouble(score);
    // A key or value that could not be built counts as a failed insert. The dict takes its own
    // references, so k and v are released either way.
    const int rc = (k && v) ? PyDict_SetItem(d, k, v) : -1;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (rc != 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

PyObject* client_graph_degree_centrality(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto degrees = roots_only("Client.graph_degree_centrality()", self, args, kwargs,
                            [](Embedded& db, const std::vector<NodeId>& r) {
                              return graph::graph_degree_centrality(db, r);
                            });
  if (!degrees) return nullptr;
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  for (const auto& [id, deg] : *degrees) {
    PyObject* k = u128_to_py(id);
    // The K format reads an unsigned long long, so both numbers are cast to exactly that type.
    PyObject* v = Py_BuildValue("(KK)", static_cast<unsigned long long>(deg.first),
                                static_cast<unsigned long long>(deg.second));
    const int rc = (k && v) ? PyDict_SetItem(d, k, v) : -1;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (rc != 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

}  // namespace zuruver::py
