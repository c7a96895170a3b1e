/*
 * Implements the Client methods that store, read, delete and link graph nodes, and the two that
 * run a query statement. A call turns its Python arguments into C++ values first, runs a lambda on
 * the engine through call_engine (insert_node enters the client itself and uses
 * call_engine_entered), and builds Python objects from the result last. A failure at any of these
 * steps returns null to the interpreter. Query results come in three shapes, read, write and stale
 * context, which the text form and the dict form both test in that order. The method table ties
 * these functions to their Python names, and append_node_query_methods hands it out.
 */
#include "zuruver_py/node_methods.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/node_calls.h"
#include "zuruver_py/args.h"
#include "zuruver_py/client.h"
#include "zuruver_py/convert.h"
#include "zuruver_py/graph_methods.h"
#include "zuruver_py/helpers.h"
#include "zuruver_py/types.h"

namespace zuruver::py {
namespace {

using memory::Embedded;

// Ids leave the structured query as text, while node_to_pydict returns them as Python ints, so
// callers of the two must not expect the same type.
PyObject* id_text_py(NodeId id) { return text_py(node_id_to_string(id)); }

std::string_view tier_name(memory::StorageTier t) { return node_tier_name(t); }

// Null (argument omitted) and None both leave `out` unset and succeed, so the engine call receives
// an empty optional rather than a default chosen here.
bool optional_weight(PyObject* obj, std::optional<float>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  const double d = PyFloat_AsDouble(obj);
  // PyFloat_AsDouble returns -1.0 on error, but -1.0 is also a real value, so the error indicator
  // decides. For weight=-1.0 no error is set and the weight becomes -1.0f.
  if (d == -1.0 && PyErr_Occurred()) {
    add_param_note("weight");
    return false;
  }
  out = static_cast<float>(d);
  return true;
}

// Works in two stages: cheap type checks before the client is entered, then the conversion of the
// vector and the fields while the guard is held. The guard then moves into call_engine_entered, so
// the client is not entered a second time.
PyObject* client_insert_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 4> kNames = {"id", "content", "vector", "fields"};
  PyObject* a[4];
  if (!parse_args("Client.insert_node()", kNames, 3, args, kwargs, a)) return nullptr;
  memory::NodeInput in;
  std::string content;
  if (!extract_node_id(a[0], "id", in.id) || !extract_str(a[1], "content", content)) return nullptr;
  in.content = std::move(content);
  // An omitted argument is null in `a`; mapping it to None leaves one "no fields" case for the two
  // tests below.
  PyObject* fields = (a[3] == nullptr) ? Py_None : a[3];
  if (fields != Py_None && !PyDict_Check(fields)) {
    PyErr_SetString(PyExc_TypeError, "fields must be a dict or None");
    add_param_note("fields");
    return nullptr;
  }
  ClientObject* c = as_client(self);
  std::optional<ffi::OpGuard> guard;
  // Must come before the vector and fields are converted: if entering fails, that error is the one
  // raised, whatever those two arguments contain.
  if (!enter(c, guard)) return nullptr;
  std::vector<float> vec;
  if (!extract_vector(a[2], vec)) {
    add_param_note("vector");
    return nullptr;
  }
  // An empty result leaves in.vector unset, so the engine sees "no vector" and not a vector of
  // length zero.
  if (!vec.empty()) in.vector = std::move(vec);
  if (fields != Py_None && !py_dict_to_metadata(fields, in.fields)) {
    add_param_note("fields");
    return nullptr;
  }
  // `in` is moved out inside the lambda, so the lambda can serve for one run only. The bool merely
  // gives Result a value to carry; Python receives None.
  auto r = call_engine_entered(c, std::move(*guard), [&](Embedded& db) -> Result<bool> {
    ZR_TRY(query::insert_node(db, std::move(in)));
    return true;
  });
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// The result has two layers: an empty `r` is an engine failure and raises, while a success holding
// an empty optional means no such node and gives None. Only then may `**r` be read.
PyObject* client_get_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> kNames = {"id"};
  PyObject* a[1];
  NodeId id = 0;
  if (!parse_args("Client.get_node()", kNames, 1, args, kwargs, a) ||
      !extract_node_id(a[0], "id", id)) {
    return nullptr;
  }
  auto r = call_engine(as_client(self), [&](Embedded& db) { return query::get_node(db, id); });
  if (!r) return nullptr;
  if (!*r) Py_RETURN_NONE;
  return node_to_pydict(**r);
}

PyObject* client_delete_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames = {"id", "reason"};
  PyObject* a[2];
  NodeId id = 0;
  // This default is repeated in the signature text of kMethods; change both together.
  std::string reason = "manual deletion";
  // Only an omitted reason keeps the default. An explicit None is not null, so it goes to
  // extract_str like any other object.
  if (!parse_args("Client.delete_node()", kNames, 1, args, kwargs, a) ||
      !extract_node_id(a[0], "id", id) ||
      (a[1] != nullptr && !extract_str(a[1], "reason", reason))) {
    return nullptr;
  }
  auto r = call_engine(as_client(self), [&](Embedded& db) -> Result<bool> {
    ZR_TRY(query::delete_node(db, id, reason));
    return true;
  });
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// The first three arguments are required. An omitted weight or creation time stays an empty
// optional and is passed on as such, which leaves the choice of a default to query::add_edge.
PyObject* client_add_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 5> kNames = {"source_id", "target_id", "label", "weight",
                                                        "created_at_ms"};
  PyObject* a[5];
  NodeId source = 0, target = 0;
  std::string label;
  std::optional<float> weight;
  std::optional<std::uint64_t> created;
  if (!parse_args("Client.add_edge()", kNames, 3, args, kwargs, a) ||
      !extract_node_id(a[0], "source_id", source) || !extract_node_id(a[1], "target_id", target) ||
      !extract_str(a[2], "label", label) || !optional_weight(a[3], weight) ||
      !extract_opt_u64(a[4], "created_at_ms", created)) {
    return nullptr;
  }
  auto r = call_engine(as_client(self), [&](Embedded& db) -> Result<bool> {
    ZR_TRY(query::add_edge(db, source, target, label, weight, created));
    return true;
  });
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// Shared by both query methods; `fullname` lets parse_args know which of them was called. On
// false, the caller returns null at once.
bool query_text_arg(const char* fullname, PyObject* args, PyObject* kwargs, std::string& out) {
  static constexpr std::array<const char*, 1> kNames = {"doz_query"};
  PyObject* a[1];
  return parse_args(fullname, kNames, 1, args, kwargs, a) && extract_str(a[0], "doz_query", out);
}

PyObject* client_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string text;  // the owned copy the engine reads
  if (!query_text_arg("Client.query()", args, kwargs, text)) return nullptr;
  // Rendered while the interpreter lock is released; only the final str is made under it.
  auto r = call_engine(as_client(self), [&](Embedded& db) -> Result<std::string> {
    auto result = ZR_TRY(query::query(db, text));
    return render_query_text(result);
  });
  if (!r) return nullptr;
  return text_py(*r);
}

