// Maps a BackendKind to the factory that builds the backend when a database opens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "storage/backend.h"

namespace zuruver::storage {

// (database path, configuration) -> backend.
using BackendFactory =
    std::function<Result<std::shared_ptr<StorageBackend>>(const std::string& path, const Config&)>;

// Fails with Validation on "backend_feature": "RocksDB backend requires the 'rocksdb' feature".
Result<std::shared_ptr<StorageBackend>> rocksdb_factory(const std::string& path, const Config&);
// A new, empty InMemoryBackend.
Result<std::shared_ptr<StorageBackend>> in_memory_factory(const std::string& path, const Config&);

class BackendRegistry {
 public:
  // Kind 0 -> rocksdb_factory, kind 2 -> in_memory_factory, plus every factory added with
  // register_default_factory (the Kelpo component adds kind 1 that way). A fresh registry is
  // built for every open.
  static BackendRegistry default_registry();

  // Process-wide: adds (or replaces) a factory that every later default_registry() carries.
  // Thread-safe.
  static void register_default_factory(BackendKind kind, BackendFactory factory);

  // Inserts the factory for the kind, replacing any earlier one. (`register` elsewhere.)
  void register_factory(BackendKind kind, BackendFactory factory);

  // Calls the kind's factory and returns its result unchanged; a kind without a factory fails
  // with Validation on "backend_kind": "no factory registered for backend '{}'".
  Result<std::shared_ptr<StorageBackend>> create(BackendKind kind, const std::string& path,
                                                 const Config& config) const;

 private:
  std::map<BackendKind, BackendFactory> factories_;
};

// Name of a kind in registry messages: "rocksdb", "kelpo", "memory".
std::string_view backend_kind_name(BackendKind kind);

}  // namespace zuruver::storage
