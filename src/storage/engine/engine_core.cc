// The engine's shared machinery: the insert lock, the read-only rule, validation, the
// cardinality statistics, the pending vector-index batch, tombstones and the node cache.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/counters.h"
#include "core/log.h"
#include "index/internal/vector_compat.h"
#include "index/kernels.h"
#include "storage/engine/engine.h"
#include "storage/internal/helpers.h"

namespace zuruver::storage {

// Provides the locking, checking, counting and eviction steps that engine operations are built on.
// A first-come, first-served insert lock serialises its holders, and taking it for anything but a
// batch insert also settles index writes. Memory pressure runs from check_pressure to
// evict_cold_nodes_inner, which ranks the hot cached nodes, and on to consolidate_node, which
// stores a node in the backend and the index before dropping it from the cache. Separate mutexes
// guard the pending index batch, the key statistics, the node cache and each segment.
// check_pressure must be called without the insert lock, because the eviction it may start takes
// that lock itself for each node.
std::string tier_file_name(unsigned tier) { return fmt::format("vstore_L{}.tarnu", tier); }

// ---- insert lock ----------------------------------------------------------------------------

bool InsertLock::try_lock() {
  std::lock_guard g(mu_);
  // The queue check keeps a newcomer from overtaking threads that are already waiting.
  if (held_ || !waiters_.empty()) return false;
  held_ = true;
  return true;
}

// Queues a Waiter that lives on this thread's stack, then sleeps until unlock() grants it or the
// deadline passes. The lock is held on return only if the result is true.
bool InsertLock::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock g(mu_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return true;
  }
  Waiter w;
  waiters_.push_back(&w);
  w.cv.wait_until(g, deadline, [&] { return w.granted; });
  if (w.granted) return true;
  // A waiter that timed out must leave the queue before its stack frame goes, or unlock() would
  // later grant the lock through a dangling pointer. The wait has retaken mu_, so no grant can
  // slip in between the check above and this erase.
  std::erase(waiters_, &w);
  return false;
}

void InsertLock::lock() {
  std::unique_lock g(mu_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return;
  }
  Waiter w;
  waiters_.push_back(&w);
  // The predicate absorbs spurious wakeups. held_ needs no change afterwards, because unlock()
  // leaves it true when it hands the lock over.
  w.cv.wait(g, [&] { return w.granted; });
}

void InsertLock::unlock() {
  std::lock_guard g(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // Hand the lock to the longest waiter; it stays held throughout.
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->granted = true;
  // Notified while mu_ is still held: the Waiter sits on the other thread's stack, and that thread
  // cannot return and destroy the condition variable until mu_ is released.
  w->cv.notify_one();
}

std::size_t InsertLock::waiting() {
  std::lock_guard g(mu_);
  return waiters_.size();
}

// On success the insert lock is held and the caller must unlock it; on a timeout it is not held,
// and the error carries site and the configured milliseconds. The lock is not reentrant, so a
// thread that already holds it would wait for itself.
Status StorageEngine::acquire_insert_lock(const char* site) {
  auto acquire = [&]() -> Status {
    if (insert_lock_.try_lock()) return {};
    const std::uint64_t ms = config_.insert_lock_timeout_ms;
    auto now = std::chrono::steady_clock::now();
    auto max_wait = std::chrono::steady_clock::time_point::max() - now;
    if (std::chrono::milliseconds(std::min<std::uint64_t>(
            ms, static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(max_wait).count()))) >=
        max_wait) {
      insert_lock_.lock();
      return {};
    }
    if (insert_lock_.try_lock_until(now + std::chrono::milliseconds(ms))) return {};
    return std::unexpected(Error::timeout(site, ms));
  };
  // A failed acquire returns here, so the settling below runs only under the lock.
  ZR_TRY(acquire());
  // Whoever else holds the lock finds the index as the last batch left it.
  if (std::string_view(site) != kSiteBatchInsert) settle_index_writes();
  return {};
}

std::string_view debug_name(EvictionReason r) {
  switch (r) {
    case EvictionReason::Watermark:
      return "Watermark";
    case EvictionReason::Oom:
      return "Oom";
    case EvictionReason::Periodic:
      return "Periodic";
    case EvictionReason::Manual:
      return "Manual";
  }
  return "Watermark";
}

