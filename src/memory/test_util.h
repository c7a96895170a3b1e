// Helpers shared by the memory tests: an index store over an in-memory backend that counts its
// reads and can be told to fail writes, and the fixture of one open database in a temporary
// folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "memory/embedded.h"
#include "memory/index_store.h"
#include "storage/in_memory_backend.h"
#include "storage/test_util.h"

namespace zuruver::memory::testing {

// Gives memory tests a store they can observe and disturb, and a database whose derived indexes
// they can check. TestStore forwards each call to a real index store over the same backend, adding
// counters, a write-failure switch and a one-shot hook around the calls. The snapshot helpers
// flatten an open database's derived indexes into one map, so comparing before and after a rebuild
// shows any drift. DbTest opens the database in SetUp, and its other helpers rely on that having
// succeeded.
class TestStore final : public IndexStore {
 public:
  explicit TestStore(bool read_only = false)
      : backend_(std::make_shared<storage::InMemoryBackend>()), inner_(backend_, read_only) {}

  Result<std::optional<Bytes>> get(BackendPartition p, std::string_view key) override {
    gets.fetch_add(1);
    // The value is read before the hook runs, so whatever the hook writes is newer than what the
    // caller receives. The exchange clears the hook first, so a hook that calls get itself does
    // not run again.
    auto out = inner_.get(p, key);
    // Runs once, between a loader's read and what it does with the value.
    if (after_get) std::exchange(after_get, nullptr)();
    return out;
  }
  // Prefix scans are forwarded without touching gets or running after_get.
  Result<std::vector<KvPair>> scan_prefix(BackendPartition p, std::string_view prefix) override {
    return inner_.scan_prefix(p, prefix);
  }
  Status put_to_partition(BackendPartition p, std::string_view key,
                          std::string_view value) override {
    // Returns before the inner store is reached, so an injected failure leaves the backend
    // unchanged.
    if (fail_writes) return std::unexpected(Error::backend("injected write failure"));
    return inner_.put_to_partition(p, key, value);
  }
  Status write_backend_batch(std::vector<BackendWriteOp> ops) override {
    if (fail_writes) return std::unexpected(Error::backend("injected write failure"));
    batches.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      // Copied here because ops is moved into the inner store below. The lock covers just this
      // copy, so the inner writes of several threads can still overlap.
      last_batch = ops;
    }
    return inner_.write_backend_batch(std::move(ops));
  }
  TextStatsCache& text_stats_cache() override { return inner_.text_stats_cache(); }
  std::mutex& replacement_mutex() override { return inner_.replacement_mutex(); }

  storage::InMemoryBackend& backend() { return *backend_; }
  std::vector<KvPair> all(BackendPartition p) { return *backend_->scan(p); }

  std::atomic<int> gets{0};
  std::atomic<int> batches{0};
  std::atomic<bool> fail_writes{false};
  std::function<void()> after_get;         // single-threaded tests only
  std::vector<BackendWriteOp> last_batch;  // guarded by mu_ while writers run

 private:
  std::mutex mu_;

 public:
 private:
  // Must stay declared before inner_: members are initialized in declaration order, and inner_ is
  // built from this pointer.
  std::shared_ptr<storage::InMemoryBackend> backend_;
  BackendIndexStore inner_;
};

// "ok", or the error's text.
inline std::string error_text(const auto& r) {
  return r ? std::string("ok") : r.error().to_string();
}

