/*
 * Keeps each partition as an ordered map in memory behind one reader-writer lock. Prefix scans are
 * lazy: an iterator copies pairs out in growing chunks instead of holding the lock between calls.
 * Each write first makes the open scans copy the rest of their range, so a scan keeps returning
 * the contents from the moment it was created. Locks are taken in the order `mu_`, `scans_mu_`,
 * then a scan's own `mu`; taking them in another order can deadlock.
 */
#include "storage/in_memory_backend.h"

#include <algorithm>
#include <mutex>

namespace zuruver::storage {

// Returns null for an extra partition that was never written, rather than creating it, so readers
// can call this under the shared lock.
InMemoryBackend::Map* InMemoryBackend::find(BackendPartition p) {
  auto i = static_cast<std::uint8_t>(p);
  if (i < kPartitionCount) return &parts_[i];
  auto it = extra_parts_.find(i);
  return it == extra_parts_.end() ? nullptr : &it->second;
}

// May insert into `extra_parts_`, so the caller must hold `mu_` exclusively.
InMemoryBackend::Map& InMemoryBackend::find_or_create(BackendPartition p) {
  auto i = static_cast<std::uint8_t>(p);
  if (i < kPartitionCount) return parts_[i];
  return extra_parts_[i];
}

Result<std::vector<KvPair>> InMemoryBackend::scan(BackendPartition partition) {
  std::shared_lock lock(mu_);
  std::vector<KvPair> out;
  if (Map* m = find(partition)) {
    out.reserve(m->size());
    for (const auto& [k, v] : *m) out.emplace_back(k, v);
  }
  return out;
}

// Pairs of one prefix not yet handed out. `map` is null once the rest of the range has been
// copied into `buf` (end reached, a change detached it, or the backend went away).
struct InMemoryBackend::LazyScan {
  std::mutex mu;
  const Map* map = nullptr;  // guarded by mu and the backend's mu_
  Bytes prefix;
  // Kept as a separate copy, because take() moves the pairs out of `buf`.
  Bytes last;  // last key copied
  bool started = false;
  std::vector<KvPair> buf;  // guarded by mu
  std::size_t pos = 0;      // guarded by mu

  // Copies up to `limit` further pairs (all when 0). Caller holds the backend's lock and mu.
  void fill(std::size_t limit) {
    if (!map) return;
    // Storage is reused only once everything in it was handed out; otherwise new pairs are
    // appended behind the unread ones.
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    // Resumes strictly after the last copied key. With prefix "a", keys a1, a2, a3, b1 and a limit
    // of 2, the first call copies a1 and a2; the second starts at a3, stops at b1 and clears
    // `map`.
    auto it = started ? map->upper_bound(last) : map->lower_bound(prefix);
    std::size_t copied = 0;
    for (; it != map->end() && (limit == 0 || copied < limit); ++it, ++copied) {
      if (!it->first.starts_with(prefix)) break;
      buf.emplace_back(it->first, it->second);
    }
    if (copied > 0) {
      last = buf.back().first;
      started = true;
    }
    if (it == map->end() || !it->first.starts_with(prefix)) map = nullptr;
  }
};

class InMemoryBackend::PrefixIterator final : public ScanIterator {
 public:
  PrefixIterator(InMemoryBackend* owner, std::shared_ptr<LazyScan> scan)
      : owner_(owner), scan_(std::move(scan)) {}