// A budget of 0 sets both watermarks to the largest value, so no reading can exceed them.
// Otherwise the high mark is 75% of the budget and the low mark 90% of that: a budget of 1000
// gives 750 and 675.
MemoryGovernor::MemoryGovernor(std::uint64_t b)
    : budget(b),
      low_watermark(b == 0 ? std::numeric_limits<std::uint64_t>::max()
                           : static_cast<std::uint64_t>(static_cast<double>(b) * 0.75 * 0.9)),
      high_watermark(b == 0 ? std::numeric_limits<std::uint64_t>::max()
                            : static_cast<std::uint64_t>(static_cast<double>(b) * 0.75)) {}

// ---- validation -----------------------------------------------------------------------------

Status validate_node_for_write(const UnifiedNode& node, DistanceMetric metric,
                               const std::string* encoded_metadata) {
  if (auto len = index::vec::length(node.vector);
      len && *len > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error::vector_len_overflow(node.id, *len, 4294967295u));
  }
  if (node.edges.size() >= 65536) {
    return std::unexpected(Error::edge_count_overflow(node.id, node.edges.size(), 65535));
  }
  // A null encoded_metadata skips the size check, so a caller that wants the cap enforced has to
  // pass the encoded bytes.
  if (encoded_metadata && encoded_metadata->size() > kNodeMetadataCap) {
    return std::unexpected(Error::serialization(
        fmt::format("{} payload of {} bytes exceeds {} byte cap", "node metadata",
                    encoded_metadata->size(), kNodeMetadataCap)));
  }
  // The index refuses a zero-norm vector under cosine; refuse it here, before the log.
  if (metric == DistanceMetric::Cosine && !node.vector.is_none()) {
    if (auto f = index::vec::to_f32(node.vector)) {
      double sq = 0;
      // Squares are summed in double because a large float overflows when squared in its own type:
      // 1e30 squared is 1e60, beyond float but well within double.
      for (float x : *f) sq += static_cast<double>(x) * x;
      // Written as a negated >= so that a NaN norm is refused too, since every ordered comparison
      // with NaN is false. An empty vector is refused as well, while a node with no vector at all
      // never reaches this test.
      if (f->empty() || !(std::sqrt(sq) >= index::kEpsilon)) {
        return std::unexpected(Error::invalid_input(fmt::format(
            "cannot index node {}: zero-norm vector is undefined under cosine similarity",
            node_id_to_string(node.id))));
      }
    }
  }
  return {};
}

// ---- cardinality statistics -----------------------------------------------------------------

void bump_cardinality(CardinalityStats& stats, const UnifiedNode& node) {
  bump_cardinality_uncapped(stats, node);
  cap_cardinality(stats);
}

// Leaves the total over all fields unchecked; cap_cardinality has to follow, as in
// bump_cardinality.
void bump_cardinality_uncapped(CardinalityStats& stats, const UnifiedNode& node) {
  for (const auto& [name, value] : node.fields) {
    auto& field = stats[name];
    for (auto& key : value.to_cardinality_keys()) {
      auto it = field.find(key);
      if (it == field.end()) {
        // A full field takes no new keys but goes on counting those it has, so its size can stop
        // short of the true number of distinct keys.
        if (field.size() >= kCardinalityFieldKeys) continue;
        it = field.emplace(std::move(key), 0).first;
      }
      ++it->second;
    }
  }
}

// Undoes the counting of one node's fields. Keys that were never held, for instance because their
// field was full, are passed over, so a count cannot go below zero.
void lower_cardinality(CardinalityStats& stats, const FieldMap& fields) {
  for (const auto& [name, value] : fields) {
    auto fit = stats.find(name);
    if (fit == stats.end()) continue;
    for (const auto& key : value.to_cardinality_keys()) {
      auto it = fit->second.find(key);
      if (it != fit->second.end() && it->second > 0) --it->second;
    }
    // Removing keys at zero keeps the field's size equal to its number of live held keys and makes
    // room for new ones. The field's own entry stays even when it becomes empty.
    std::erase_if(fit->second, [](const auto& kv) { return kv.second == 0; });
  }
}