// Builds the short form of a node used in query results: four keys, without the fields, edges or
// vector that node_to_pydict adds. The || chain stops at the first put that fails, and the Ref
// then frees the half-built dict.
PyObject* structured_node(const memory::NodeRecord& n) {
  Ref d(PyDict_New());
  if (!d || !put(d.p, "id", id_text_py(n.id)) || !put(d.p, "tier", text_py(tier_name(n.tier))) ||
      !put(d.p, "confidence", PyFloat_FromDouble(static_cast<double>(n.confidence_score))) ||
      !put(d.p, "hits", PyLong_FromUnsignedLong(n.hits))) {
    return nullptr;
  }
  return d.take();
}

// Runs the same engine call as client_query but keeps the result typed. The "kind" key tells the
// caller which other keys to expect: "nodes" for a read, "affected_nodes", "message" and "node_id"
// for a write, "node_id" alone for a stale context.
PyObject* client_query_structured(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string text;
  if (!query_text_arg("Client.query_structured()", args, kwargs, text)) return nullptr;
  auto r = call_engine(as_client(self), [&](Embedded& db) { return query::query(db, text); });
  if (!r) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  if (const auto* read = std::get_if<query::ReadRecords>(&*r)) {
    Ref nodes(PyList_New(0));
    if (!nodes) return nullptr;
    for (const auto& n : read->records) {
      Ref item(structured_node(n));
      // PyList_Append takes a reference of its own, so `item` still releases the one it holds at
      // the end of each round.
      if (!item || PyList_Append(nodes.p, item.p) != 0) return nullptr;
    }
    if (!put(d.p, "kind", text_py("read")) || !put(d.p, "nodes", nodes.take())) return nullptr;
  } else if (const auto* w = std::get_if<query::WriteResult>(&*r)) {
    PyObject* id = nullptr;
    if (w->node_id) {
      id = id_text_py(*w->node_id);
    } else {
      // put releases the reference it is given, so None needs one added here to keep its count
      // balanced.
      Py_INCREF(Py_None);
      id = Py_None;
    }
    if (!put(d.p, "kind", text_py("write")) ||
        !put(d.p, "affected_nodes", PyLong_FromUnsignedLongLong(w->affected_nodes)) ||
        !put(d.p, "message", text_py(w->message)) || !put(d.p, "node_id", id)) {
      return nullptr;
    }
  } else {
    // std::get throws if the variant holds something else, so a new result type needs its own
    // branch before this one, here and in render_query_text.
    const auto& s = std::get<query::StaleContextResult>(*r);
    if (!put(d.p, "kind", text_py("stale_context")) || !put(d.p, "node_id", id_text_py(s.node_id)))
      return nullptr;
  }
  return d.take();
}

