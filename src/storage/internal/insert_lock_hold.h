// The engine files' scoped release of the insert lock.
#pragma once

#include "storage/engine/engine.h"

namespace zuruver::storage {

// Releases the insert lock on every return path.
struct InsertLockHold {
  InsertLock& lock;
  ~InsertLockHold() { lock.unlock(); }
};

}  // namespace zuruver::storage