// Drops at most one whole field per call: the first met among those with the fewest keys. Whole
// fields go, not single keys, so a field that remains keeps its counts intact.
void cap_cardinality(CardinalityStats& stats) {
  std::size_t total = 0;
  for (const auto& [name, keys] : stats) total += keys.size();
  if (total <= kCardinalityTotalKeys || stats.empty()) return;
  auto smallest = stats.begin();
  for (auto it = stats.begin(); it != stats.end(); ++it)
    if (it->second.size() < smallest->second.size()) smallest = it;
  stats.erase(smallest);
}

// Leaves the hashes sorted and distinct and records their number in sorted, from which add() works
// out when to run this again.
void CardinalityRecount::dedup(Field& f) {
  std::sort(f.hashes.begin(), f.hashes.end());
  f.hashes.erase(std::unique(f.hashes.begin(), f.hashes.end()), f.hashes.end());
  f.sorted = f.hashes.size();
}

// Counts keys exactly until the field holds kCardinalityFieldKeys of them. Later new keys are kept
// only as 64-bit hashes, enough to tell how many distinct ones there are without storing their
// text.
void CardinalityRecount::add(const std::string& name, const FieldValue& value) {
  auto fit = fields_.find(name);
  if (fit == fields_.end()) fit = fields_.emplace(name, Field{}).first;
  Field& f = fit->second;
  for (auto& key : value.to_cardinality_keys()) {
    auto it = f.held.find(key);
    if (it != f.held.end()) {
      ++it->second;
    } else if (f.held.size() < kCardinalityFieldKeys) {
      f.held.emplace(std::move(key), 1);
    } else {
      f.hashes.push_back(XXH3_64bits(key.data(), key.size()));
      // Repeats are dropped whenever the list has doubled: it stays within twice the distinct
      // keys.
      if (f.hashes.size() >= std::max<std::size_t>(4096, 2 * f.sorted)) dedup(f);
    }
  }
}

// Empties the recount: the held keys are moved out and fields_ is cleared, so a second call
// without further add() calls returns nothing.
CardinalityStats CardinalityRecount::finish() {
  // Held keys are never among the hashed ones: a field's held keys are fixed once it is full.
  std::uint64_t total = 0;
  const Field* fewest = nullptr;
  std::uint64_t fewest_keys = 0;
  for (auto& [name, f] : fields_) {
    dedup(f);
    // Hashed keys count here although they are not returned, so a field far beyond its own cap
    // weighs in with its real number of distinct keys.
    const std::uint64_t keys = f.held.size() + f.hashes.size();
    total += keys;
    // The first field met among those with the fewest keys, as cap_cardinality picks it.
    if (fewest == nullptr || keys < fewest_keys) {
      fewest = &f;
      fewest_keys = keys;
    }
  }
  CardinalityStats out;
  for (auto& [name, f] : fields_) {
    if (total > kCardinalityTotalKeys && &f == fewest) continue;
    out.emplace(name, std::move(f.held));
  }
  fields_.clear();
  return out;
}

CardinalityStats StorageEngine::cardinality_snapshot() const {
  ensure_side_stats();
  std::shared_lock lk(stats_mu_);
  return cardinality_;
}

// Returns the number of keys held for the field and the count of the given key, or nothing if the
// field is unknown. A count of 0 means the key is not held, which may also be because the field
// was full when the key first came.
std::optional<std::pair<std::uint64_t, std::uint64_t>> StorageEngine::field_cardinality(
    const std::string& field, const std::string& key) const {
  ensure_side_stats();
  std::shared_lock lk(stats_mu_);
  auto it = cardinality_.find(field);
  if (it == cardinality_.end()) return std::nullopt;
  auto kt = it->second.find(key);
  return std::pair<std::uint64_t, std::uint64_t>{it->second.size(),
                                                 kt == it->second.end() ? 0 : kt->second};
}

// ---- read-only rule, log, pending batch ----------------------------------------------------

Status StorageEngine::refuse_if_read_only() const {
  if (config_.read_only) return std::unexpected(Error::validation("read_only", kReadOnlyReason));
  return {};
}

Status StorageEngine::append_log(const WalRecord& record, ShardedWal::Durability d) {
  // An engine without a log reports success here, so callers need no separate case for it.
  if (!wal_) return {};
  Payload p = encode_wal_record(record);
  return wal_->append(p, d);
}