// The functions take three arguments and PyCFunction takes two. The step through void (*)() avoids
// a compiler warning about the mismatch, and METH_KEYWORDS is what makes the interpreter pass
// kwargs, so every entry using this macro needs that flag.
#define ZR_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The text before "--" in each doc string is what Python shows as the signature, so names and
// defaults there must follow the kNames arrays and the defaults in the code.
const PyMethodDef kMethods[] = {
    {"insert_node", ZR_KW(client_insert_node), METH_VARARGS | METH_KEYWORDS,
     "insert_node($self, id, content, vector, fields=None)\n--\n\nStore a node under a numeric "
     "id (replacing one with that id); an empty or all-zero vector stores no vector."},
    {"get_node", ZR_KW(client_get_node), METH_VARARGS | METH_KEYWORDS,
     "get_node($self, id)\n--\n\nThe node as a dict, or None when no node has that id."},
    {"delete_node", ZR_KW(client_delete_node), METH_VARARGS | METH_KEYWORDS,
     "delete_node($self, id, reason=\"manual deletion\")\n--\n\nDelete a node by id."},
    {"add_edge", ZR_KW(client_add_edge), METH_VARARGS | METH_KEYWORDS,
     "add_edge($self, source_id, target_id, label, weight=None, created_at_ms=None)\n--\n\n"
     "Add a labelled edge (and its reverse on the target); both nodes must exist."},
    {"query", ZR_KW(client_query), METH_VARARGS | METH_KEYWORDS,
     "query($self, doz_query)\n--\n\nRun one DOZ statement; the result as text.\n"
     "GIL Policy: RELEASED \xE2\x80\x94 the query and its rendering run without the lock."},
    {"query_structured", ZR_KW(client_query_structured), METH_VARARGS | METH_KEYWORDS,
     "query_structured($self, doz_query)\n--\n\nRun one DOZ statement; the result as a dict "
     "(node ids as decimal strings)."},
};

}  // namespace

// Entries are copied by value, but their name and doc pointers refer to string literals and so
// stay valid as long as the module is loaded.
void append_node_query_methods(std::vector<PyMethodDef>& out) {
  out.insert(out.end(), std::begin(kMethods), std::end(kMethods));
}

