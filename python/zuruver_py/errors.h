// Engine errors as Python exceptions: the module's exception classes and the one mapping every
// binding path uses. Python.h must come first in every unit of the module.
#pragma once

#include <Python.h>

#include "core/error.h"

namespace zuruver::py {

enum class ExcClass : int {
  Error = 0,
  NotFoundError,
  ValidationError,
  CorruptError,
  StorageError,
  ConflictError,
  UnsupportedError,
  ResourceLimitError,
  BusyError,
  NoVectorError,
  TimeoutError,
};
inline constexpr int kExcClassCount = 11;

// The Python name of an exception class ("NotFoundError").
const char* exc_class_name(ExcClass c);

// The process-wide class (borrowed reference), created on first use; null with an exception set
// when it cannot be created. Needs the interpreter lock.
PyObject* exception_class(ExcClass c);

// One row of the fixed mapping table, selected by the error's variant.
struct ErrorRow {
  ExcClass cls;
  const char* code;
  bool retriable;
  const char* hint;  // null: no hint
};
const ErrorRow& error_row(ErrorKind kind);

// Turns an engine error into a new exception instance carrying "code", "retriable" and "hint".
// May be called with or without the interpreter lock (it attaches for the Python part only).
// Returns null only if the interpreter cannot build the instance (an exception is then set).
PyObject* map_tarnu_error(Error error);

// Raises a mapped error: sets it as the current exception. Needs the interpreter lock.
void raise_mapped(PyObject* exc_instance);

// Adds "while processing '{param}'" to the current exception (the argument-error rule).
void add_param_note(const char* param);

}  // namespace zuruver::py
