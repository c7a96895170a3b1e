// Flush, checkpoint and log compaction.
//
// Durability order of a flush: backend, then every vector-store tier, then the vector index
// (written to a temporary file, synced, renamed, folder synced), then the log counted and
// synced, and only then the checkpoint. A crash anywhere before the checkpoint put leaves the
// old checkpoint, so the next open replays at least everything the new one would have covered.
// The checkpoint then covers the whole log, which is emptied (see flush_locked), so a restart
// after a flush reads no log record at all.
#include <fmt/format.h>

#include "core/codec.h"
#include "core/log.h"
#include "storage/engine/engine.h"
#include "storage/internal/helpers.h"
#include "storage/internal/insert_lock_hold.h"
#include "storage/parallel.h"

namespace zuruver::storage {

namespace {

Status logged(const char* op, Status st) {
  if (!st) maintenance_log().error("{} failed error={}", op, st.error().to_string());
  return st;
}

}  // namespace

std::string encode_checkpoint(std::uint64_t count, bool emptying) {
  std::string out;
  do {
    std::uint8_t b = count & 0x7f;
    count >>= 7;
    if (count != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (count != 0);
  if (emptying) out.push_back('\x01');
  return out;
}

Checkpoint decode_checkpoint(const std::optional<Bytes>& value) {
  if (!value) return {};
  Decoder dec(*value);
  auto n = dec.get_u64();
  if (!n) return {};
  const std::size_t used = value->size() - dec.remaining();
  return {*n, value->size() == used + 1 && (*value)[used] == '\x01'};
}

std::optional<StorageEngine::SavedIndex> StorageEngine::saved_index_state(const std::string& path,
                                                                          std::uint64_t revision) {
  auto file = file_identity(path);
  if (!file) return std::nullopt;
  return SavedIndex{path, revision, *file};
}

Status StorageEngine::persist_index_over_store(const index::IndexPort& ix,
                                               const std::filesystem::path& path) const {
  // The file leaves to the tiers the floats they hold: their mappings must stay in place while
  // the save compares them. A flush syncs the tiers before it saves, so those floats are durable
  // first; a load checks them anyway.
  std::vector<std::shared_lock<std::shared_mutex>> held;
  std::vector<const index::VectorStoreRef*> stores;
  for (const auto& seg : segments_) {
    held.emplace_back(seg->mu);
    stores.push_back(seg->file.get());
  }
  return ix.persist_to_file_over_store(path, stores);
}

Status StorageEngine::save_vector_index() {
  if (!wal_) return {};
  const std::filesystem::path path = std::filesystem::path(data_dir_) / kIndexFileName;
  std::lock_guard g(saved_index_mu_);
  auto ix = index();
  // Rewriting an unchanged index costs a full image write and two syncs for nothing; the file
  // identity check keeps a file replaced or touched by anything else from passing as current.
  if (saved_index_ && saved_index_ == saved_index_state(path.string(), ix->revision())) return {};
  saved_index_.reset();
  if (ix->is_mmap()) {
    auto fresh = ix->persist_mmap(path);
    if (!fresh) return std::unexpected(as_io(fresh.error()));
    const std::uint64_t revision = (*fresh)->revision();
    install_index(std::shared_ptr<index::IndexPort>(std::move(*fresh)));
    saved_index_ = saved_index_state(path.string(), revision);
    return {};
  }
  // Read before the image is written: a change landing during the write leaves a newer stamp.
  const std::uint64_t revision = ix->revision();
  if (auto st = persist_index_over_store(*ix, path); !st) return std::unexpected(as_io(st.error()));
  saved_index_ = saved_index_state(path.string(), revision);
  return {};
}

Status StorageEngine::make_log_durable_locked() {
  if (!wal_) return {};
  ZR_TRY(wal_->sync_all());
  auto g = ZR_TRY(vstore0());
  return g.file().release_saved_cursor();
}

Status StorageEngine::make_log_durable() {
  if (!wal_) return {};
  ZR_TRY(acquire_insert_lock(kSiteBatchInsert));
  InsertLockHold hold{insert_lock_};
  return make_log_durable_locked();
}

Status StorageEngine::flush_locked() {
  // The log first: the vector store, index and backend made durable below may only hold
  // writes that a crash can no longer take back.
  ZR_TRY(make_log_durable_locked());
  ZR_TRY(drain_hnsw_batch_locked());
  {
    // The backend holds nothing of the vector store or the index image: its sync (with its
    // tables written once its journals grow, so a crash replays little) runs beside theirs, and
    // all three are done before the checkpoint below.
    Status backend_flushed;
    PoolTask backend_flush([&] { backend_flushed = backend_->checkpoint(); });
    for (auto& seg : segments_) {
      // The file itself too, not only its mapped pages: once the checkpoint empties the log,
      // the vector store is the only copy of the vectors.
      std::shared_lock lk(seg->mu);
      if (auto st = seg->file->sync_durable(); !st) return std::unexpected(as_io(st.error()));
    }
    ZR_TRY(save_vector_index());
    backend_flush.wait();
    ZR_TRY(std::move(backend_flushed));
  }
  if (wal_) {
    // Synced before counting: a checkpoint never covers log records that a crash could lose,
    // which recovery would read as a truncated shard.
    const std::uint64_t count = ZR_TRY(wal_->sync_and_count());
    if (count != 0) {
      // Everything the log holds is now durable elsewhere: empty it, so the next open reads
      // nothing. The checkpoint says so first; a crash while the files are cut leaves it, and
      // the open finishes the job. The zero checkpoint then lets new records count again.
      ZR_TRY(backend_->put(BackendPartition::InternalMetadata, kCheckpointKey,
                           encode_checkpoint(count, true)));
      ZR_TRY(backend_->flush());
      ZR_TRY(wal_->empty_at_checkpoint([&]() -> Status {
        ZR_TRY(backend_->put(BackendPartition::InternalMetadata, kCheckpointKey,
                             encode_checkpoint(0)));
        return backend_->flush();
      }));
    }
  }
  return {};
}

Status StorageEngine::flush() {
  ZR_TRY(logged("flush", refuse_if_read_only()));
  ZR_TRY(logged("flush", acquire_insert_lock(kSiteFlush)));
  {
    InsertLockHold hold{insert_lock_};
    // Writes that land after this point are counted towards the next automatic flush.
    const std::uint64_t covered = writes_since_flush_.load(std::memory_order_relaxed);
    ZR_TRY(logged("flush", flush_locked()));
    writes_since_flush_.fetch_sub(covered, std::memory_order_relaxed);
  }
  // Runs without the insert lock: it takes the lock per changed node.
  if (auto q = run_quantization_maintenance(); q && (q->quantized || q->promoted)) {
    maintenance_log().debug("Quantization maintenance completed quantized={} promoted={}",
                            q->quantized, q->promoted);
    // The changed codes live in the index file: left unsaved, a close right after this flush
    // would leave a file older than the index, hence no clean-close marker, and the next open
    // would read every node. Saved in the order of any flush.
    ZR_TRY(logged("flush", acquire_insert_lock(kSiteFlush)));
    InsertLockHold hold{insert_lock_};
    ZR_TRY(logged("flush", flush_locked()));
  }
  return {};
}

std::uint64_t StorageEngine::vstore_cursor() const {
  if (segments_.empty()) return 0;
  std::shared_lock lk(segments_[0]->mu);
  return segments_[0]->file->cursor();
}

void StorageEngine::maybe_auto_flush() {
  const std::uint64_t threshold = config_.flush_threshold.value_or(0);
  if (threshold == 0 || config_.read_only) return;
  // A flush rewrites the whole index, so it waits for at least as many writes as the index has
  // nodes: its cost stays a constant share of each write, and replay stays bounded by the size
  // of the database.
  const std::uint64_t writes = writes_since_flush_.load(std::memory_order_relaxed);
  if (writes < threshold || writes < index()->node_count()) return;
  // Only when nobody is writing: an automatic flush never makes a writer wait.
  if (!insert_lock_.try_lock()) return;
  insert_lock_.unlock();
  if (auto st = flush(); !st)
    maintenance_log().warn("auto-flush failed: {}", st.error().to_string());
}

Status StorageEngine::compact_wal() {
  ZR_TRY(flush());
  if (!wal_) return {};
  ZR_TRY(logged("compact_wal", wal_->reopen_all()));
  ZR_TRY(logged("compact_wal", backend_->put(BackendPartition::InternalMetadata, kCheckpointKey,
                                             std::string(8, '\0'))));
  ZR_TRY(logged("compact_wal", backend_->flush()));
  return {};
}

}  // namespace zuruver::storage