inline std::string hex(std::string_view b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // The unsigned char above matters: byte 0xFF gives indexes 15 and 15, hence "ff", where a
    // negative char would index outside the table.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Everything the derived indexes hold, by partition and key: the entries of their partitions,
// the namespace counts and the three state records (without their build time).
using DerivedSnapshot = std::map<std::pair<int, std::string>, std::string>;

inline DerivedSnapshot derived_snapshot(const Embedded& db) {
  DerivedSnapshot out;
  auto engine = db.engine_handle();
  EXPECT_TRUE(engine) << error_text(engine);
  if (!engine) return out;
  auto& backend = *(*engine)->backend();
  for (auto p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                 BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    auto pairs = backend.scan(p);
    EXPECT_TRUE(pairs) << error_text(pairs);
    if (pairs) {
      // The partition number is part of the map key, so equal keys in two partitions stay separate
      // entries.
      for (auto& [k, v] : *pairs) out[{static_cast<int>(p), k}] = v;
    }
  }
  const int meta = static_cast<int>(BackendPartition::InternalMetadata);
  auto metadata = backend.scan(BackendPartition::InternalMetadata);
  EXPECT_TRUE(metadata) << error_text(metadata);
  if (!metadata) return out;
  for (auto& [k, v] : *metadata) {
    if (k.starts_with("ns_count") || k.starts_with("ns_expiry")) {
      out[{meta, k}] = v;
    } else if (k == kDerivedIndexStateKey) {
      auto s = decode_derived_index_state(v);
      // A rebuild stamps its own time, so the field is zeroed and the state encoded again;
      // otherwise equal indexes would compare as different.
      if (s) s->built_at_ms = 0;
      out[{meta, k}] = s ? encode_derived_index_state(*s) : "undecodable";
    } else if (k == kTextIndexStateKey) {
      auto s = decode_text_index_state(v);
      if (s) s->built_at_ms = 0;
      out[{meta, k}] = s ? encode_text_index_state(*s) : "undecodable";
    } else if (k == kSparseIndexStateKey) {
      auto s = decode_sparse_index_state(v);
      if (s) s->built_at_ms = 0;
      out[{meta, k}] = s ? encode_sparse_index_state(*s) : "undecodable";
    }
  }
  return out;
}

// Expects the derived indexes to equal what rebuilding them from the records gives (rebuilds
// them to find out).
inline void expect_derived_equal_rebuild(const Embedded& db) {
  // Taken before the rebuilds, which replace what is stored. After this call the database holds
  // the rebuilt indexes, so a second call cannot find the same drift again.
  const DerivedSnapshot found = derived_snapshot(db);
  auto d = db.rebuild_derived_indexes_with_report();
  auto t = db.rebuild_text_index_with_report();
  auto s = db.rebuild_sparse_index_with_report();
  ASSERT_TRUE(d && t && s) << error_text(d) << error_text(t) << error_text(s);
  const DerivedSnapshot rebuilt = derived_snapshot(db);
  if (found == rebuilt) return;
  int shown = 0;
  for (const auto& [k, v] : found) {
    auto it = rebuilt.find(k);
    if (it != rebuilt.end() && it->second == v) continue;
    // Counts each difference but prints only the first eight, a limit shared with the loop below.
    // With 10 here and 3 missing keys, 8 are printed and the last message says 13.
    if (shown++ < 8) {
      ADD_FAILURE() << "partition " << k.first << " key " << hex(k.second)
                    << (it == rebuilt.end() ? ": not in the rebuild" : ": differs from the rebuild");
    }
  }
  for (const auto& [k, v] : rebuilt) {
    if (!found.contains(k) && shown++ < 8) {
      ADD_FAILURE() << "partition " << k.first << " key " << hex(k.second) << ": missing";
    }
  }
  ADD_FAILURE() << "derived indexes differ from a rebuild (" << shown << " keys)";
}

inline MemoryInput input(std::string key, std::string payload = "some text",
                         std::string ns = "ns") {
  MemoryInput in;
  in.ns = std::move(ns);
  in.key = std::move(key);
  in.payload = std::move(payload);
  return in;
}

// One database on the in-memory backend, with its audit log, in a fresh folder.
class DbTest : public ::testing::Test {
 public:
  void SetUp() override { open(); }
  Config config() const {
    Config c;
    c.backend = BackendKind::InMemory;
    c.storage_path = dir_.file("db");
    c.audit_log_path = dir_.file("audit.log");
    c.version_history_limit = 4;
    return c;
  }
  void open(std::optional<Config> c = {}) {
    // The new database is opened while the old one, if there is one, is still held; a failed open
    // leaves db_ as it was.
    auto d = Embedded::open_with_config(c ? *c : config());
    ASSERT_TRUE(d) << d.error().to_string();
    db_.emplace(*d);
  }
  Embedded& db() { return *db_; }
  std::shared_ptr<storage::StorageEngine> engine() { return *db().engine_handle(); }
  std::unique_ptr<IndexStore> store() { return db().index_store(engine()); }
  std::vector<KvPair> partition(BackendPartition p) { return *engine()->backend()->scan(p); }
  MemoryRecord put(MemoryInput in) {
    auto r = db().put(std::move(in));
    // The message is evaluated only on failure, so error() is not called on a good result. The
    // test then goes on with an empty record.
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : MemoryRecord{};
  }
  std::vector<nlohmann::json> audit_lines() {
    std::vector<nlohmann::json> out;
    std::istringstream s(storage::testing::read_file(dir_.file("audit.log")));
    for (std::string line; std::getline(s, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Declared before db_, so it is destroyed after it and the folder object outlives the database.
  storage::testing::TempDir dir_;
  std::optional<Embedded> db_;
};

}  // namespace zuruver::memory::testing