void StorageEngine::append_compensation(NodeId id, const std::optional<UnifiedNode>& previous) {
  if (!wal_) return;
  // Cancels the failed write by logging a later record that restores the earlier state: the
  // previous node if there was one, otherwise a delete.
  WalRecord rec = previous ? WalRecord::insert(*previous) : WalRecord::del(id);
  // Synced: a crash that kept the failed write's record but lost this one would bring it back.
  if (auto st = append_log(rec, ShardedWal::Durability::Synced); !st) {
    log().error("failed to log the undo of a failed write of node {}: {}", node_id_to_string(id),
                st.error().to_string());
  }
}

// Must run before the write moves the cursor, since it holds the saved cursor at the value it has
// now. release_cursor_if_synced lifts the hold.
void StorageEngine::hold_cursor_before_write(File& f) const {
  if (wal_) f.hold_saved_cursor(f.cursor());
}

Status StorageEngine::release_cursor_if_synced(File& f) const {
  // While the log has unsynced records the hold stays and the call still succeeds, so a later call
  // has to try again.
  if (!f.saved_cursor_held() || !wal_ || wal_->unsynced_records() > 0) return {};
  return f.release_saved_cursor();
}

Status StorageEngine::try_push_pending_hnsw(PendingHnswOp op) {
  std::lock_guard g(pending_mu_);
  pending_.push_back(std::move(op));
  return {};
}

Result<bool> StorageEngine::drain_hnsw_batch_locked() {
  std::vector<PendingHnswOp> ops;
  {
    std::lock_guard g(pending_mu_);
    if (pending_.empty()) return false;
    // Swapping the whole batch out lets other threads go on queueing while the slower index
    // inserts run without pending_mu_.
    ops.swap(pending_);
  }
  auto ix = index();
  for (auto& op : ops) {
    auto bits = ZR_TRY(FilterBitset::from_words(std::move(op.bitset)));
    ZR_TRY(ix->add_node(op.id, std::move(bits), std::move(op.vector), op.storage_offset));
  }
  return true;
}

// ---- vector store ----------------------------------------------------------------------------

Result<StorageEngine::SegmentReadGuard> StorageEngine::vstore_segment_reader(std::uint8_t segment,
                                                                             NodeId id) const {
  // The segment number comes from stored data, so it is checked before it is used as an index, and
  // a bad one becomes an error instead of an out-of-range access.
  if (segment >= segments_.size()) {
    return std::unexpected(Error::generic(fmt::format(
        "corrupt storage: segment {} out of range for node {}", segment, node_id_to_string(id))));
  }
  return SegmentReadGuard(*segments_[segment]);
}

Result<StorageEngine::SegmentWriteGuard> StorageEngine::vstore0() {
  if (segments_.empty()) {
    return std::unexpected(Error::generic("corrupt storage: vector_store has no segment 0"));
  }
  return SegmentWriteGuard(*segments_[0]);
}

// The caller must hold the segment's lock exclusively, as tombstone_record does, because the
// header is read, changed and written back in separate steps. Returns false if no header can be
// read at the offset.
Result<bool> StorageEngine::tombstone_record_locked(File& file, std::uint64_t record_offset) {
  auto h = file.read_node_header(record_offset);
  if (!h) return false;
  // Marking a record twice is harmless: the second call succeeds without another write.
  if (h->deleted()) return true;
  h->flags |= kVStoreDeletedFlag;
  ZR_TRY(file.write_header(record_offset, *h));
  return true;
}

Result<bool> StorageEngine::tombstone_record(std::uint64_t offset) {
  // An offset combines a segment number with a position inside that segment's file. A number
  // beyond the open segments gives false, not an error.
  const std::size_t seg = index::store_file_of(offset);
  if (seg >= segments_.size()) return false;
  Segment& s = *segments_[seg];
  std::unique_lock lk(s.mu);
  return tombstone_record_locked(*s.file, index::store_record_of(offset));
}

// ---- node cache ------------------------------------------------------------------------------

std::size_t StorageEngine::cache_entries() const {
  std::shared_lock lk(cache_mu_);
  return node_cache_.size();
}

bool StorageEngine::cache_contains(NodeId id) const {
  std::shared_lock lk(cache_mu_);
  return node_cache_.contains(id);
}

