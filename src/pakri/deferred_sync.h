// Deferring the syncs of a folder being built: one filesystem sync at the end instead of one
// per file and folder.
#pragma once

#include <filesystem>

#include "pakri/io_error.h"

namespace pakri {

// While one lives on a thread, File::sync_all (and every other sync that asks active()) on
// that thread skips its fsync. Only for building something that nothing relies on until it
// is complete: its owner calls sync_filesystem once at the end, before anything may count
// on what was written.
class DeferredSyncs {
 public:
  DeferredSyncs();
  ~DeferredSyncs();
  DeferredSyncs(const DeferredSyncs&) = delete;
  DeferredSyncs& operator=(const DeferredSyncs&) = delete;

  // True while a DeferredSyncs lives on the calling thread.
  static bool active();
  // Makes every file and folder of the filesystem holding `path` durable (syncfs), the
  // skipped syncs included.
  static IoResult<void> sync_filesystem(const std::filesystem::path& path);

 private:
  bool outer_;
};

}  // namespace pakri
