/*
 * Builds Python exceptions from engine errors by table lookup. An error's kind selects a row, the
 * row gives the class and the attribute values, and classes are created when first needed and kept
 * in a process-wide array. Mapping returns an instance without raising it; a second step, with the
 * interpreter lock held, makes it the current exception. Argument errors take another path, which
 * adds a note to the exception already set.
 */
#include "zuruver_py/errors.h"

#include <array>
#include <string>

namespace zuruver::py {
namespace {

// Indexed by ExcClass's integer value, so the order must match the enum: CorruptError is 3 and
// reads the fourth name. A list that is too short still compiles and leaves null pointers at its
// end.
constexpr std::array<const char*, kExcClassCount> kExcClassNames = {
    "Error",        "NotFoundError", "ValidationError",  "CorruptError",
    "StorageError", "ConflictError", "UnsupportedError", "ResourceLimitError",
    "BusyError",    "NoVectorError", "TimeoutError"};

// One line each; the instance's code, retriable and hint attributes say more.
constexpr std::array<const char*, kExcClassCount> kExcClassDocs = {
    "Base class of the errors the database raises; carries code, retriable and hint.",
    "A record, node or file the call names does not exist.",
    "An argument or stored value the database refuses.",
    "Stored data failed its checks (checksum, format or framing).",
    "The storage layer failed (I/O, the write-ahead log, the key-value store).",
    "The call conflicts with the database's state (a duplicate or a collision).",
    "The call or setting is not supported by this build or backend.",
    "A size, memory or count limit was reached.",
    "The database or a lock is held by another user; retry later.",
    "The record or node has no vector for a vector operation.",
    "A lock or operation did not finish in its time limit."};

// Process-wide, created once under the interpreter lock and never destroyed.
std::array<PyObject*, kExcClassCount> g_classes{};

// Codes used by several rows are named here. Code and class vary independently: the row at
// position 3 pairs CorruptError with the I/O code.
constexpr const char* kNotFound = "ZURUVER_NOT_FOUND";
constexpr const char* kValidation = "ZURUVER_VALIDATION_ERROR";
constexpr const char* kIo = "ZURUVER_IO_ERROR";
constexpr const char* kCorrupt = "ZURUVER_CORRUPT";
constexpr const char* kBusy = "ZURUVER_BUSY";
constexpr const char* kLimit = "ZURUVER_RESOURCE_LIMIT";

using E = ExcClass;
// Indexed by ErrorKind's position; the order is fixed by the engine's error enumeration.
constexpr std::array<ErrorRow, kErrorKindCount> kRows = {{
    {E::NotFoundError, kNotFound, false, "The node may have been deleted or never existed"},
    {E::ValidationError, kValidation, false, nullptr},
    {E::ValidationError, kValidation, false, nullptr},
    {E::CorruptError, kIo, true,
     "Run 'tarnu-cli wal salvage --dry-run' on a copy, then without it to repair"},
    {E::CorruptError, kCorrupt, false, "The WAL was written by a different version of ZuruvER"},
    {E::ValidationError, kCorrupt, false, nullptr},
    {E::StorageError, kIo, false, nullptr},
    {E::CorruptError, kCorrupt, false, "Delete the WAL or run dump/restore to migrate formats"},
    {E::BusyError, kBusy, false, nullptr},
    {E::ResourceLimitError, kLimit, true, "Reduce memory pressure or increase configured limits"},
    {E::ValidationError, kValidation, false, nullptr},
    {E::ConflictError, kValidation, false, nullptr},
    {E::ValidationError, kValidation, false, nullptr},
    {E::NotFoundError, kNotFound, false,
     "Verify that the namespace or identifier is spelled correctly"},
    {E::ValidationError, kValidation, false, nullptr},
    {E::TimeoutError, "ZURUVER_TIMEOUT", true, "Increase the timeout or reduce system load"},
    {E::UnsupportedError, kValidation, false, nullptr},
    {E::ConflictError, kValidation, false, nullptr},
    {E::ValidationError, "ZURUVER_INVALID_ARGUMENT", false, nullptr},
    {E::Error, kIo, false, nullptr},
    {E::Error, kIo, false, nullptr},
    {E::Error, kIo, false, nullptr},
    {E::Error, kCorrupt, false, "Check that the backup file exists and is readable"},
    {E::Error, kCorrupt, false, "Ensure the backup directory is writable and has free space"},
    {E::Error, "ZURUVER_WASM_ERROR", false, nullptr},
    {E::StorageError, kIo, true, nullptr},
    {E::ValidationError, kValidation, false, nullptr},
    {E::ValidationError, kCorrupt, false, "Reinitialize the database or restore from backup"},
    {E::BusyError, kBusy, true, "Wait for the lock to be released and retry"},
    {E::NoVectorError, kValidation, false, nullptr},
    {E::Error, kLimit, false,
     "Reduce the vector dimensionality \xE2\x80\x94 it does not fit the on-disk header field"},
    {E::Error, kLimit, false,
     "Reduce the node's outgoing edge fan-out below the persisted header limit"},
}};

}  // namespace

const char* exc_class_name(ExcClass c) { return kExcClassNames[static_cast<int>(c)]; }

// Recurses one level at most: any other class first makes sure that Error exists, as Error is its
// base. Error derives from RuntimeError, so catching either one in Python catches them all.
PyObject* exception_class(ExcClass c) {
  const int i = static_cast<int>(c);
  if (g_classes[i] != nullptr) return g_classes[i];
  PyObject* base = PyExc_RuntimeError;
  if (c != ExcClass::Error) {
    base = exception_class(ExcClass::Error);
    if (base == nullptr) return nullptr;
  }
  // The name is split at its last dot: "zuruver_py.BusyError" gives the module zuruver_py and the
  // class name BusyError.
  const std::string qualified = std::string("zuruver_py.") + kExcClassNames[i];
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), kExcClassDocs[i], base, nullptr);
  if (cls == nullptr) {
    // Replaces the detailed error with a plain RuntimeError. Nothing is cached, so a later call
    // tries again.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_Format(PyExc_RuntimeError, "Failed to initialize new exception type.");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return nullptr;
  }
  g_classes[i] = cls;  // kept for the life of the process
  return cls;
}