// The outer optional tells whether the cache knows the id and the inner one whether the node is
// live. No outer value means the caller must look elsewhere; an outer value holding an empty inner
// one means the node is tombstoned and the search can stop.
std::optional<std::optional<UnifiedNode>> StorageEngine::cache_lookup(NodeId id) {
  using Hit = std::optional<UnifiedNode>;
  std::optional<Hit> out;
  {
    std::shared_lock rl(cache_mu_);
    if (node_cache_.empty()) return std::nullopt;
    auto it = node_cache_.find(id);
    if (it == node_cache_.end()) return std::nullopt;
    if (it->second.flags & kFlagTombstone) return Hit{};
    // Copied under the shared lock, because another thread may erase the entry once the lock is
    // released.
    out.emplace(it->second);
  }
  // Called after the shared lock is gone, as count_cache_hits tries to take the same mutex
  // exclusively, which a thread still holding it shared must not do.
  count_cache_hits({&id, 1});
  return out;
}

void StorageEngine::count_cache_hits(std::span<const NodeId> ids) {
  constexpr std::uint32_t kHitSample = 8;
  thread_local std::uint32_t calls = 0;
  // Only every eighth non-empty call on a thread goes on, and it adds 8 hits per id to make up for
  // the skipped ones. Sixteen lookups of one node on a fresh thread update it twice and add 16.
  if (ids.empty() || ++calls % kHitSample != 0) return;
  std::unique_lock wl(cache_mu_, std::try_to_lock);
  // A busy cache loses the sample: hit counts are estimates, and readers should not wait for them.
  if (!wl.owns_lock()) return;
  const std::uint64_t now = now_millis();
  for (NodeId id : ids) {
    auto it = node_cache_.find(id);
    if (it == node_cache_.end()) continue;
    it->second.hits += kHitSample;
    it->second.last_accessed = now;
  }
}

// ---- statistics and pressure -----------------------------------------------------------------

namespace {

std::uint64_t process_resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  // The second number in statm is the resident size in pages, so 2560 pages of 4096 bytes give
  // 10485760 bytes. Each failure above returns 0, which check_pressure takes as unknown.
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::uint64_t vector_bytes(const VectorRepresentations& v) {
  using VR = VectorRepresentations;
  if (auto* b = v.get<VR::Binary>()) return b->words.size() * 8;
  if (auto* t = v.get<VR::Turbo>()) return t->bytes.size();
  if (auto* q = v.get<VR::Sq8>()) return q->codes.size() + 4;
  if (auto* f = v.get<VR::Full>()) return f->values.size() * 4;
  // Other representations, memory-mapped vectors among them, count as 0; consolidate_node takes
  // the mapped length from the buffer instead.
  return 0;
}

}  // namespace

EngineStats StorageEngine::stats() const {
  EngineStats s;
  auto ix = index();
  // cache_mu_ is taken before the segment locks. Code that holds a segment lock exclusively and
  // then waits for cache_mu_ exclusively could deadlock with this.
  std::shared_lock clk(cache_mu_);
  std::uint64_t seg_bytes = 0;
  // Stays empty until some mapping yields a figure, which keeps "unknown" apart from a true 0.
  std::optional<std::uint64_t> resident;
  for (const auto& seg : segments_) {
    std::shared_lock lk(seg->mu);
    seg_bytes += seg->file->size();
    auto bytes = seg->file->mmap_bytes();
    if (auto r = index::resident_bytes(bytes.data(), bytes.size()))
      resident = resident.value_or(0) + *r;
  }
  if (auto r = ix->mmap_resident_bytes()) resident = resident.value_or(0) + *r;
  s.resident_bytes = resident;
  s.cache_entries = node_cache_.size();
  s.index_nodes = ix->node_count();
  s.estimated_bytes = ix->estimate_memory_bytes() + seg_bytes + 1536 * s.cache_entries;
  s.evictions_total = metrics::core::EVICTIONS_TOTAL.load();
  s.eviction_bytes_total = metrics::core::EVICTION_BYTES_TOTAL.load();
  s.memory_budget = memory_budget_;
  s.quantized_nodes = metrics::core::CURRENT_QUANTIZED_NODES.load();
  return s;
}

