// The Client class: one open database, its operation gate, and the call protocol every engine
// method follows (gate, handle copy, interpreter lock released for the engine call).
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/cancel.h"
#include "memory/embedded.h"
#include "zuruver_py/errors.h"
#include "zuruver_py/ffi_core/op_gate.h"
#include "zuruver_py/types.h"

namespace zuruver::py {

struct ClientObject {
  PyObject_HEAD memory::Embedded* inner;  // owned
  std::shared_ptr<ffi::OpGate>* gate;     // owned share
};

PyObject* client_type();
// The module function connect(path, memory_limit=None, read_only=False, backend=None).
extern PyMethodDef kConnectDef;

// Called without the interpreter lock, `ts` being the thread's saved state: takes the lock, runs
// the Python signal handlers and lets the lock go again. True when a handler raised (its
// exception is then set, to be raised once the call returns).
inline bool signals_pending(PyThreadState*& ts) {
  PyEval_RestoreThread(ts);
  const bool raised = PyErr_CheckSignals() != 0;
  ts = PyEval_SaveThread();
  return raised;
}

// Runs `fn(Embedded&)` -> Result<T> under the gate with the interpreter lock released. Returns
// the value, or nothing with the Python exception set ("database is closing" when the gate
// refuses, the mapped engine error otherwise). Call with the interpreter lock held.
// As call_engine, for a method that entered the gate itself (to convert arguments inside it).
template <class F>
auto call_engine_entered(ClientObject* self, ffi::OpGuard guard, F&& fn)
    -> std::optional<typename std::invoke_result_t<F, memory::Embedded&>::value_type> {
  using R = std::invoke_result_t<F, memory::Embedded&>;
  using T = typename R::value_type;
  std::optional<T> value;
  PyObject* exc = nullptr;
  bool interrupted = false;
  {
    // The guard keeps the client open and the call keeps it alive, and a handle is immutable
    // once open: no copy (and its reference counts) under the interpreter lock.
    memory::Embedded& handle = *self->inner;
    PyThreadState* ts = PyEval_SaveThread();
    free_released_records();
    {
      // Long calls ask between chunks; a pending Ctrl-C then ends them with KeyboardInterrupt.
      cancel::Scope stop([&] {
        interrupted = signals_pending(ts);
        return interrupted;
      });
      R r = fn(handle);
      if (r) {
        value.emplace(std::move(*r));
      } else if (!interrupted) {
        exc = map_tarnu_error(std::move(r.error()));
      }
    }
    // The engine is done with: the gate is left before the lock is taken back, so that its
    // shared count is not written while every other caller waits for the lock.
    { ffi::OpGuard leave = std::move(guard); }
    PyEval_RestoreThread(ts);
  }
  if (interrupted) return std::nullopt;  // the handler's exception is set
  if (!value) raise_mapped(exc);
  return value;
}

// Enters the gate for a method that converts arguments inside it; false with RuntimeError
// "database is closing" when the gate refuses.
inline bool enter(ClientObject* c, std::optional<ffi::OpGuard>& guard) {
  guard = (*c->gate)->try_enter();
  if (!guard) {
    PyErr_SetString(PyExc_RuntimeError, "database is closing");
    return false;
  }
  return true;
}

template <class F>
auto call_engine(ClientObject* self, F&& fn)
    -> std::optional<typename std::invoke_result_t<F, memory::Embedded&>::value_type> {
  std::optional<ffi::OpGuard> guard;
  if (!enter(self, guard)) return std::nullopt;
  return call_engine_entered(self, std::move(*guard), std::forward<F>(fn));
}

}  // namespace zuruver::py
