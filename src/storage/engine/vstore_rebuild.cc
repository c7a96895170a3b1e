// Filling a vector index from the records of one vector-store file.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "storage/engine/engine.h"
#include "storage/internal/helpers.h"
#include "storage/parallel.h"

namespace zuruver::storage {

namespace {

struct HnswEntry {
  VectorRepresentations vector;
  NodeId id = 0;
  std::uint64_t bitset0 = 0;
  std::uint64_t bitset1 = 0;
  std::uint64_t offset = 0;
  bool deleted = false;
  bool unreadable = false;
};

// Bytes of the vector part of a record, before padding to the record alignment.
std::uint64_t vector_byte_len(std::uint32_t n, std::uint32_t kind) {
  switch (kind) {
    case 0:
    case 1:
      return std::uint64_t{n} * 4;
    case 2:
      return std::uint64_t{n} * 8;
    case 4:
      return std::uint64_t{n} + 4;
    default:
      return n;
  }
}

bool within(std::uint64_t at, std::uint64_t len, std::size_t size) {
  return at <= size && len <= size - at;
}

VectorRepresentations decode_for_walk(std::span<const std::uint8_t> map, const DiskNodeHeader& h,
                                      bool& decoded) {
  decoded = false;
  const std::uint64_t n = h.vector_len;
  const std::uint64_t at = h.data_offset;
  const std::uint32_t kind = (h.flags >> 10) & 0xF;
  if (n == 0) return VectorRepresentations::none();
  switch (kind) {
    case 0:
    case 1: {
      if (!within(at, n * 4, map.size())) break;
      std::vector<float> v(n);
      std::memcpy(v.data(), map.data() + at, n * 4);
      decoded = true;
      return VectorRepresentations::full(std::move(v));
    }
    case 2: {
      if (!within(at, n * 8, map.size())) break;
      if (reinterpret_cast<std::uintptr_t>(map.data() + at) % 8 != 0) break;
      std::vector<std::uint64_t> w(n);
      std::memcpy(w.data(), map.data() + at, n * 8);
      decoded = true;
      return VectorRepresentations::binary(std::move(w));
    }
    case 3: {
      if (!within(at, n, map.size())) break;
      decoded = true;
      return VectorRepresentations::turbo(
          std::vector<std::uint8_t>(map.data() + at, map.data() + at + n));
    }
    case 4: {
      if (!within(at, n + 4, map.size())) break;
      float scale;
      std::memcpy(&scale, map.data() + at + n, 4);
      if (!std::isfinite(scale)) break;
      std::vector<std::int8_t> codes(n);
      std::memcpy(codes.data(), map.data() + at, n);
      decoded = true;
      return VectorRepresentations::sq8(std::move(codes), scale);
    }
    default:
      break;
  }
  return VectorRepresentations::none();
}

}  // namespace

std::uint64_t vstore_vector_space(const DiskNodeHeader& h, std::uint64_t align) {
  return (vector_byte_len(h.vector_len, (h.flags >> 10) & 0xF) + align - 1) & ~(align - 1);
}

namespace {

tbb::task_arena& pool() {
  static tbb::task_arena arena;
  return arena;
}

}  // namespace

void parallel_for_index(std::size_t n, const std::function<void(std::size_t)>& body) {
  // Isolated: a caller waiting here under its locks must not pick up an unrelated task that
  // wants the same locks.
  pool().execute(
      [&] { tbb::this_task_arena::isolate([&] { tbb::parallel_for(std::size_t{0}, n, body); }); });
}

// The work runs once, on whichever thread claims it first: a worker taking the queued task or
// the waiter finding it still queued. A waiter never runs other pool work meanwhile: a caller
// that drives a pipeline would otherwise be held by some long task while the pool runs dry.
struct PoolTask::Impl {
  std::function<void()> work;
  std::atomic<bool> claimed{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool waited = false;

  // Runs the work unless another thread claimed it.
  bool run_if_unclaimed() {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return false;
    work();
    work = nullptr;  // what it holds goes with the run
    {
      std::lock_guard g(mu);
      done = true;
    }
    cv.notify_all();
    return true;
  }
};

namespace {

// The state of each task the pool has not taken yet, by address. The queued task may be taken
// after the waiter ran the work itself, so the state must outlive the PoolTask; it is kept
// here, not inside the queued task, because the pool keeps queued tasks in memory of its own:
// a task still queued when the process ends would look like lost memory to the leak checker.
std::mutex g_queued_mu;

std::unordered_map<const void*, std::shared_ptr<void>>& queued() {
  static auto* const states = new std::unordered_map<const void*, std::shared_ptr<void>>;
  return *states;
}

void hold_queued(const void* key, std::shared_ptr<void> state) {
  std::lock_guard g(g_queued_mu);
  queued().emplace(key, std::move(state));
}

std::shared_ptr<void> take_queued(const void* key) {
  std::lock_guard g(g_queued_mu);
  auto node = queued().extract(key);
  return node ? std::move(node.mapped()) : nullptr;
}

}  // namespace

PoolTask::PoolTask(std::function<void()> work) : impl_(std::make_shared<Impl>()) {
  impl_->work = std::move(work);
  const void* key = impl_.get();
  hold_queued(key, impl_);
  pool().enqueue([key] {
    if (auto state = std::static_pointer_cast<Impl>(take_queued(key))) state->run_if_unclaimed();
  });
}

PoolTask::~PoolTask() { wait(); }

void PoolTask::wait() {
  if (impl_->waited) return;
  if (!impl_->run_if_unclaimed()) {
    std::unique_lock g(impl_->mu);
    impl_->cv.wait(g, [&] { return impl_->done; });
  }
  impl_->waited = true;
}

Result<IndexRebuildReport> rebuild_hnsw_from_vstore_with_segment(
    index::IndexPort& index, const File& file, const std::filesystem::path& path) {
  const auto start = std::chrono::steady_clock::now();
  IndexRebuildReport rep;
  rep.index_path = path;
  std::vector<HnswEntry> entries;
  std::unordered_map<NodeId, std::size_t, NodeIdHash> newest;  // id -> its entry of highest offset
  const std::uint64_t c = file.cursor();
  const auto map = file.mmap_bytes();
  if (c >= 128) {
    std::uint64_t r = 64;
    while (r <= c && c - r >= 64) {
      std::uint64_t next = r + file.record_align();
      if (auto h = file.read_node_header(r)) {
        next = r + 64 + vstore_vector_space(*h, file.record_align());
        if (h->id != 0) {
          ++rep.scanned_nodes;
          HnswEntry e;
          e.id = h->id;
          e.bitset0 = h->bitset0;
          e.bitset1 = h->bitset1;
          e.offset = r;
          if (h->deleted()) {
            ++rep.skipped_tombstones;
            e.deleted = true;
          } else {
            bool decoded;
            e.vector = decode_for_walk(map, *h, decoded);
            if (decoded) {
              ++rep.indexed_vectors;
            } else if (h->vector_len != 0) {
              // A record whose vector bytes cannot be read (cut off, unknown form) is not the
              // node: indexing it without its vector would hide the damage.
              e.unreadable = true;
            }
          }
          // A later record of the same id supersedes every earlier one; a deleted latest record
          // means the node is gone.
          auto [it, fresh] = newest.try_emplace(e.id, entries.size());
          if (!fresh) it->second = entries.size();
          entries.push_back(std::move(e));
        }
      }
      if (next <= r) break;  // overflow guard
      r = next;
    }
  }
  std::vector<HnswEntry*> live;
  live.reserve(newest.size());
  for (auto& [id, i] : newest) {
    if (entries[i].deleted) continue;
    if (entries[i].unreadable) {
      ++rep.skipped_damaged;
      log().warn(
          "Index rebuild skips the record of node {} at offset {} in {}: its vector "
          "bytes are unreadable",
          node_id_to_string(id), entries[i].offset, file.path());
      continue;
    }
    live.push_back(&entries[i]);
  }
  // Offset order keeps the insertion order close to the write order.
  std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->offset < b->offset; });

