// The partitioned, ordered key-value store under the engine. Every backend serves the same ten
// partitions; keys are ordered bytewise (unsigned bytes, a proper prefix sorts first).
//
// A backend is shared by many threads through one reference-counted object; each
// implementation does its own locking. No operation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace zuruver::storage {

enum class BackendPartition : std::uint8_t {
  Default = 0,
  TombstoneStorage = 1,
  CompressedArchive = 2,
  Tombstones = 3,
  NamespaceIndex = 4,
  PayloadIndex = 5,
  TextIndex = 6,
  SparseIndex = 7,
  InternalMetadata = 8,
  Versions = 9,
};

inline constexpr std::size_t kPartitionCount = 10;

// "default", "tombstone_storage", ... (the Kelpo keyspace names, in partition order).
std::string_view partition_name(BackendPartition p);

using Bytes = std::string;  // key and value bytes
using KvPair = std::pair<Bytes, Bytes>;

struct BackendWriteOp {
  enum class Kind : std::uint8_t { Put, Delete };
  Kind kind = Kind::Put;
  BackendPartition partition = BackendPartition::Default;
  Bytes key;
  Bytes value;  // empty for Delete

  static BackendWriteOp put(BackendPartition p, Bytes key, Bytes value) {
    return {Kind::Put, p, std::move(key), std::move(value)};
  }
  static BackendWriteOp del(BackendPartition p, Bytes key) {
    return {Kind::Delete, p, std::move(key), {}};
  }
};

// A pair as views into bytes the iterator holds.
struct KvView {
  std::string_view key;
  std::string_view value;
};

// Lazy result of a prefix scan. Each item is a pair or an error; after an error the caller
// stops. The in-memory backend's iterators own copies and hold no lock.
class ScanIterator {
 public:
  virtual ~ScanIterator() = default;
  // None at the end.
  virtual std::optional<Result<KvPair>> next() = 0;
  // next() without the copies where the backend can: the views stay valid until the next call
  // of either. The default holds next()'s pair.
  virtual std::optional<Result<KvView>> next_view();

 private:
  KvPair held_;
};

// Facilities no operation of the system consults yet.
class CompactableBackend {
 public:
  virtual ~CompactableBackend() = default;
};
class BackendExtension {
 public:
  virtual ~BackendExtension() = default;
};

class Scannable {
 public:
  virtual ~Scannable() = default;
  // Every entry of the partition, ascending key order.
  virtual Result<std::vector<KvPair>> scan(BackendPartition partition) = 0;
  // Entries whose key begins with `prefix` (empty: all), ascending.
  virtual Result<std::unique_ptr<ScanIterator>> scan_prefix_iter(BackendPartition partition,
                                                                 std::string_view prefix) = 0;
  // Collects scan_prefix_iter; the first error item is returned instead.
  virtual Result<std::vector<KvPair>> scan_prefix(BackendPartition partition,
                                                  std::string_view prefix);
};

class StorageBackend : public Scannable {
 public:
  // Stores the value, replacing any previous one.
  virtual Status put(BackendPartition partition, std::string_view key, std::string_view value) = 0;
  // A copy of the stored value, none when absent.
  virtual Result<std::optional<Bytes>> get(BackendPartition partition, std::string_view key) = 0;
  // For each key in the order given, (key, value) when present; absent keys contribute nothing
  // and a repeated key is answered each time.
  virtual Result<std::vector<KvPair>> get_many(BackendPartition partition,
                                               const std::vector<Bytes>& keys) = 0;
  // get_many without the copies where the backend can: fn(i, value) for each present keys[i],
  // in the order given, one visible state for all of them; the value is valid during the call
  // only. The default goes through get_many.
  virtual Status visit_many(BackendPartition partition, std::span<const std::string_view> keys,
                            const std::function<void(std::size_t, std::string_view)>& fn);
  // Removes the key; an absent key succeeds. (`delete` in other documents.)
  virtual Status remove(BackendPartition partition, std::string_view key) = 0;
  // Applies every operation in order as one atomic unit: all or nothing, never seen in part.
  virtual Status write_batch(std::vector<BackendWriteOp> ops) = 0;
  // Makes everything written so far durable. Default: nothing to do.
  virtual Status flush() { return {}; }
  // A flush after which an open following a crash has little to recover (the engine's flush
  // calls it). Default: the same as flush().
  virtual Status checkpoint() { return flush(); }
  // Bits 16..23 carry the BackendKind number; every other bit is zero.
  virtual std::uint32_t capabilities() const = 0;
  virtual CompactableBackend* as_compactable() { return nullptr; }
  virtual BackendExtension* as_extension() { return nullptr; }
};

// Capability word of a backend kind.
constexpr std::uint32_t capability_word(BackendKind kind) {
  return static_cast<std::uint32_t>(kind) << 16;
}

// Iterator over an owned list of pairs (used by backends that copy before returning).
class VectorScanIterator final : public ScanIterator {
 public:
  explicit VectorScanIterator(std::vector<KvPair> items) : items_(std::move(items)) {}
  std::optional<Result<KvPair>> next() override {
    if (pos_ >= items_.size()) return std::nullopt;
    return Result<KvPair>(std::move(items_[pos_++]));
  }

 private:
  std::vector<KvPair> items_;
  std::size_t pos_ = 0;
};

}  // namespace zuruver::storage
