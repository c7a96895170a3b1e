// A keyspace: a named, separately configured key-value collection inside a database, owning
// one tree in its own folder ("keyspaces/{id}"). All keyspaces of a database share its
// journal, counters, block cache, open-file table, worker channel and lock file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelpo/create_options.h"
#include "kelpo/error.h"
#include "kelpo/journal/manager.h"
#include "kelpo/supervisor.h"
#include "kelpo/worker_channel.h"
#include "kelpo/write_target.h"
#include "ledra/blob_tree.h"
#include "ledra/tree.h"

namespace kelpo {

// What a keyspace shares with its database.
struct KeyspaceDeps {
  Supervisor supervisor;
  std::shared_ptr<WorkerChannel> worker_sender;
  // Keeps the database's lock file locked while any keyspace handle lives (may be none).
  std::shared_ptr<void> lock_file_guard;
};

class KeyspaceInner final : public WriteTarget, public FlushProgress {
 public:
  // Creates the folder "keyspaces/{id}" below the database folder and a new tree in it,
  // configured from `options`; separation options make it a blob tree. Registers the keyspace
  // nowhere. Folder errors are Io, tree errors Storage.
  static Result<std::shared_ptr<KeyspaceInner>> create_new(std::uint64_t id,
                                                           const KeyspaceDeps& deps,
                                                           std::string name, CreateOptions options);
  // Reopens the tree in "keyspaces/{id}" (it must hold "current"), as a blob tree when
  // `options` carry separation options. Tree errors are Storage.
  static Result<std::shared_ptr<KeyspaceInner>> recover_existing(std::uint64_t id,
                                                                 const KeyspaceDeps& deps,
                                                                 std::string name,
                                                                 CreateOptions options);
  ~KeyspaceInner() override;
  KeyspaceInner(const KeyspaceInner&) = delete;
  KeyspaceInner& operator=(const KeyspaceInner&) = delete;

  std::uint64_t id() const override { return id_; }
  const std::string& name() const override { return name_; }
  const CreateOptions& options() const { return options_; }
  // The tree that takes writes, flushes and compactions. In a separated keyspace it holds
  // indirections in place of large values: read values through get, get_at and prefix.
  ledra::Tree& tree() { return tree_; }
  const ledra::Tree& tree() const { return tree_; }
  bool is_separated() const { return blob_.has_value(); }

  // Single writes: one journal batch at a new sequence number, handed to the operating system
  // unless the keyspace persists its journal manually, then the memtable insert, then
  // visibility; then the rotation check and backpressure. A bad key (empty or over 65,535
  // bytes) is refused before the journal is touched. Fails with Poisoned once the database is.
  Result<void> insert(const ledra::UserKey& key, const ledra::UserValue& value);
  Result<void> remove(const ledra::UserKey& key);
  Result<void> remove_weak(const ledra::UserKey& key);
  // The same from borrowed bytes: the memtable copies them, so the caller need not build
  // slices (which allocate for values over 20 bytes).
  Result<void> insert(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);

  // Reads at the visible sequence number, so a batch being applied is never seen in part; a
  // writer sees its own writes once they returned.
  Result<std::optional<ledra::UserValue>> get(const ledra::UserKey& key) const;
  // `options` say whether the blocks it reads from disk enter the block cache.
  ledra::KvIter prefix(const ledra::Slice& prefix, ledra::ReadOptions options = {}) const;
  // prefix() from the front as views, each pair valid until the next call.
  ledra::KvViewIterPtr prefix_views(const ledra::Slice& prefix,
                                    ledra::ReadOptions options = {}) const;
  // The same reads at snapshot `seqno` (hold it open in the snapshot tracker). A damaged or
  // missing blob file is an error value.
  Result<std::optional<ledra::UserValue>> get_at(const ledra::Slice& key, ledra::SeqNo seqno) const;
  ledra::KvIter prefix_at(const ledra::Slice& prefix, ledra::SeqNo seqno,
                          ledra::ReadOptions options = {}) const;

  std::pair<std::uint64_t, std::uint64_t> apply(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> value,
                                                ledra::SeqNo seqno,
                                                ledra::ValueType value_type) override;
  std::uint64_t active_memtable_size() const override;
  std::uint64_t max_memtable_size() const override { return options_.max_memtable_size; }
  // Posts a Rotate for the active memtable without waiting; a full or closed channel drops
  // it (the next write over the limit asks again).
  void request_rotation();
  void memtable_full() override;
  // For a writer that finds memtable `memtable_id` full: seals it here when no worker waits
  // for a message (they are all in flushes and merges, which take seconds, and the memtable
  // would grow on meanwhile without bound), else posts a Rotate. Writers then halt on the
  // sealed memtables (see local_backpressure) until the flushes catch up. In a database
  // without workers it also flushes what it sealed, the journal synced first.
  void rotate_from_writer(std::uint64_t memtable_id);
  // Slows or halts the writer while level 0 or the sealed memtables of its keyspace pile up,
  // or while the sealed memtables of all keyspaces hold more than sealed_memtable_limit (the
  // workers flush them, whichever keyspace they belong to); returns at once when the database
  // is poisoned or stopping. Holds no lock while it waits. Without workers level 0 holds
  // nobody: nothing would compact it.
  void local_backpressure() override;
  // Asks the workers for arena blocks ahead of the memtables once the writers take some.
  void after_write() override;

  std::optional<ledra::SeqNo> highest_persisted_seqno() const override {
    return tree_.get_highest_persisted_seqno();
  }

 private:
  KeyspaceInner(std::uint64_t id, std::string name, CreateOptions options, ledra::Tree tree,
                std::optional<ledra::BlobTree> blob, KeyspaceDeps deps);

  // Constant after construction.
  const std::uint64_t id_;
  const std::string name_;
  const CreateOptions options_;
  ledra::Tree tree_;
  // Present in a separated keyspace; it shares tree_ and resolves indirections on reads.
  const std::optional<ledra::BlobTree> blob_;
  const KeyspaceDeps deps_;
  Result<void> write_one(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                         ledra::ValueType type);

  std::weak_ptr<KeyspaceInner> self_;
};

using Keyspace = std::shared_ptr<KeyspaceInner>;

// The folder of keyspace `id` below the database folder: "keyspaces/{id}".
std::filesystem::path keyspace_folder(const std::filesystem::path& db_path, std::uint64_t id);

// Rotates (see KeyspaceInner::rotate_from_writer) the largest active memtable once the active
// memtables of all keyspaces together pass the database's max_write_buffer_size, unless the largest
// is below an eighth of it (the rest is then spread thin: sealing one would only make a small
// table). Takes the keyspace map lock shared.
void rotate_largest_memtable(SupervisorInner& supervisor);

// The most the sealed memtables of all keyspaces may hold before writers wait for their
// flushes: twice max_write_buffer_size. A keyspace alone then keeps the four sealed memtables
// of the default sizes (4 x 64 MiB) that halt its writers anyway, and memtables sealed at the
// bound itself (keyspaces whose own limit is larger) still overlap a flush with the next fill.
std::uint64_t sealed_memtable_limit(const Config& config);

// The bytes the sealed memtables of every keyspace of the map hold. Takes the keyspace map lock
// shared.
std::uint64_t sealed_memtable_bytes(const SupervisorInner& supervisor);

// For every keyspace of the map whose memtables hold data: the highest sequence number they
// hold. Used when the active journal is sealed. Takes the keyspace map lock shared.
std::vector<EvictionWatermark> build_seqno_map(const SupervisorInner& supervisor);

}  // namespace kelpo
