/*
 * Builds the Python Client type and the module function connect, and holds the calls that open,
 * inspect and close a database. Both ways of opening go through open_from_args to open_zuruver,
 * which opens the engine and hangs two heap objects on the new Python object: the engine handle
 * and the operation gate. client_close first drains the gate and then closes the engine, while
 * client_dealloc just frees both. client_type creates the type on first use, after client_methods
 * has joined the entries here with those of the other method files.
 */
#include "zuruver_py/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/counters.h"
#include "kelpo/kelpo_backend.h"
#include "zuruver_py/admin_methods.h"
#include "zuruver_py/args.h"
#include "zuruver_py/export_methods.h"
#include "zuruver_py/graph_methods.h"
#include "zuruver_py/helpers.h"
#include "zuruver_py/node_methods.h"
#include "zuruver_py/records.h"
#include "zuruver_py/search_methods.h"
#include "zuruver_py/views.h"

namespace zuruver::py {
namespace {

// Null until client_type() succeeds once; the reference is then kept for the life of the process.
PyObject* g_client_type = nullptr;

// Opens a database for a new client; null with the exception set on failure.
PyObject* open_zuruver(PyTypeObject* type, const std::string& path,
                       std::optional<std::uint64_t> memory_limit, bool read_only,
                       const std::optional<std::string>& backend) {
  BackendKind kind = BackendKind::Kelpo;
  if (backend) {
    if (*backend == "memory") {
      kind = BackendKind::InMemory;
    } else if (*backend == "rocksdb") {
      kind = BackendKind::RocksDb;
    } else {
      PyErr_SetString(PyExc_ValueError,
                      fmt::format("Unknown backend \"{}\" \xE2\x80\x94 known values: rocksdb, "
                                  "memory (or None for the default, kelpo)",
                                  *backend)
                          .c_str());
      return nullptr;
    }
  }
  // The folder databases of the module run on our own key-value store.
  static std::once_flag kelpo_registered;
  // An open passes here before the engine is started, so the backend is known by the time
  // open_with_config could need it; later opens skip the registration.
  std::call_once(kelpo_registered, [] { kelpo::register_kelpo_backend(); });
  // The environment is read first and the arguments are assigned over it, so for these four
  // settings the call wins.
  Config config = Config::from_env();
  config.storage_path = path;
  config.memory_limit = memory_limit;
  config.read_only = read_only;
  config.backend = kind;
  // Opening may take long, so other Python threads run meanwhile; only C++ objects are used until
  // the restore, and the error is mapped after it.
  PyThreadState* ts = PyEval_SaveThread();
  Result<memory::Embedded> opened = memory::Embedded::open_with_config(std::move(config));
  PyEval_RestoreThread(ts);
  if (!opened) {
    raise_mapped(map_tarnu_error(std::move(opened.error())));
    return nullptr;
  }
  // tp_alloc returns zeroed memory and runs no C++ constructor, so `inner` and `gate` start out
  // null.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    // There is no object to own the database, so it is closed at once; the MemoryError from the
    // allocation stays set.
    ts = PyEval_SaveThread();
    (void)opened->close();
    PyEval_RestoreThread(ts);
    return nullptr;
  }
  // Both are raw pointers owned by the Python object. The gate is a heap-held shared_ptr, so that
  // client_close can take a share of its own.
  as_client(self)->inner = new memory::Embedded(std::move(*opened));
  as_client(self)->gate = new std::shared_ptr<ffi::OpGate>(ffi::OpGate::create());
  return self;
}

// The order is fixed: open_from_args reads the slots by position as path, limit, read-only flag
// and backend. kConnectParams must keep the same order; only the first two spellings differ, so
// that error messages name what the caller typed.
constexpr std::array<const char*, 4> kClientParams = {"db_path", "memory_limit_bytes", "read_only",
                                                      "backend"};
constexpr std::array<const char*, 4> kConnectParams = {"path", "memory_limit", "read_only",
                                                       "backend"};

PyObject* open_from_args(PyTypeObject* type, const char* fullname,
                         const std::array<const char*, 4>& names, PyObject* args, PyObject* kwargs,
                         bool empty_is_memory) {
  PyObject* a[4];
  // Only the path is required, so a[1] to a[3] may be null, which their extractors take as absent.
  if (!parse_args(fullname, names, 1, args, kwargs, a)) return nullptr;
  std::string path;
  std::optional<std::uint64_t> limit;
  bool read_only = false;
  std::optional<std::string> backend;
  if (!extract_str(a[0], names[0], path) || !extract_opt_u64(a[1], names[1], limit) ||
      !extract_bool(a[2], names[2], false, read_only) ||
      !extract_opt_str(a[3], names[3], backend)) {
    return nullptr;
  }
  // connect("") becomes ":memory:", while Client("") hands the empty path on unchanged, since
  // client_new passes false.
  if (empty_is_memory && path.empty()) path = ":memory:";
  return open_zuruver(type, path, limit, read_only, backend);
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return open_from_args(type, "Client.__new__()", kClientParams, args, kwargs, false);
}

PyObject* connect(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* type = client_type();
  if (type == nullptr) return nullptr;
  return open_from_args(reinterpret_cast<PyTypeObject*>(type), "connect()", kConnectParams, args,
                        kwargs, true);
}

void client_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  ClientObject* c = as_client(self);
  // Collected without close: the handle goes without a flush; the engine itself is released
  // when its last reference (possibly a call still in flight elsewhere) goes.
  if (c->inner != nullptr) {
    // Dropping the last reference may release the whole engine, which need not hold up other
    // Python threads.
    PyThreadState* ts = PyEval_SaveThread();
    delete c->inner;
    delete c->gate;
    PyEval_RestoreThread(ts);
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // Client is a heap type, so each instance holds a reference to its type, given back here.
  Py_DECREF(tp);
}

// Waits for the calls in flight, then closes. The handle stays in `inner` afterwards and is freed
// by client_dealloc, so client_repr and client_capabilities still have an object to ask.
PyObject* client_close(PyObject* self, PyObject*) {
  ClientObject* c = as_client(self);
  std::shared_ptr<ffi::OpGate> gate = *c->gate;
  PyThreadState* ts = PyEval_SaveThread();
  // The interpreter lock has to be released here: a call inside the gate may need it to finish,
  // for example to convert arguments or to run signal handlers, and holding it would leave both
  // sides waiting.
  gate->drain();
  gate.reset();
  PyEval_RestoreThread(ts);
  memory::Embedded handle = *c->inner;
  ts = PyEval_SaveThread();
  // By now the gate has been drained, so the engine is closed only after the calls that had
  // entered it are finished.
  Status closed = handle.close();
  PyObject* exc = closed ? nullptr : map_tarnu_error(std::move(closed.error()));
  PyEval_RestoreThread(ts);
  if (exc != nullptr) {
    raise_mapped(exc);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* client_enter(PyObject* self, PyObject*) {
  // The with statement owns the result of __enter__, so it gets a reference of its own.
  Py_INCREF(self);
  return self;
}

PyObject* client_exit(PyObject* self, PyObject* args) {
  PyObject* a[3];
  static constexpr std::array<const char*, 3> kNames = {"_exc_type", "_exc_val", "_exc_tb"};
  // The three values are only counted, not used. The None from client_close counts as false, so an
  // exception raised inside the with block carries on after the close.
  if (!parse_args("Client.__exit__()", kNames, 3, args, nullptr, a)) return nullptr;
  return client_close(self, nullptr);
}

const char* flag(bool b) { return b ? "true" : "false"; }

PyObject* client_repr(PyObject* self) {
  // Read straight from the handle, without the gate or a release of the lock, so it also answers
  // while a close is waiting.
  const memory::Capabilities caps = as_client(self)->inner->capabilities();
  const std::string s =
      fmt::format("Client(profile=PERFORMANCE, read_only={}, vector_search={}, persistence={})",
                  flag(caps.read_only), flag(caps.vector_search), flag(caps.persistence));
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* client_capabilities(PyObject* self, PyObject*) {
  const memory::Capabilities caps = as_client(self)->inner->capabilities();
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  if (!put(d, "profile", PyUnicode_FromString("PERFORMANCE")) ||
      !put(d, "read_only", PyBool_FromLong(caps.read_only)) ||
      !put(d, "persistence", PyBool_FromLong(caps.persistence)) ||
      !put(d, "vector_search", PyBool_FromLong(caps.vector_search)) ||
      !put(d, "doz_queries", PyBool_FromLong(caps.doz_queries))) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// Process and engine figures beside the counters.
struct MetricsSnapshot {
  std::vector<metrics::MetricValue> counters;
  // Both process figures stay 0 when /proc/self/statm cannot be read.
  std::uint64_t rss_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t index_nodes = 0;
  std::uint64_t index_bytes = 0;
  // Empty when there is no engine handle or the engine gives no figure; it then reaches Python as
  // None rather than 0.
  std::optional<std::uint64_t> mmap_resident;
  std::uint64_t cache_entries = 0;
  std::uint64_t cache_cap = 0;
};

// Uses no Python objects, because call_engine runs it with the interpreter lock released.
MetricsSnapshot take_snapshot(const memory::Embedded& db) {
  MetricsSnapshot s;
  s.counters = metrics::exported_metrics();
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages_virtual = 0, pages_resident = 0;
  // The first two fields are the total and the resident size in pages; with 4096-byte pages, 2560
  // resident pages give 10485760 bytes. The figures are set only if both fields parse.
  if (statm >> pages_virtual >> pages_resident) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    s.virtual_bytes = pages_virtual * page;
    s.rss_bytes = pages_resident * page;
  }
  if (auto engine = db.engine_handle()) {
    const storage::EngineStats st = (*engine)->stats();
    s.index_nodes = st.index_nodes;
    s.index_bytes = st.estimated_bytes;
    s.mmap_resident = st.resident_bytes;
    s.cache_entries = st.cache_entries;
    s.cache_cap = st.memory_budget;
  }
  return s;
}

PyObject* client_operational_metrics(PyObject* self, PyObject*) {
  // call_engine takes its value type from a Result, so the lambda names that return type although
  // take_snapshot returns a plain value.
  auto snap = call_engine(as_client(self), [](memory::Embedded& db) -> Result<MetricsSnapshot> {
    return take_snapshot(db);
  });
  if (!snap) return nullptr;
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  bool ok = true;
  for (const auto& m : snap->counters) {
    // Once a put has failed, `ok &&` skips the rest, so no further put runs with an exception set.
    // The name is copied to a std::string for its terminating zero.
    ok = ok && put(d, std::string(m.name).c_str(), PyLong_FromUnsignedLongLong(m.value));
  }
  auto u64 = [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
  auto none = [] {
    Py_INCREF(Py_None);
    return Py_None;
  };
  ok = ok && put(d, "process_rss_bytes", u64(snap->rss_bytes)) &&
       put(d, "process_virtual_bytes", u64(snap->virtual_bytes)) &&
       put(d, "hnsw_nodes_count", u64(snap->index_nodes)) &&
       put(d, "hnsw_logical_bytes", u64(snap->index_bytes)) &&
       put(d, "mmap_resident_bytes", snap->mmap_resident ? u64(*snap->mmap_resident) : none()) &&
       put(d, "volatile_cache_entries", u64(snap->cache_entries)) &&
       put(d, "volatile_cache_cap_bytes", u64(snap->cache_cap));
  for (const char* k :
       {"jemalloc_allocated_bytes", "jemalloc_active_bytes", "jemalloc_metadata_bytes",
        "jemalloc_resident_bytes", "jemalloc_mapped_bytes", "jemalloc_retained_bytes"}) {
    // These keys are present in a successful result with the value None, so readers can look them
    // up without a test.
    ok = ok && put(d, k, none());
  }
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// The number selects the view in make_view, so the two places have to agree on it.
PyObject* prop_memory(PyObject* self, void*) { return make_view(self, 0); }
PyObject* prop_graph(PyObject* self, void*) { return make_view(self, 1); }
PyObject* prop_system(PyObject* self, void*) { return make_view(self, 2); }
PyObject* prop_wiki(PyObject* self, void*) { return make_view(self, 3); }

// Null setters make these properties read-only: assigning to client.memory raises AttributeError.
// The all-null entry ends the table.
PyGetSetDef kClientGetSet[] = {
    {"memory", prop_memory, nullptr,
     "Memory records: put, get, list, count, search, batches and deletes.", nullptr},
    {"graph", prop_graph, nullptr, "Node and edge operations, traversals and graph algorithms.",
     nullptr},
    {"system", prop_system, nullptr,
     "Lifecycle, metrics, DOZ queries, index maintenance, import and export.", nullptr},
    {"wiki", prop_wiki, nullptr, "Summary-archive recovery.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// A keyword method takes three parameters where PyCFunction has two. Going through void (*)()
// keeps compilers from warning about the mismatch, and METH_KEYWORDS makes Python call it with all
// three, so an entry using ZR_KW needs that flag.
#define ZR_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The methods defined in this file; other method files add theirs at type creation.
PyMethodDef kClientMethods[] = {
    {"put", ZR_KW(client_put), METH_VARARGS | METH_KEYWORDS,
     "put($self, namespace, key, payload, metadata=None, vector=None, ttl_ms=None, "
     "sparse_vector=None)\n--\n\nPut or update a namespace-scoped persistent memory record.\n"
     "GIL Policy: RELEASED \xE2\x80\x94 allows Python threads to run during the write."},
    {"put_batch", ZR_KW(client_put_batch), METH_VARARGS | METH_KEYWORDS,
     "put_batch($self, records)\n--\n\nInsert or update multiple namespace-scoped records from "
     "a list of dicts.\nThe records are written in chunks of ZURUVER_BATCH_SIZE (1000 by "
     "default); each chunk commits as a whole, so a crash keeps every chunk either complete or "
     "absent, and a call larger than one chunk may leave its earlier chunks written."},
    {"put_batch_raw", ZR_KW(client_put_batch_raw), METH_VARARGS | METH_KEYWORDS,
     "put_batch_raw($self, vectors, keys, payloads=None, metadatas=None, namespaces=None, "
     "ttls=None)\n--\n\nInsert or update multiple namespace-scoped records using a 2D NumPy "
     "array of vectors, read in place.\nThe records are written in chunks of ZURUVER_BATCH_SIZE "
     "(1000 by default); each chunk commits as a whole, so a crash keeps every chunk either "
     "complete or absent, and a call larger than one chunk may leave its earlier chunks "
     "written."},
    {"supersede", ZR_KW(client_supersede), METH_VARARGS | METH_KEYWORDS,
     "supersede($self, namespace, old_key, new_key)\n--\n\nMark an existing record as "
     "superseded by another existing record."},
    {"purge_expired", client_purge_expired, METH_NOARGS,
     "purge_expired($self)\n--\n\nScan all memory records and physically delete expired ones."},
    {"count", ZR_KW(client_count), METH_VARARGS | METH_KEYWORDS,
     "count($self, namespace, filters=None)\n--\n\nCount memory records in a namespace, "
     "optionally filtered by metadata.\nGIL Policy: RELEASED \xE2\x80\x94 allows Python threads "
     "to run during the count."},
    {"delete_by_filter", ZR_KW(client_delete_by_filter), METH_VARARGS | METH_KEYWORDS,
     "delete_by_filter($self, namespace, filters)\n--\n\nDelete all memory records in a "
     "namespace matching a metadata filter.\nGIL Policy: RELEASED \xE2\x80\x94 allows Python "
     "threads to run during the deletes."},
    {"graph_bfs", ZR_KW(client_graph_bfs), METH_VARARGS | METH_KEYWORDS,
     "graph_bfs($self, roots, max_depth=999999, direction=\"Forward\")\n--\n\nBreadth-first "
     "traversal from the roots; node ids in visit order."},
    {"graph_dfs", ZR_KW(client_graph_dfs), METH_VARARGS | METH_KEYWORDS,
     "graph_dfs($self, roots, max_depth=999999, direction=\"Forward\")\n--\n\nDepth-first "
     "traversal from the roots; node ids in visit order."},
    {"graph_bfs_filtered", ZR_KW(client_graph_bfs_filtered), METH_VARARGS | METH_KEYWORDS,
     "graph_bfs_filtered($self, roots, max_depth=999999, direction=\"Forward\", labels=None, "
     "time_range=None)\n--\n\nBreadth-first traversal over edges of the given labels and "
     "creation-time window."},
    {"graph_topological_sort", ZR_KW(client_graph_topological_sort), METH_VARARGS | METH_KEYWORDS,
     "graph_topological_sort($self, roots)\n--\n\nTopological order of the nodes reachable "
     "from the roots."},
    {"graph_is_dag", ZR_KW(client_graph_is_dag), METH_VARARGS | METH_KEYWORDS,
     "graph_is_dag($self, roots)\n--\n\nWhether the reachable subgraph has no cycle."},
    {"graph_page_rank", ZR_KW(client_graph_page_rank), METH_VARARGS | METH_KEYWORDS,
     "graph_page_rank($self, roots, max_iterations=100, damping=0.85, tolerance=1e-6)\n--\n\n"
     "PageRank over the nodes reachable from the roots."},
    {"graph_degree_centrality", ZR_KW(client_graph_degree_centrality), METH_VARARGS | METH_KEYWORDS,
     "graph_degree_centrality($self, roots)\n--\n\n(in-degree, out-degree) of each reachable "
     "node."},
    {"list_namespaces", client_list_namespaces, METH_NOARGS,
     "list_namespaces($self)\n--\n\nList all namespaces currently registered in the database."},
    {"close", client_close, METH_NOARGS,
     "close($self)\n--\n\nWaits for calls in flight, flushes and closes the database."},
    {"__enter__", client_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturns the client."},
    {"__exit__", client_exit, METH_VARARGS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nCloses the client."},
    {"capabilities", client_capabilities, METH_NOARGS,
     "capabilities($self)\n--\n\nThe profile and capability flags."},
    {"operational_metrics", client_operational_metrics, METH_NOARGS,
     "operational_metrics($self)\n--\n\nA snapshot of the operational counters and memory "
     "figures."},
    {nullptr, nullptr, 0, nullptr}};

// client_type replaces the Py_tp_methods entry before the type is built; the zero slot ends both
// its search and Python's.
PyType_Slot kClientSlots[] = {
    {Py_tp_doc, const_cast<char*>("Client(db_path, memory_limit_bytes=None, read_only=False, "
                                  "backend=None)\n--\n\nAn open ZuruvER database.\n\n"
                                  "db_path names a database folder, created when missing. "
                                  "\":memory:\" is a folder name like any other: it creates a "
                                  "lasting folder of that name. For a database that lives in "
                                  "memory only, pass backend=\"memory\".")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(client_repr)},
    {Py_tp_methods, kClientMethods},
    {Py_tp_getset, kClientGetSet},
    {0, nullptr}};

// Without Py_TPFLAGS_BASETYPE Client cannot be subclassed, and without the GC flag instances take
// no part in cycle collection, so client_dealloc has nothing to untrack.
PyType_Spec kClientSpec = {"zuruver_py.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT,
                           kClientSlots};

}  // namespace

PyMethodDef kConnectDef = {
    "connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connect)),
    METH_VARARGS | METH_KEYWORDS,
    "connect(path, memory_limit=None, read_only=False, backend=None)\n--\n\nOpens a database "
    "(an empty path opens \":memory:\").\n\nAs for Client, \":memory:\" names a lasting folder; "
    "connect(\"\", backend=\"memory\") opens a database that lives in memory only."};

// The fixed entries, then those of the method files; built once, alive for the process.
static PyMethodDef* client_methods() {
  // Python keeps pointers into this table, so it is static and must not grow once data() has been
  // handed out.
  static std::vector<PyMethodDef> table = [] {
    // The last entry is the terminator; copied along, it would hide everything appended after it.
    // A fresh one is pushed at the end.
    std::vector<PyMethodDef> t(std::begin(kClientMethods), std::end(kClientMethods) - 1);
    append_node_query_methods(t);
    append_admin_methods(t);
    append_export_methods(t);
    for (const PyMethodDef& m : search_method_entries()) t.push_back(m);
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table.data();
}

PyObject* client_type() {
  if (g_client_type == nullptr) {
    // Has to come before PyType_FromSpec, which reads the slots as they stand.
    for (PyType_Slot* s = kClientSlots; s->slot != 0; ++s)
      if (s->slot == Py_tp_methods) s->pfunc = client_methods();
    // On failure this stays null with the exception set, and the next call tries again.
    g_client_type = PyType_FromSpec(&kClientSpec);
  }
  return g_client_type;
}

}  // namespace zuruver::py
