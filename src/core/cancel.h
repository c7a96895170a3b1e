// Cooperative stop of long calls. A caller (the Python module, to honour Ctrl-C) installs a
// check on its own thread for the length of one call; long loops ask it between chunks, never
// inside one, so a stopped call leaves whole chunks behind. Work on pool threads never sees the
// check: only the thread that installed it asks.
#pragma once

#include <functional>

#include "core/error.h"

namespace zuruver::cancel {

// Installs `check` on the current thread until destroyed; the previous check (if any) comes
// back afterwards. Once `check` returns true it is not asked again during this scope.
class Scope {
 public:
  explicit Scope(std::function<bool()> check);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  bool stopped() const { return stopped_; }

 private:
  friend bool requested();
  std::function<bool()> check_;
  bool stopped_ = false;
  Scope* prev_;
};

// Hides the current thread's check until destroyed: for the tail of a call that must finish
// once started (an import's closing index rebuilds).
class Suspend {
 public:
  Suspend();
  ~Suspend();
  Suspend(const Suspend&) = delete;
  Suspend& operator=(const Suspend&) = delete;

 private:
  Scope* saved_;
};

// True when the current thread's check asks to stop. Without a check: false, and cheap.
bool requested();

// The error of a stopped call: an I/O error of kind Interrupted.
Error interrupted_error();

// The interrupted error when a stop was requested; for ZR_TRY at a chunk boundary.
Status checkpoint();

}  // namespace zuruver::cancel
