/*
 * Checks the mapping from engine errors to Python exceptions against one embedded interpreter. A
 * global environment starts it and then gives up the interpreter lock, so test bodies begin
 * detached and take the lock around their own Python calls. The main test compares an error of
 * each kind with its table row; the others pin chosen rows, the class hierarchy and use from
 * several threads.
 */
#include "zuruver_py/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// The embedded interpreter and NumPy keep allocations of their own past finalisation; they are
// not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython\nleak:_multiarray_umath\nleak:/numpy/\n";
}

namespace zuruver::py {
namespace {

// One interpreter for the whole test binary.
class PythonEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // The 0 leaves Python's signal handlers out, so Ctrl-C keeps its usual effect on the test
    // binary.
    Py_InitializeEx(0);
    saved_ = PyEval_SaveThread();  // tests run detached, as engine calls do
  }
  void TearDown() override {
    // Finalizing needs the interpreter lock, so the saved thread state comes back first.
    PyEval_RestoreThread(saved_);
    Py_FinalizeEx();
  }

 private:
  PyThreadState* saved_ = nullptr;
};
// Registered during static initialization, before the tests run; googletest owns the object and
// deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PythonEnv);

// The error at index i must have the kind at position i, so a new kind needs its entry at the
// matching place. The overflow entries exceed their limits: 1u << 20 is 1048576, against 65535.
std::vector<Error> one_error_per_kind() {
  const NodeId id{42};
  return {Error::node_not_found(id),
          Error::duplicate_node(id),
          Error::dimension_mismatch(3, 4),
          Error::wal("torn"),
          Error::wal_version_mismatch(2, 1, "hint"),
          Error::serialization(SerializerError::UnexpectedEnd),
          Error::io_errno(5),
          Error::incompatible_format({'A', 'B', 'C', 'D'}, 1, {'E', 'F', 'G', 'H'}, 2, "h"),
          Error::not_initialized(),
          Error::resource_limit("too big"),
          Error::node_id_collision(id),
          Error::cycle_detected(),
          Error::doz_parse("bad", 1, 2),
          Error::not_found("namespace", "x"),
          Error::validation("key", "empty"),
          Error::timeout("insert", 5),
          Error::unsupported_operation("op", "detail"),
          Error::execution_conflict("res", "detail"),
          Error::doz("doz"),
          Error::cli("cli"),
          Error::search("search"),
          Error::runtime("runtime"),
          Error::restore("restore"),
          Error::backup("backup"),
          Error::generic("generic"),
          Error::backend("backend"),
          Error::invalid_input("input"),
          Error::schema("schema"),
          Error::database_busy("busy"),
          Error::no_vector_for_key("k"),
          Error::vector_len_overflow(id, 1u << 20, 65535),
          Error::edge_count_overflow(id, 70000, 65535)};
}

// Needs the interpreter lock and a non-null object. The bytes belong to s, so they are copied
// before s is released.
std::string str_of(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out(p, static_cast<std::size_t>(n));
  Py_DECREF(s);
  return out;
}

PyObject* attr(PyObject* o, const char* name) {
  PyObject* a = PyObject_GetAttrString(o, name);
  Py_XDECREF(a);  // still owned by the instance
  return a;
}

TEST(ErrorMapping, EveryVariantGetsItsRow) {
  const auto errors = one_error_per_kind();
  ASSERT_EQ(errors.size(), kErrorKindCount);
  int retriable = 0, hinted = 0;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    ASSERT_EQ(static_cast<std::size_t>(errors[i].kind()), i);
    const std::string text = errors[i].to_string();
    const ErrorRow& row = error_row(errors[i].kind());
    PyObject* exc = map_tarnu_error(errors[i]);  // called detached: attaches by itself
    ASSERT_NE(exc, nullptr);
    PyGILState_STATE g = PyGILState_Ensure();
    SCOPED_TRACE(error_kind_name(errors[i].kind()));
    // Compares the exact class; a subclass instance would fail here, while the RuntimeError check
    // below accepts one.
    EXPECT_TRUE(Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(exception_class(row.cls))));
    EXPECT_EQ(str_of(exc), text);
    PyObject* args = attr(exc, "args");
    EXPECT_EQ(PyTuple_Size(args), 1);
    EXPECT_EQ(str_of(attr(exc, "code")), row.code);
    EXPECT_EQ(attr(exc, "retriable"), row.retriable ? Py_True : Py_False);
    PyObject* hint = attr(exc, "hint");
    if (row.hint) {
      EXPECT_EQ(str_of(hint), row.hint);
    } else {
      EXPECT_EQ(hint, Py_None);
    }
    EXPECT_TRUE(PyObject_IsInstance(exc, PyExc_RuntimeError));
    retriable += row.retriable;
    hinted += row.hint != nullptr;
    Py_DECREF(exc);
    PyGILState_Release(g);
  }
  // The retriable rows are at positions 3, 9, 15, 25 and 28. A flag or hint added to the table
  // changes these totals.
  EXPECT_EQ(retriable, 5);
  EXPECT_EQ(hinted, 13);
}

TEST(ErrorMapping, ClassesAndCodesOfNote) {
  struct Case {
    ErrorKind kind;
    ExcClass cls;
    const char* code;
  };
  // Expected values are written out here because the test above reads them from the table itself
  // and would accept a row changed by mistake.
  const Case cases[] = {
      {ErrorKind::Wal, ExcClass::CorruptError, "ZURUVER_IO_ERROR"},
      {ErrorKind::Schema, ExcClass::ValidationError, "ZURUVER_CORRUPT"},
      {ErrorKind::Timeout, ExcClass::TimeoutError, "ZURUVER_TIMEOUT"},
      {ErrorKind::Backend, ExcClass::StorageError, "ZURUVER_IO_ERROR"},
      {ErrorKind::Doz, ExcClass::ValidationError, "ZURUVER_INVALID_ARGUMENT"},
      {ErrorKind::DozParse, ExcClass::ValidationError, "ZURUVER_VALIDATION_ERROR"},
      {ErrorKind::Generic, ExcClass::Error, "ZURUVER_WASM_ERROR"},
      {ErrorKind::VectorLenOverflow, ExcClass::Error, "ZURUVER_RESOURCE_LIMIT"},
      {ErrorKind::UnsupportedOperation, ExcClass::UnsupportedError, "ZURUVER_VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_row(c.kind).cls, c.cls) << error_kind_name(c.kind);
    EXPECT_STREQ(error_row(c.kind).code, c.code) << error_kind_name(c.kind);
  }
}

TEST(ErrorMapping, TimeoutIsNotTheBuiltInTimeoutError) {
  PyGILState_STATE g = PyGILState_Ensure();
  PyObject* cls = exception_class(ExcClass::TimeoutError);
  EXPECT_TRUE(PyObject_IsSubclass(cls, exception_class(ExcClass::Error)));
  // The built-in class derives from OSError and this one from RuntimeError by way of Error, so a
  // handler for the built-in does not catch it.
  EXPECT_FALSE(PyObject_IsSubclass(cls, PyExc_TimeoutError));
  EXPECT_EQ(str_of(attr(cls, "__module__")), "zuruver_py");
  PyGILState_Release(g);
}

TEST(ErrorMapping, MapsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads of 200 rounds map 800 errors. The joining thread must not hold the interpreter
    // lock, or the workers could not take it and the join would hang.
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        PyObject* exc = map_tarnu_error(Error::timeout("op", 1));
        ASSERT_NE(exc, nullptr);
        PyGILState_STATE g = PyGILState_Ensure();
        Py_DECREF(exc);
        PyGILState_Release(g);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zuruver::py