  // A record the index refuses (a torn write can leave a zero vector under cosine) is skipped
  // as replay skips such a write: the log, when it holds the node, restores it afterwards, and
  // the open checks that no stored node is left unaccounted for.
  std::atomic<std::uint64_t> refused{0};
  pool().execute([&] {
    tbb::parallel_for(std::size_t{0}, live.size(), [&](std::size_t i) {
      HnswEntry& e = *live[i];
      std::vector<std::uint64_t> words{e.bitset0};
      if (e.bitset1 != 0) words.push_back(e.bitset1);
      auto bits = FilterBitset::from_words(std::move(words));
      Status st = bits ? index.add_node_with_level(e.id, std::move(*bits), std::move(e.vector),
                                                   e.offset, index.random_level())
                       : Status(std::unexpected(bits.error()));
      if (!st) {
        refused.fetch_add(1, std::memory_order_relaxed);
        log().warn("Index rebuild skips the record of node {} at offset {} in {}: {}",
                   node_id_to_string(e.id), e.offset, file.path(), st.error().to_string());
      }
    });
  });
  rep.skipped_damaged += refused.load();
  const auto end = std::chrono::steady_clock::now();
  rep.duration_ms =
      end > start ? static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count())
                  : 0;
  rep.success = true;
  return rep;
}

std::unordered_set<NodeId, NodeIdHash> vstore_live_ids(
    const File& file, const std::unordered_set<NodeId, NodeIdHash>& ids, DistanceMetric metric) {
  std::unordered_map<NodeId, bool, NodeIdHash> newest_live;
  const std::uint64_t c = file.cursor();
  const auto map = file.mmap_bytes();
  std::uint64_t r = kVStoreHeaderSize;
  while (r <= c && c - r >= 64) {
    std::uint64_t next = r + file.record_align();
    if (auto h = file.read_node_header(r)) {
      next = r + 64 + vstore_vector_space(*h, file.record_align());
      if (h->id != 0 && ids.contains(h->id)) {
        bool live = false;
        if (!h->deleted()) {
          // Live only when an index would take it: readable, and valid under the metric.
          bool decoded = false;
          UnifiedNode n(h->id);
          n.vector = decode_for_walk(map, *h, decoded);
          live = (decoded || h->vector_len == 0) && validate_node_for_write(n, metric, nullptr);
        }
        newest_live.insert_or_assign(h->id, live);
      }
    }
    if (next <= r) break;
    r = next;
  }
  std::unordered_set<NodeId, NodeIdHash> out;
  for (const auto& [id, live] : newest_live)
    if (live) out.insert(id);
  return out;
}

}  // namespace zuruver::storage
