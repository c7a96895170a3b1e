/*
 * Checks the Python result classes from both sides: C++ code builds sample records and wraps them
 * in Python objects, then short Python scripts read those objects and assert on what they see. A
 * failed assert or an unexpected exception comes back from the script as error text, which the
 * test compares with an empty string. Each test takes the interpreter lock before it creates an
 * object and drops its own references at the end.
 */
#include "zuruver_py/types.h"

#include <gtest/gtest.h>

#include "zuruver_py/python_test_util.h"

namespace zuruver::py {
namespace {

using testing::Gil;
using testing::take_error;

memory::MemoryRecord sample(std::string key, bool with_vector) {
  memory::MemoryRecord r;
  r.ns = "ns";
  r.key = std::move(key);
  r.payload = "hello";
  r.metadata["b"] = Value::make_int(2);
  r.metadata["a"] = Value::make_string("x");
  r.node_id = (static_cast<u128>(1) << 100) + 7;
  if (with_vector) r.vector = std::vector<float>{1.0f, 2.5f};
  r.version = 3;
  r.confidence = 0.75f;
  r.quarantine_reason = "explicit_write";
  return r;
}

// Runs Python statements with `objs` bound by name; returns "" or the error text.
std::string run(const std::string& code,
                std::initializer_list<std::pair<const char*, PyObject*>> objs) {
  PyObject* g = PyDict_New();
  // PyEval_GetBuiltins returns a borrowed reference and the dict takes its own, so nothing is
  // released here.
  PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
  // The dict adds its own reference to each object; the caller still has to release the one it
  // holds.
  for (const auto& [name, o] : objs) PyDict_SetItemString(g, name, o);
  PyObject* r = testing::run(code.c_str(), Py_file_input, g);
  Py_DECREF(g);
  if (r == nullptr) return take_error();
  Py_DECREF(r);
  return "";
}

TEST(ResultClasses, RecordPropertiesIndexingAndRepr) {
  Gil gil;
  PyObject* rec = make_record(sample("k1", true));
  PyObject* bare = make_record(sample("k2", false));
  ASSERT_NE(rec, nullptr);
  // Changing m must not show up in a later read of rec.metadata. The write to v[0] runs only where
  // numpy can be imported, and it must leave the record's vector as it was.
  EXPECT_EQ(run(R"PY(
assert repr(rec) == "Record(namespace=ns, key=k1, dim=2)"
assert repr(bare) == "Record(namespace=ns, key=k2, dim=0)"
assert bare.vector is None
assert list(rec.metadata) == ["a", "b"] and rec.metadata == {"a": "x", "b": 2}
m = rec.metadata; m["c"] = 1
assert "c" not in rec.metadata
assert rec.node_id == (1 << 100) + 7 and rec["node_id"] == rec.node_id
assert rec.version == 3 and rec.confidence == 0.75 and rec.confidence_class == "Asserted"
assert rec.expires_at_ms is None and rec.derived_from == []
assert rec.quarantine_reason == "explicit_write"
try:
    rec["id"]
    raise AssertionError("no KeyError")
except KeyError as e:
    assert e.args[0] == "Record has no field 'id'"
try:
    rec[1]
    raise AssertionError("no TypeError")
except TypeError as e:
    assert "while processing 'key'" in e.__notes__
v = rec.vector
assert list(v) == [1.0, 2.5]
try:
    import numpy
    v[0] = 9.0
    assert list(rec.vector) == [1.0, 2.5]
except ImportError:
    pass
assert type(rec).__doc__
try:
    type(rec)()
    raise AssertionError("constructible")
except TypeError:
    pass
)PY",
                {{"rec", rec}, {"bare", bare}}),
            "");
  Py_DECREF(rec);
  Py_DECREF(bare);
}

TEST(ResultClasses, SearchHit) {
  Gil gil;
  PyObject* hit = make_search_hit(sample("k", true), 0.5f);
  PyObject* bare = make_search_hit(sample("b", false), 0.25f);
  // Two float32 values of 4 bytes give the 8 data bytes. The names check fixes the order in which
  // the properties are defined, since a type's __dict__ keeps that order.
  EXPECT_EQ(run(R"PY(
assert repr(hit) == "SearchHit(namespace=ns, key=k, score=0.5000, dim=2)"
assert hit.id == hit.node_id and hit.score == 0.5
ai = hit.__array_interface__
assert list(ai) == ["shape", "typestr", "data", "version"]
assert ai["shape"] == (2,) and ai["typestr"] == "<f4" and len(ai["data"]) == 8 and ai["version"] == 3
try:
    bare.__array_interface__
    raise AssertionError("no error")
except RuntimeError as e:
    assert str(e) == "SearchHit has no vector"
for op in (lambda: hit[0], lambda: len(hit), lambda: iter(hit)):
    try:
        op()
        raise AssertionError("supported")
    except TypeError:
        pass
names = [n for n in type(hit).__dict__ if not n.startswith("__") or n == "__array_interface__"]
assert names[:8] == ["namespace", "key", "payload", "metadata", "vector", "score", "id", "created_at_ms"], names
assert names[-1] == "__array_interface__"
)PY",
                {{"hit", hit}, {"bare", bare}}),
            "");
  Py_DECREF(hit);
  Py_DECREF(bare);
}

TEST(ResultClasses, ListResultPagesAndIteration) {
  Gil gil;
  PyObject* page =
      make_list_result({sample("a", false), sample("b", true), sample("c", false)}, 100);
  PyObject* last = make_list_result({}, std::nullopt);
  // With three records, index 3 raises IndexError, but -1 and 2**64 raise the same TypeError as
  // 1.0: a page does not count from the end. Looping twice shows that a new loop starts from the
  // first record.
  EXPECT_EQ(run(R"PY(
assert len(page) == 3 and page.total_count == 3 and page.next_cursor == 100
assert page["next_cursor"] == 100 and page[2].key == "c"
assert repr(page) == "ListResult(count=3, next_cursor=Some(100))"
assert repr(last) == "ListResult(count=0, next_cursor=None)" and last.next_cursor is None
def expect(exc, text, f):
    try:
        f()
        raise AssertionError("no error")
    except exc as e:
        assert str(e) == text or e.args[0] == text, str(e)
expect(IndexError, "list index out of range", lambda: page[3])
bad = "ListResult indices must be integers or strings"
expect(TypeError, bad, lambda: page[-1])
expect(TypeError, bad, lambda: page[2**64])
expect(TypeError, bad, lambda: page[1.0])
expect(KeyError, "ListResult has no field 'foo'", lambda: page["foo"])
first = [r.key for r in page]
second = [r.key for r in page]
assert first == second == ["a", "b", "c"]
it = iter(page)
assert iter(it) is it
assert [r.key for r in it] == ["a", "b", "c"]
try:
    next(it)
    raise AssertionError("not exhausted")
except StopIteration:
    pass
recs = page.records
recs.clear()
assert len(page.records) == 3
)PY",
                {{"page", page}, {"last", last}}),
            "");
  Py_DECREF(page);
  Py_DECREF(last);
}

}  // namespace
}  // namespace zuruver::py
