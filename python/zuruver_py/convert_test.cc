/*
 * Checks the Python/engine conversions by evaluating short Python expressions, passing the
 * resulting objects to the converters and comparing either the engine value or the exact exception
 * text. Most tests are tables of expression and expected outcome, and each failure message carries
 * the expression so that a failing row can be found. Tests that touch Python objects declare a Gil
 * first, because the converters and the reference counting need the interpreter lock. After a
 * refusal the pending exception is collected with take_error() before more Python work is done.
 * Rows that use NumPy carry a fallback, so the suite also runs without it.
 */
#include "zuruver_py/convert.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "zuruver_py/python_test_util.h"

namespace zuruver::py {
namespace {

using testing::eval;
using testing::Gil;
using testing::take_error;

// Converts a Python expression; returns the value, or the error text in `err`.
Value to_value(const std::string& expr, std::string& err) {
  PyObject* obj = eval(expr);
  EXPECT_NE(obj, nullptr) << take_error();
  Value v;
  // `err` is written only on a refusal, so a caller that passes in an empty string can read a
  // still empty one as success.
  if (!py_any_to_value(obj, v)) err = take_error();
  Py_XDECREF(obj);
  return v;
}

TEST(Convert, ScalarsAndLists) {
  Gil gil;
  struct Case {
    const char* expr;
    Value want;
  };
  // The less obvious rows: an empty list has no element to infer a type from and becomes a string
  // list, bools in a list become the ints 1 and 0, and 2**70 does not fit 64 bits and so becomes a
  // float (a power of two, hence exact). One float among numbers makes a float list. 12:00 at
  // UTC+2 is stored as 10:00 UTC.
  const Case cases[] = {
      {"None", Value::null()},
      {"True", Value::make_bool(true)},
      {"1", Value::make_int(1)},
      {"1.5", Value::make_float(1.5)},
      {"'s'", Value::make_string("s")},
      {"[]", Value::make_list_string({})},
      {"[True, False]", Value::make_list_int({1, 0})},
      {"2**70", Value::make_float(1180591620717411303424.0)},
      {"[1, 2]", Value::make_list_int({1, 2})},
      {"[1.5, 2]", Value::make_list_float({1.5, 2.0})},
      {"['a', 'b']", Value::make_list_string({"a", "b"})},
      {"datetime.datetime(2024, 1, 2, 12, 0, "
       "tzinfo=datetime.timezone(datetime.timedelta(hours=2)))",
       Value::make_datetime(*DateTime::from_civil(2024, 1, 2, 10, 0, 0, 0))},
  };
  for (const auto& c : cases) {
    std::string err;
    const Value v = to_value(c.expr, err);
    EXPECT_EQ(err, "") << c.expr;
    // The kind is checked on its own, so the test does not depend on whether == tells an int 1
    // from a float 1.0.
    EXPECT_EQ(v.kind(), c.want.kind()) << c.expr;
    EXPECT_TRUE(v == c.want) << c.expr;
  }
}

TEST(Convert, RefusalsAndTheirTexts) {
  Gil gil;
  const std::string unsupported =
      "TypeError: Unsupported field value. Use str, int, float, bool, datetime, list, or None.";
  struct Case {
    const char* expr;
    std::string err;
  };
  // A tuple is refused although it is a sequence, and a datetime without a time zone gets the same
  // text as an unsupported type. For lists the first element sets the expected type, which is why
  // `[{}]` names dict and the datetime list fails on its second element.
  const Case cases[] = {
      {"(1, 2)", unsupported},
      {"{}", unsupported},
      {"datetime.datetime(2024, 1, 1)", unsupported},
      {"b'x'", unsupported},
      {"float('nan')", "TypeError: Float field value cannot be NaN."},
      {"float('inf')", "TypeError: Float field value cannot be Infinity."},
      {"[1.0, float('inf')]", "TypeError: ListFloat elements cannot be Infinity."},
      {"[None, 1]", "TypeError: List elements cannot be None."},
      {"[{}]",
       "TypeError: Unsupported list element type 'dict' (inferred from first element). All list "
       "elements must be the same type: bool, int, float, str, or datetime."},
      {"[datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc), 1]",
       "TypeError: List elements must be consistent datetime objects."},
  };
  for (const auto& c : cases) {
    std::string err;
    to_value(c.expr, err);
    EXPECT_EQ(err, c.err) << c.expr;
  }
  std::string err;
  to_value("[1, 'x']", err);
  // rfind with position 0 can match only at the start, so this is a prefix test: the exception
  // type is fixed, the rest of the wording is not.
  EXPECT_EQ(err.rfind("TypeError: ", 0), 0u) << err;
}

TEST(Convert, ValuesBackToPython) {
  Gil gil;
  PyObject* dict = PyDict_New();
  ASSERT_TRUE(set_python_value(
      dict, "d", Value::make_datetime(*DateTime::from_civil(2024, 1, 2, 10, 0, 0, 0))));
  ASSERT_TRUE(set_python_value(dict, "l", Value::make_list_bool({true, false})));
  PyObject* want = eval(
      "{'d': datetime.datetime(2024, 1, 2, 10, 0, tzinfo=datetime.timezone.utc), 'l': [True, "
      "False]}");
  // Python never finds an aware datetime equal to a naive one, so this also proves that the time
  // zone was attached. The call returns -1 on error, hence the comparison with 1.
  EXPECT_EQ(PyObject_RichCompareBool(dict, want, Py_EQ), 1);
  Py_DECREF(want);
  Py_DECREF(dict);
}

TEST(Convert, MetadataMemoNeverConfusesTypes) {
  Gil gil;
  // A NumPy float32 and a Python float can share a repr; the memo must keep them apart, and an
  // object with a constant repr must never be answered from the memo.
  PyObject* a = eval("{'x': 1.5}");
  PyObject* b = eval("{'x': 1}");
  PyObject* c = eval("{'x': '1.5'}");
  FieldMap ma, mb, mc, ma2;
  ASSERT_TRUE(py_dict_to_metadata(a, ma));
  ASSERT_TRUE(py_dict_to_metadata(b, mb));
  ASSERT_TRUE(py_dict_to_metadata(c, mc));
  // Converts the first dict again after others with the same key but different value types, so an
  // answer remembered from b or c would show up as a difference from `ma`.
  ASSERT_TRUE(py_dict_to_metadata(a, ma2));
  EXPECT_EQ(ma.at("x").kind(), ValueKind::Float);
  EXPECT_EQ(mb.at("x").kind(), ValueKind::Int);
  EXPECT_EQ(mc.at("x").kind(), ValueKind::String);
  EXPECT_TRUE(ma == ma2);
  if (PyObject* np = eval("np.float32(1.5) if np else None"); np && np != Py_None) {
    PyObject* d = PyDict_New();
    // PyDict_SetItemString takes its own reference and does not steal ours, so `np` still has to
    // be released below.
    PyDict_SetItemString(d, "x", np);
    FieldMap md;
    ASSERT_TRUE(py_dict_to_metadata(d, md));
    EXPECT_EQ(md.at("x").kind(), ValueKind::Float);
    Py_DECREF(d);
    Py_DECREF(np);
  }
  PyObject* bad = eval("{1: 'x'}");
  FieldMap mbad;
  EXPECT_FALSE(py_dict_to_metadata(bad, mbad));
  EXPECT_EQ(take_error().rfind("TypeError", 0), 0u);
  for (PyObject* o : {a, b, c, bad}) Py_DECREF(o);
}

TEST(Convert, FilterOperators) {
  Gil gil;
  PyObject* f = eval("{'age': {'$gt': 30, '$lte': 50}, 'city': 'Oslo', 'none': {}}");
  std::vector<FilterItem> items;
  ASSERT_TRUE(py_dict_to_filter_ops(f, items)) << take_error();
  // Two operators on age give two items, the bare city value gives one implied equality, and the
  // empty operator dict gives none: 2 + 1 + 0 = 3. The indexes below rely on Python dicts keeping
  // insertion order.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].field, "age");
  EXPECT_EQ(items[0].op, FilterOp::Gt);
  EXPECT_EQ(items[1].op, FilterOp::Lte);
  EXPECT_EQ(items[2].field, "city");
  EXPECT_EQ(items[2].op, FilterOp::Eq);
  Py_DECREF(f);
  f = eval("{'n': {'$like': 1}}");
  EXPECT_FALSE(py_dict_to_filter_ops(f, items));
  EXPECT_EQ(take_error(),
            "ValueError: Unknown filter operator '$like' for field 'n'. Supported: $eq, $neq, $gt, "
            "$gte, $lt, $lte");
  Py_DECREF(f);
}

TEST(Convert, SparseVectors) {
  Gil gil;
  struct Case {
    const char* expr;
    std::string err;
  };
  // The integer keys sit just outside the u32 range of 0 to 4294967295. 1e300 is finite as a
  // double but far above the float32 maximum of about 3.4e38, so it must be refused by range and
  // not stored as infinity; the message prints it in full, as 1 and 300 zeros.
  const Case cases[] = {
      {"{-1: 1.0}", "ValueError: sparse_vector keys must be u32 dimension ids, got -1"},
      {"{2**32: 1.0}", "ValueError: sparse_vector keys must be u32 dimension ids, got 4294967296"},
      {"{'a': 1.0}", "ValueError: sparse_vector keys must be u32 dimension ids, got a"},
      {"{1: 'x'}", "ValueError: sparse_vector[1] must be a float, got x"},
      {"{1: float('-inf')}", "ValueError: sparse_vector[1] must be finite, got -inf"},
      {"{1: float('nan')}", "ValueError: sparse_vector[1] must be finite, got NaN"},
      {"{3: 1e300}",
       "ValueError: sparse_vector[3] is out of range for f32 (got 1" + std::string(300, '0') + ")"},
  };
  for (const auto& c : cases) {
    PyObject* o = eval(c.expr);
    std::optional<SparseVector> sv;
    EXPECT_FALSE(py_dict_to_sparse_vector(o, sv)) << c.expr;
    EXPECT_EQ(take_error(), c.err) << c.expr;
    Py_DECREF(o);
  }
  PyObject* o = eval("{}");
  std::optional<SparseVector> sv;
  ASSERT_TRUE(py_dict_to_sparse_vector(o, sv));
  EXPECT_FALSE(sv.has_value());
  Py_DECREF(o);
  // Python keeps the last value for a repeated key, so the dict holds 5: 3 and then 1: -0.5. The
  // expected vector is in ascending id order, and the int weight is accepted as a float.
  o = eval("{5: 2, 1: -0.5, 5: 3}");
  ASSERT_TRUE(py_dict_to_sparse_vector(o, sv));
  EXPECT_EQ(*sv, (SparseVector{{1, -0.5f}, {5, 3.0f}}));
  Py_DECREF(o);
}

TEST(Convert, DenseVectors) {
  Gil gil;
  struct Case {
    const char* expr;
    std::vector<float> want;
  };
  // Arrays of two dimensions are flattened row by row in logical order. The transpose has rows
  // (0,3), (1,4), (2,5) while its memory still runs 0 to 5, so copying the raw buffer would fail
  // that row. The last row starts as float64 and must be narrowed.
  const Case cases[] = {
      {"[1, 2.5]", {1.0f, 2.5f}},
      {"(0.5,)", {0.5f}},
      {"[]", {}},
      {"np.arange(6, dtype=np.float32).reshape(2, 3) if np else [0,1,2,3,4,5]", {0, 1, 2, 3, 4, 5}},
      {"np.arange(6, dtype=np.float32).reshape(2, 3).T if np else [0,3,1,4,2,5]",
       {0, 3, 1, 4, 2, 5}},
      {"np.array([0.1]) if np else [0.1]", {0.1f}},
  };
  for (const auto& c : cases) {
    PyObject* o = eval(c.expr);
    ASSERT_NE(o, nullptr) << take_error();
    std::vector<float> v;
    EXPECT_TRUE(extract_vector(o, v)) << c.expr << take_error();
    EXPECT_EQ(v, c.want) << c.expr;
    Py_DECREF(o);
  }
  // A str is a sequence to Python, so it needs a refusal of its own.
  PyObject* s = eval("'abc'");
  std::vector<float> v;
  EXPECT_FALSE(extract_vector(s, v));
  EXPECT_EQ(take_error(),
            "TypeError: Expected a list of floats or a NumPy array (buffer protocol). Got: a str "
            "cannot be read as a sequence of floats");
  Py_DECREF(s);
}

TEST(Convert, SmallParsersAndWindow) {
  Gil gil;
  std::optional<IndexType> m;
  EXPECT_TRUE(parse_search_method(std::nullopt, m) && !m);
  EXPECT_TRUE(parse_search_method("scann", m) && m == IndexType::Scann);
  // Method names are case-sensitive: the lower-case spelling is among the known values.
  EXPECT_FALSE(parse_search_method("HNSW", m));
  EXPECT_EQ(take_error(),
            "ValueError: Unknown search method \"HNSW\" \xE2\x80\x94 known values: ivf, scann, "
            "hnsw, flat");
  // Starts from a value other than the default, so the next check passes only if the absent case
  // really writes Cosine.
  DistanceMetric dm = DistanceMetric::Euclidean;
  EXPECT_TRUE(parse_distance_metric(std::nullopt, dm) && dm == DistanceMetric::Cosine);
  EXPECT_FALSE(parse_distance_metric("SparseDot", dm));
  take_error();
  // Payloads match the 3 keys and the absent lists are skipped, which leaves metadatas as the
  // mismatch to report.
  EXPECT_FALSE(check_lens(3, 2, std::nullopt, std::nullopt, 3));
  EXPECT_EQ(take_error(), "ValueError: metadatas.len() (2) must equal keys.len() (3)");
  struct WCase {
    const char* expr;
    std::string err;
  };
  const WCase windows[] = {
      {"{'from_ms': 1}", "ValueError: valid_window requires 'to_ms'"},
      {"{'to_ms': 1}", "ValueError: valid_window requires 'from_ms'"},
      {"{'from_ms': -1, 'to_ms': 2}",
       "ValueError: valid_window.from_ms must be a non-negative integer"},
      {"{'from_ms': 1, 'to_ms': None}",
       "ValueError: valid_window.to_ms must be a non-negative integer"},
  };
  for (const auto& w : windows) {
    PyObject* o = eval(w.expr);
    std::optional<memory::ValidWindow> win;
    EXPECT_FALSE(py_valid_window(o, win)) << w.expr;
    EXPECT_EQ(take_error(), w.err) << w.expr;
    Py_DECREF(o);
  }
  // 2**64 - 1 is the largest value an unsigned 64-bit field can hold and must be accepted
  // unchanged; the unknown key is ignored.
  PyObject* o = eval("{'from_ms': 5, 'to_ms': 2**64 - 1, 'other': 1}");
  std::optional<memory::ValidWindow> win;
  ASSERT_TRUE(py_valid_window(o, win));
  EXPECT_EQ(win->from_ms, 5u);
  EXPECT_EQ(win->to_ms, ~0ull);
  Py_DECREF(o);
}

TEST(Convert, TopKClampWarnsEveryTime) {
  log::CaptureSink sink;
  EXPECT_EQ(clamp_top_k(10000), 10000u);
  EXPECT_EQ(clamp_top_k(10001), 10000u);
  EXPECT_EQ(clamp_top_k(20000), 10000u);
  const auto msgs = sink.messages("zuruver_native", spdlog::level::warn);
  // 10000 equals the limit and passes silently, while 10001 and 20000 each log a warning, so
  // repeated clamping is not muted after the first.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "top_k=10001 exceeds MAX_K=10000; clamping to 10000 (ERR-022)");
}

TEST(Convert, NumpyArrayFromFloats) {
  Gil gil;
  PyObject* arr = try_numpy_array({1.0f, 2.0f});
  ASSERT_NE(arr, nullptr) << take_error();
  if (arr != Py_None) {
    PyObject* want = eval("[1.0, 2.0]");
    // tolist() gives a plain list, whose comparison yields one truth value; == on the array itself
    // would compare element by element.
    PyObject* got = PyObject_CallMethod(arr, "tolist", nullptr);
    EXPECT_EQ(PyObject_RichCompareBool(got, want, Py_EQ), 1);
    Py_DECREF(got);
    Py_DECREF(want);
  }
  // Needed for None as well, since that is also returned as a new reference.
  Py_DECREF(arr);
}

}  // namespace
}  // namespace zuruver::py