const ErrorRow& error_row(ErrorKind kind) { return kRows[static_cast<std::size_t>(kind)]; }

PyObject* map_tarnu_error(Error error) {
  const std::string text = error.to_string();
  const ErrorRow& row = error_row(error.kind());
  // Release puts back the lock state found here, so no return may be added between the two calls.
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* result = nullptr;
  if (PyObject* cls = exception_class(row.cls)) {
    // The length is passed along, so a zero byte does not cut the text short. The text is the sole
    // constructor argument, which makes it both str(exc) and args[0].
    result = PyObject_CallFunction(cls, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  if (result != nullptr) {
    // A failed assignment only leaves that attribute out; the exception is raised all the same.
    auto set = [&](const char* name, PyObject* value) {
      // The reference to value is used up whether or not the assignment works. A null value means
      // that building it failed, and that error is cleared too.
      if (value == nullptr || PyObject_SetAttrString(result, name, value) != 0) PyErr_Clear();
      Py_XDECREF(value);
    };
    set("code", PyUnicode_FromString(row.code));
    set("retriable", PyBool_FromLong(row.retriable ? 1 : 0));
    // A row with no hint still sets the attribute, to None, so Python code can read exc.hint on
    // either kind of row.
    if (row.hint != nullptr) {
      set("hint", PyUnicode_FromString(row.hint));
    } else {
      Py_INCREF(Py_None);
      set("hint", Py_None);
    }
  }
  PyGILState_Release(gil);
  return result;
}

// Uses up the caller's reference: PyErr_SetObject takes its own, so the one passed in is dropped.
void raise_mapped(PyObject* exc_instance) {
  if (exc_instance == nullptr) return;  // the interpreter's own error is already set
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc_instance)), exc_instance);
  Py_DECREF(exc_instance);
}

// Takes the pending exception out, edits it and puts it back, because add_note must not be called
// while an exception is set. Normalizing turns a type with a bare message into an instance that
// can hold the note.
void add_param_note(const char* param) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    PyObject* r = PyObject_CallMethod(value, "add_note", "s",
                                      (std::string("while processing '") + param + "'").c_str());
    // A failed add_note loses the note but not the exception being reported.
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
    // Normalizing does not attach the traceback to the instance, so that is done here.
    if (tb != nullptr) PyException_SetTraceback(value, tb);
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace zuruver::py
