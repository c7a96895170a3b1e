/*
 * Builds four Python classes that present one client object as groups of methods. A table of names
 * drives most of them: a name gets its own C function, which looks the method up on the client and
 * passes the arguments through. Three record methods skip that lookup and call C++ functions
 * directly with the client as self. The class for a kind is built at its first use and then
 * cached, and make_view ties a new instance to a client.
 */
#include "zuruver_py/views.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "zuruver_py/records.h"

namespace zuruver::py {
namespace {

struct ViewObject {
  PyObject_HEAD PyObject* client;  // strong reference: a view keeps its client alive
};

PyObject* client_of(PyObject* view) { return reinterpret_cast<ViewObject*>(view)->client; }

// The type is read first and released last, because the instance holds a reference to it that must
// outlast the freeing of its memory.
void view_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  Py_XDECREF(client_of(self));
  auto fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  fn(self);
  Py_DECREF(tp);
}

// Every forwarded name, once; a forwarder is instantiated per index.
constexpr std::array<const char*, 46> kForwarded = {
    // memory
    "put", "put_batch", "put_batch_raw", "delete_by_filter", "count", "similar_to_key", "search",
    "search_multi", "search_vector", "search_batch", "search_batch_requests",
    "explain_memory_search", "supersede", "generate_snippet", "purge_expired", "list_namespaces",
    // graph
    "insert_node", "get_node", "delete_node", "add_edge", "graph_bfs", "graph_bfs_filtered",
    "graph_dfs", "graph_topological_sort", "graph_is_dag", "graph_page_rank",
    "graph_degree_centrality",
    // system
    "capabilities", "hardware_profile", "operational_metrics", "query", "query_structured", "flush",
    "compact_wal", "compact_layout", "rebuild_index", "reindex_hnsw_from_text", "repair_text_index",
    "audit_text_index", "export_namespace", "export_all", "import_file", "bulk_import",
    "bulk_import_bytes", "close",
    // wiki
    "recover_archived_nodes"};

// Looks the method up on the client and calls it with the same arguments; no checks of its own,
// so argument errors name the Client method.
template <std::size_t I>
PyObject* forward(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The lookup happens at call time, and the method object it returns is released after the call.
  // A missing attribute surfaces as the client's own AttributeError.
  PyObject* method = PyObject_GetAttrString(client_of(self), kForwarded[I]);
  if (method == nullptr) return nullptr;
  PyObject* r = PyObject_Call(method, args, kwargs);
  Py_DECREF(method);
  return r;
}

const std::string& forward_doc(std::size_t i) {
  // Built once and not changed afterwards, because the method tables keep the c_str() pointers of
  // these strings.
  static std::vector<std::string> docs = [] {
    std::vector<std::string> d;
    for (const char* name : kForwarded) {
      d.push_back(std::string(name) + "($self, *args, **kwargs)\n--\n\nDelegates to Client." +
                  name + " with the same signature and result.");
    }
    return d;
  }();
  return docs[i];
}

// Turns the compile-time index into a run-time one: element i of the array is forward<i>. A
// PyCFunction has no room for extra data, so each name needs a function of its own.
template <std::size_t... I>
std::array<PyCFunctionWithKeywords, sizeof...(I)> forwarders(std::index_sequence<I...>) {
  return {forward<I>...};
}

PyMethodDef fwd_def(std::size_t i) {
  static const auto fns = forwarders(std::make_index_sequence<kForwarded.size()>());
  // The detour through void (*)() avoids a compiler warning about mismatched function types. The
  // flags make the interpreter call the function with its real three parameters.
  return {kForwarded[i], reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fns[i])),
          METH_VARARGS | METH_KEYWORDS, forward_doc(i).c_str()};
}

// Adapts a function that expects the client as self. The extra reference keeps the client alive
// until F returns, even if the view is dropped during the call.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* own(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* client = client_of(self);
  Py_INCREF(client);
  PyObject* r = F(client, args, kwargs);
  Py_DECREF(client);
  return r;
}

std::vector<PyMethodDef> methods_for(int kind) {
  // Half-open index ranges into kForwarded, in the order memory, graph, system, wiki. Adding a
  // name to the memory group moves all later bounds by one, and the array size of 46 has to grow
  // too. Otherwise names end up in the wrong class.
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, 16}, {16, 27}, {27, 45}, {45, 46}};
  std::vector<PyMethodDef> m;
  for (std::size_t i = ranges[kind].first; i < ranges[kind].second; ++i) m.push_back(fwd_def(i));
  if (kind == 0) {
    m.push_back({"get",
                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(own<memory_get>)),
                 METH_VARARGS | METH_KEYWORDS,
                 "get($self, namespace, key)\n--\n\nThe record stored under the key, or None."});
    m.push_back(
        {"delete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(own<memory_delete>)),
         METH_VARARGS | METH_KEYWORDS,
         "delete($self, namespace, key)\n--\n\nDeletes the record; True when one existed."});
    m.push_back(
        {"list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(own<memory_list>)),
         METH_VARARGS | METH_KEYWORDS,
         "list($self, namespace, filters=None, limit=100, cursor=None, exclude_superseded=False, "
         "as_of_ms=None, valid_window=None, include_quarantined=False, min_confidence=None)\n--\n\n"
         "One page of the namespace's records."});
  }
  // The null entry ends the table; the interpreter reads up to it and is given no length.
  m.push_back({nullptr, nullptr, 0, nullptr});
  return m;
}

// Indexed by kind, so the order must match kDocs and the ranges in methods_for.
constexpr const char* kNames[] = {"zuruver_py.MemoryClient", "zuruver_py.GraphClient",
                                  "zuruver_py.SystemClient", "zuruver_py.WikiClient"};
constexpr const char* kDocs[] = {
    "Memory records grouped: namespace and key records, hybrid and pure nearest-neighbour "
    "search, supersede, snippets and expiry housekeeping.",
    "Node and edge operations and traversals, addressed by numeric node ids.",
    "System operations: lifecycle, capabilities, hardware profile, metrics, the query engine, "
    "index maintenance, import and export.",
    "Summary-archive recovery."};

// The kind must be 0 to 3, as it indexes the arrays directly. The method tables are static because
// the type goes on pointing into them after creation.
PyObject* view_type(int kind) {
  static std::array<PyObject*, 4> types{};
  if (types[kind] != nullptr) return types[kind];
  static std::array<std::vector<PyMethodDef>, 4> methods;
  static std::array<std::array<PyType_Slot, 4>, 4> slots;
  static std::array<PyType_Spec, 4> specs;
  // These three steps depend on their order: the slots point into the method table and the spec
  // points at the slots. If creation fails, the cached type stays null and a later call rebuilds
  // them.
  methods[kind] = methods_for(kind);
  slots[kind] = {{{Py_tp_doc, const_cast<char*>(kDocs[kind])},
                  {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
                  {Py_tp_methods, methods[kind].data()},
                  {0, nullptr}}};
  specs[kind] = {kNames[kind], sizeof(ViewObject), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots[kind].data()};
  types[kind] = PyType_FromSpec(&specs[kind]);
  return types[kind];
}

}  // namespace

PyObject* make_view(PyObject* client, int kind) {
  PyObject* type = view_type(kind);
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* v = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (v == nullptr) return nullptr;
  // The view takes its own reference, which view_dealloc gives back; the caller keeps the one it
  // had.
  Py_INCREF(client);
  reinterpret_cast<ViewObject*>(v)->client = client;
  return v;
}

}  // namespace zuruver::py