// Doubled braces in the format strings print as single ones. A write touching 1 node with message
// "ok" and id 5 gives {affected: 1, message: "ok", node_id: Some(5)}; a read without records gives
// []. Confidence is rounded to two decimals, so 0.876 prints as 0.88.
std::string render_query_text(const query::QueryResult& result) {
  if (const auto* read = std::get_if<query::ReadRecords>(&result)) {
    std::string s = "[";
    bool first = true;
    for (const auto& n : read->records) {
      if (!first) s += ", ";
      first = false;
      s += fmt::format("{{id: {}, tier: {}, confidence: {:.2f}, hits: {}}}",
                       node_id_to_string(n.id), tier_name(n.tier), n.confidence_score, n.hits);
    }
    s += "]";
    return s;
  }
  if (const auto* w = std::get_if<query::WriteResult>(&result)) {
    const std::string id = w->node_id ? "Some(" + node_id_to_string(*w->node_id) + ")" : "None";
    // The message stands as it is, unescaped.
    return fmt::format("{{affected: {}, message: \"{}\", node_id: {}}}", w->affected_nodes,
                       w->message, id);
  }
  return fmt::format("{{stale_context: {}, action: \"rehydration_required\"}}",
                     node_id_to_string(std::get<query::StaleContextResult>(result).node_id));
}

// Builds the nested fields, edges and vector first, each held by a Ref, and moves them into the
// outer dict at the end. An early return at any point thus frees whatever has been built.
PyObject* node_to_pydict(const memory::NodeRecord& node) {
  Ref fields(PyDict_New());
  if (!fields) return nullptr;
  for (const auto& [name, value] : node.fields)
    if (!set_python_value(fields.p, name, value)) return nullptr;
  Ref edges(PyList_New(static_cast<Py_ssize_t>(node.edges.size())));
  if (!edges) return nullptr;
  for (std::size_t i = 0; i < node.edges.size(); ++i) {
    const auto& e = node.edges[i];
    Ref target(u128_to_py(e.target)), label(text_py(e.label)),
        weight(PyFloat_FromDouble(static_cast<double>(e.weight)));
    if (!target || !label || !weight) return nullptr;
    // PyTuple_Pack adds its own references, so the three Refs still drop theirs, whereas
    // PyList_SetItem takes over `t`, which must not be released afterwards.
    PyObject* t = PyTuple_Pack(3, target.p, label.p, weight.p);
    if (t == nullptr) return nullptr;
    PyList_SetItem(edges.p, static_cast<Py_ssize_t>(i), t);
  }
  PyObject* vector = nullptr;
  if (node.vector) {
    Ref l(PyList_New(static_cast<Py_ssize_t>(node.vector->size())));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < node.vector->size(); ++i) {
      PyObject* f = PyFloat_FromDouble(static_cast<double>((*node.vector)[i]));
      if (f == nullptr) return nullptr;
      PyList_SetItem(l.p, static_cast<Py_ssize_t>(i), f);
    }
    vector = l.take();
  } else {
    Py_INCREF(Py_None);
    vector = Py_None;
  }
  Ref vector_ref(vector);
  Ref d(PyDict_New());
  // put owns the value it receives even when it fails. Because || stops at the first failure, a
  // later take() is not run and that Ref keeps its object and frees it.
  if (!d || !put(d.p, "id", u128_to_py(node.id)) ||
      !put(d.p, "confidence_score",
           PyFloat_FromDouble(static_cast<double>(node.confidence_score))) ||
      !put(d.p, "importance", PyFloat_FromDouble(static_cast<double>(node.importance))) ||
      !put(d.p, "hits", PyLong_FromUnsignedLong(node.hits)) ||
      !put(d.p, "last_accessed", PyLong_FromUnsignedLongLong(node.last_accessed)) ||
      !put(d.p, "epoch", PyLong_FromUnsignedLong(node.epoch)) ||
      !put(d.p, "tier", text_py(tier_name(node.tier))) ||
      !put(d.p, "is_alive", PyBool_FromLong(node.is_alive ? 1 : 0)) ||
      !put(d.p, "vector", vector_ref.take()) ||
      !put(d.p, "vector_dims", PyLong_FromUnsignedLongLong(node.vector_dims)) ||
      !put(d.p, "fields", fields.take()) || !put(d.p, "edges", edges.take())) {
    return nullptr;
  }
  return d.take();
}

}  // namespace zuruver::py