Status StorageEngine::check_pressure() {
  const double r = config_.pressure_threshold_ratio;
  // Zero, a negative ratio and NaN all fail this test and switch off both the limit check and the
  // governor's eviction below.
  if (!(r > 0)) return {};
  MemoryGovernor& g = *governor_;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  std::uint64_t e = g.sampled_bytes.load(std::memory_order_relaxed);
  // Reading the process size on every call would be costly, so a sample is reused until
  // kPressureSampleInterval has passed. A stored 0 means there is no usable sample and forces a
  // new reading.
  if (e == 0 || now_ns - g.sampled_at_ns.load(std::memory_order_relaxed) >=
                    std::chrono::nanoseconds(kPressureSampleInterval).count()) {
    e = process_resident_bytes();
    g.sampled_bytes.store(e, std::memory_order_relaxed);
    g.sampled_at_ns.store(now_ns, std::memory_order_relaxed);
  }
  if (e == 0) {
    // Only when the process's own figure is unavailable: the statistics walk every mapping.
    EngineStats st = stats();
    e = st.resident_bytes ? *st.resident_bytes : st.estimated_bytes;
  }
  if (e == 0) return {};
  const std::uint64_t l = memory_budget_;
  // With a limit of 1000 and a ratio of 0.8, 900 bytes in use is over, since 800 < 900. A limit of
  // 0 turns this check off.
  const bool over = l != 0 && r * static_cast<double>(l) < static_cast<double>(e);
  if (over) {
    EvictionReason reason =
        g.budget != 0 && g.last_observed_bytes.load(std::memory_order_relaxed) > g.budget
            ? EvictionReason::Oom
            : EvictionReason::Watermark;
    log().warn(
        "Memory pressure detected — triggering auto-eviction effective_bytes={} "
        "threshold_pct={} reason={}",
        e, static_cast<std::uint64_t>(r * 100), debug_name(reason));
    if (auto ev = evict_cold_nodes_inner(reason, false, config_.eviction_fraction); !ev) {
      log().warn("eviction failed: {}", ev.error().to_string());
    }
    // The call is refused even if the eviction just worked; a retry is judged by a later reading.
    return std::unexpected(Error::resource_limit(fmt::format(
        "Memory pressure: {} bytes used ({}% of {} limit, threshold {}%)", e,
        static_cast<std::uint64_t>(static_cast<double>(e) / static_cast<double>(l) * 100), l,
        static_cast<std::uint64_t>(r * 100))));
  }
  g.last_observed_bytes.store(e, std::memory_order_relaxed);
  if (e <= g.high_watermark) return {};
  bool expected = false;
  // One thread evicts at a time. The others return success at once, since above the watermark but
  // within the limit a write may still proceed.
  if (!g.evicting.compare_exchange_strong(expected, true)) return {};
  EvictionReason reason =
      g.budget != 0 && e > g.budget ? EvictionReason::Oom : EvictionReason::Watermark;
  if (auto ev = evict_cold_nodes_inner(reason, false, config_.eviction_fraction); !ev) {
    log().warn("memory-governor eviction failed: {}", ev.error().to_string());
  }
  g.evicting.store(false, std::memory_order_release);
  g.last_eviction_ms.store(now_millis(), std::memory_order_relaxed);
  return {};
}

