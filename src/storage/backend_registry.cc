/*
 * Maps each backend kind to the factory that opens it. Factories come from two places: the ones
 * built in here, and a process-wide table filled through register_default_factory() and guarded by
 * a mutex. default_registry() copies both into a new registry, and create() looks the kind up
 * there. A process-wide registration therefore has to happen before the registry that should use
 * it is made.
 */
#include "storage/backend_registry.h"

#include <fmt/format.h>

#include <mutex>

#include "storage/in_memory_backend.h"

namespace zuruver::storage {
namespace {

std::mutex& defaults_mu() {
  static std::mutex mu;
  return mu;
}

// Built on first use, so a registration made during static initialisation finds the map ready.
// Callers hold defaults_mu() while they use the returned reference.
std::map<BackendKind, BackendFactory>& default_factories() {
  static std::map<BackendKind, BackendFactory> m;
  return m;
}

}  // namespace

std::string_view backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::RocksDb:
      return "rocksdb";
    case BackendKind::Kelpo:
      return "kelpo";
    case BackendKind::InMemory:
      return "memory";
  }
  return "unknown";
}

// Keeps the kind registered, so that asking for it gives this specific error instead of the
// general one from create().
Result<std::shared_ptr<StorageBackend>> rocksdb_factory(const std::string&, const Config&) {
  return std::unexpected(
      Error::validation("backend_feature", "RocksDB backend requires the 'rocksdb' feature"));
}

// Path and config are ignored, and each call makes a separate backend.
Result<std::shared_ptr<StorageBackend>> in_memory_factory(const std::string&, const Config&) {
  return std::shared_ptr<StorageBackend>(std::make_shared<InMemoryBackend>());
}

BackendRegistry BackendRegistry::default_registry() {
  BackendRegistry r;
  r.register_factory(BackendKind::RocksDb, rocksdb_factory);
  r.register_factory(BackendKind::InMemory, in_memory_factory);
  std::lock_guard lock(defaults_mu());
  // Runs after the built-in registrations, so a process-wide factory for the same kind replaces
  // the built-in one.
  for (const auto& [kind, f] : default_factories()) r.register_factory(kind, f);
  return r;
}

void BackendRegistry::register_default_factory(BackendKind kind, BackendFactory factory) {
  std::lock_guard lock(defaults_mu());
  default_factories()[kind] = std::move(factory);
}

void BackendRegistry::register_factory(BackendKind kind, BackendFactory factory) {
  factories_[kind] = std::move(factory);
}

Result<std::shared_ptr<StorageBackend>> BackendRegistry::create(BackendKind kind,
                                                                const std::string& path,
                                                                const Config& config) const {
  auto it = factories_.find(kind);
  // A factory registered empty is treated like a missing one and is never called.
  if (it == factories_.end() || !it->second) {
    return std::unexpected(Error::validation(
        "backend_kind",
        fmt::format("no factory registered for backend '{}'", backend_kind_name(kind))));
  }
  return it->second(path, config);
}

}  // namespace zuruver::storage