  std::optional<Result<KvPair>> next() override {
    {
      // Buffered pairs need only the scan's lock. It is released before `mu_` is taken below,
      // since a writer holding `mu_` may be waiting for it.
      std::lock_guard g(scan_->mu);
      if (scan_->pos < scan_->buf.size()) return take();
      // A null `map` also means `owner_` must not be touched: the backend may already be
      // destroyed.
      if (!scan_->map) return std::nullopt;
    }
    std::shared_lock lk(owner_->mu_);
    std::lock_guard g(scan_->mu);
    // A writer may have detached the scan between the two locks; fill then does nothing and the
    // pairs it left in `buf` are served next.
    scan_->fill(chunk_);
    // Chunks grow from the 64 pairs copied at creation through 128, 256 and so on to 4096, so
    // short scans copy little and long ones lock rarely.
    chunk_ = std::min<std::size_t>(chunk_ * 2, kMaxChunk);
    if (scan_->pos < scan_->buf.size()) return take();
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kMaxChunk = 4096;
  Result<KvPair> take() { return Result<KvPair>(std::move(scan_->buf[scan_->pos++])); }

  InMemoryBackend* owner_;
  std::shared_ptr<LazyScan> scan_;
  std::size_t chunk_ = 128;
};

// Open scans get their remaining pairs now, so their iterators can outlive the backend.
InMemoryBackend::~InMemoryBackend() {
  std::unique_lock lock(mu_);
  detach_scans_locked();
}

// The caller holds `mu_` exclusively and calls this before changing a map. Scans whose iterator is
// gone are skipped, as the list holds only weak references.
void InMemoryBackend::detach_scans_locked() {
  std::lock_guard g(scans_mu_);
  for (auto& w : scans_) {
    if (auto s = w.lock()) {
      std::lock_guard sg(s->mu);
      s->fill(0);
    }
  }
  scans_.clear();
  prune_at_ = 64;
}

Result<std::unique_ptr<ScanIterator>> InMemoryBackend::scan_prefix_iter(BackendPartition partition,
                                                                        std::string_view prefix) {
  auto scan = std::make_shared<LazyScan>();
  scan->prefix = Bytes(prefix);
  {
    std::shared_lock lock(mu_);
    if (Map* m = find(partition)) {
      std::lock_guard sg(scan->mu);
      scan->map = m;
      scan->fill(64);
    }
    // Still under the shared lock, so no write can slip in between the first fill and the
    // registration. A scan that is already complete needs no entry.
    if (scan->map) {
      std::lock_guard g(scans_mu_);
      if (scans_.size() >= prune_at_) {
        std::erase_if(scans_, [](const auto& w) { return w.expired(); });
        // The next sweep waits until the list doubles: 50 survivors give a threshold of 100, 10
        // give the minimum of 64.
        prune_at_ = std::max<std::size_t>(64, 2 * scans_.size());
      }
      scans_.push_back(scan);
    }
  }
  return std::unique_ptr<ScanIterator>(new PrefixIterator(this, std::move(scan)));
}

Status InMemoryBackend::put(BackendPartition partition, std::string_view key,
                            std::string_view value) {
  std::unique_lock lock(mu_);
  detach_scans_locked();
  Map& m = find_or_create(partition);
  m.insert_or_assign(Bytes(key), Bytes(value));
  return {};
}

Result<std::optional<Bytes>> InMemoryBackend::get(BackendPartition partition,
                                                  std::string_view key) {
  std::shared_lock lock(mu_);
  Map* m = find(partition);
  if (!m) return std::optional<Bytes>{};
  auto it = m->find(key);
  if (it == m->end()) return std::optional<Bytes>{};
  return std::optional<Bytes>{it->second};
}

Result<std::vector<KvPair>> InMemoryBackend::get_many(BackendPartition partition,
                                                      const std::vector<Bytes>& keys) {
  std::shared_lock lock(mu_);
  std::vector<KvPair> out;
  Map* m = find(partition);
  if (!m) return out;
  // Results follow the order of `keys`; missing keys are left out and a repeated key is returned
  // again.
  for (const auto& k : keys) {
    auto it = m->find(k);
    if (it != m->end()) out.emplace_back(k, it->second);
  }
  return out;
}

Status InMemoryBackend::remove(BackendPartition partition, std::string_view key) {
  std::unique_lock lock(mu_);
  detach_scans_locked();
  if (Map* m = find(partition)) {
    auto it = m->find(key);
    if (it != m->end()) m->erase(it);
  }
  return {};
}

// One exclusive lock covers the whole batch, so readers see none or all of it. Operations apply in
// order: a put followed by a removal of the same key leaves it absent.
Status InMemoryBackend::write_batch(std::vector<BackendWriteOp> ops) {
  std::unique_lock lock(mu_);
  detach_scans_locked();
  for (auto& op : ops) {
    if (op.kind == BackendWriteOp::Kind::Put) {
      find_or_create(op.partition).insert_or_assign(std::move(op.key), std::move(op.value));
    } else if (Map* m = find(op.partition)) {
      auto it = m->find(op.key);
      if (it != m->end()) m->erase(it);
    }
  }
  return {};
}

}  // namespace zuruver::storage