Result<EvictionReport> StorageEngine::evict_cold_nodes_inner(EvictionReason reason,
                                                             bool insert_lock_held,
                                                             double fraction) {
  ZR_TRY(refuse_if_read_only());
  // NaN is handled apart because std::clamp would pass it through. A fraction of 0 then ends the
  // call with an empty report.
  double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  EvictionReport rep;
  rep.reason = reason;
  if (f == 0) return rep;
  // Works on copies so that cache_mu_ is free again before consolidate_node needs it exclusively.
  std::vector<UnifiedNode> hot;
  {
    std::shared_lock lk(cache_mu_);
    for (const auto& [id, n] : node_cache_)
      if (n.tier == NodeTier::Hot) hot.push_back(n);
  }
  if (hot.empty()) return rep;
  if (reason == EvictionReason::Oom) governor_->oom_evictions.fetch_add(1);
  const std::size_t n = hot.size();
  // At least one node is chosen and the product is cut to a whole number: a fraction of 0.1 picks
  // 2 of 25 nodes, and 1 of 5.
  const auto k = static_cast<std::size_t>(std::max(f * static_cast<double>(n), 1.0));
  const std::uint64_t now = now_millis();
  const auto& w = config_.cold_score_weights;
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t i = 0; i < n; ++i) {
    const UnifiedNode& node = hot[i];
    std::uint64_t age = 1;
    if (node.last_accessed != 0) {
      age = now > node.last_accessed ? (now - node.last_accessed) / 1000 : 0;
      // An age below one second, or a clock that went back, counts as 1: ln(1 + 0) is 0 and would
      // divide by zero. A node with no recorded access also gets age 1, so it ranks as just used.
      age = std::max<std::uint64_t>(age, 1);
    }
    // The lowest score is the coldest. With a weight of 1, the last term falls from about 1.44 at
    // one second to about 0.22 at 99 seconds.
    double score = w[0] * node.hits + w[1] * node.confidence_score + w[2] * node.importance +
                   w[3] / std::log(1.0 + static_cast<double>(age));
    // A NaN score would break the ordering that the sort relies on, so such nodes are left in the
    // cache.
    if (!std::isnan(score)) scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint64_t evicted = 0, bytes = 0;
  for (std::size_t j = 0; j < std::min(k, scored.size()); ++j) {
    const UnifiedNode& node = hot[scored[j].second];
    // A node that fails is skipped and not replaced by the next coldest, so fewer than k may go.
    // When the insert lock is not already held, it is taken and released per node, letting writers
    // in between.
    if (!consolidate_node(node.id, insert_lock_held)) continue;
    ++evicted;
    bytes += 256 + vector_bytes(node.vector) + 48 * node.edges.size() + 64 * node.fields.size();
  }
  metrics::core::EVICTIONS_TOTAL.add(evicted);
  metrics::core::EVICTION_SCANNED_TOTAL.add(n);
  metrics::core::EVICTION_CYCLES_TOTAL.add(1);
  metrics::core::EVICTION_BYTES_TOTAL.add(bytes);
  rep.evicted = evicted;
  rep.scanned = n;
  return rep;
}

Status StorageEngine::consolidate_node(NodeId id, bool insert_lock_held) {
  ZR_TRY(refuse_if_read_only());
  // Stands before the guard below, so a failed acquire returns without unlocking a lock this
  // thread never got.
  if (!insert_lock_held) ZR_TRY(acquire_insert_lock(kSiteConsolidate));
  struct Unlock {
    InsertLock* l;
    ~Unlock() {
      if (l) l->unlock();
    }
  } unlock{insert_lock_held ? nullptr : &insert_lock_};
  std::optional<UnifiedNode> node;
  {
    std::shared_lock lk(cache_mu_);
    auto it = node_cache_.find(id);
    // Another thread may have removed the node since it was chosen; there is then nothing left to
    // do.
    if (it == node_cache_.end()) return {};
    node = it->second;
  }
  NodeMetadata meta{node->fields, node->edges, 0, std::nullopt};
  // The metadata is stored first and the cache entry erased last. If a step in between fails, the
  // node stays cached and can still be read from there.
  ZR_TRY(backend_->put(BackendPartition::Default, node_key(id), encode_node_metadata(meta)));
  auto ix = index();
  const std::uint64_t offset = ix->storage_offset_of(id).value_or(0);
  if (index::store_file_of(offset) == 0) {
    VectorRepresentations v;
    // Only a full vector whose node carries kFlagKeepVectorOnEvict is handed over; otherwise the
    // index gets an empty representation along with the offset.
    if (node->vector.get<VectorRepresentations::Full>() && (node->flags & kFlagKeepVectorOnEvict))
      v = node->vector;
    ZR_TRY(ix->add_node(id, node->bitset, std::move(v), offset));
  }
  if (offset != 0 && index::store_file_of(offset) < segments_.size()) {
    const Segment& s = *segments_[index::store_file_of(offset)];
    std::shared_lock lk(s.mu);
    std::uint64_t len = vector_bytes(node->vector);
    if (auto* m = node->vector.get<VectorRepresentations::MmapFull>(); m && m->buffer)
      len = m->buffer->size();
    // Rounds up to the record alignment, which must be a power of two for the mask to work: with
    // an alignment of 64, 1030 becomes 1088.
    len = (len + s.file->record_align() - 1) & ~(s.file->record_align() - 1);
    // An in-memory segment is the only copy of its bytes: release_pages leaves it.
    s.file->release_pages(index::store_record_of(offset), len);
  }
  {
    std::unique_lock lk(cache_mu_);
    node_cache_.erase(id);
  }
  return {};
}

}  // namespace zuruver::storage
