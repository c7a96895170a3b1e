// Embedded: the handle of one open database, through which every outside call passes. Copies
// share the engine slot, the audit logger, the supersede lock and the derived-index caches, so
// a close through any copy closes the database for all of them; an operation keeps the engine
// reference it took for its whole run, so a concurrent close never pulls the engine from
// under it.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "core/config.h"
#include "core/error.h"
#include "memory/audit.h"
#include "memory/index_store.h"
#include "storage/engine.h"

namespace zuruver::memory {

inline constexpr std::string_view kReadOnlyOperationReason =
    "this operation is not available when ZuruvER is opened read-only";
inline constexpr std::string_view kImportFileReadOnlyReason =
    "import_file is not available when ZuruvER is opened read-only";
inline constexpr std::string_view kRepairTextIndexReadOnlyReason =
    "repair_text_index is not available when ZuruvER is opened read-only";

struct Capabilities {
  bool persistence = true;
  bool vector_search = true;
  bool doz_queries = true;
  bool read_only = false;
  bool operator==(const Capabilities&) const = default;
};

class Embedded {
 public:
  // Fixes the process-wide prefetch mode (first open wins), opens the storage engine at the
  // configured path and the audit log (a failure there only warns).
  static Result<Embedded> open_with_config(Config config);

  Embedded(const Embedded&) = default;
  Embedded& operator=(const Embedded&) = default;

  // A shared reference to the engine for the caller's whole operation, or NotInitialized after
  // close.
  Result<std::shared_ptr<storage::StorageEngine>> engine_handle() const;
  // Makes everything written so far durable. Refused on a read-only handle.
  Status flush() const;
  // Flushes (a failure only warns) and empties the slot. Never fails; a second close succeeds.
  Status close() const;
  // Reads only the configuration, so it answers after close too.
  Capabilities capabilities() const;

  // The read-only guard of the mutating operations: Validation on "read_only".
  Status check_writable(std::string_view reason = kReadOnlyOperationReason) const;
  // Records an audit event when a logger is open; failures only warn.
  void audit(const AuditEvent& event) const;

  // The derived-index view of one engine reference; its caches and replacement lock belong to
  // the database, not to the view.
  std::unique_ptr<IndexStore> index_store(std::shared_ptr<storage::StorageEngine> engine) const;

  const Config& config() const { return config_; }
  AuditLogger* audit_logger() const { return audit_.get(); }
  // Serialises supersede runs; taken before any engine lock.
  std::mutex& supersede_lock() const { return *supersede_lock_; }

 private:
  struct Slot {
    std::shared_mutex mu;
    std::shared_ptr<storage::StorageEngine> engine;  // guarded by mu; none after close
  };
  struct DerivedShared {
    TextStatsCache cache;
    std::mutex replace_mu;
  };

  Embedded() = default;

  Config config_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<AuditLogger> audit_;
  std::shared_ptr<std::mutex> supersede_lock_;
  std::shared_ptr<DerivedShared> derived_;
};

}  // namespace zuruver::memory
