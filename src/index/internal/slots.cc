#include "index/internal/slots.h"

#include <sys/mman.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "index/internal/node_record.h"
#include "index/similarity.h"

namespace zuruver::index {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPageBytes = 4096;

const std::uint64_t kAllWordBits = ~std::uint64_t{0};

// Clears then sets bits of a hot state word in one atomic step; returns the word it replaced.
std::uint32_t update_state(HotSlot& h, std::uint32_t clear, std::uint32_t set) {
  std::uint32_t cur = h.state.load(std::memory_order_relaxed);
  while (!h.state.compare_exchange_weak(cur, (cur & ~clear) | set, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
  }
  return cur;
}

#ifdef MADV_COLLAPSE
constexpr int kMadvCollapse = MADV_COLLAPSE;
#else
constexpr int kMadvCollapse = 25;  // Linux 6.1 and later
#endif

// Whether the system allows huge pages: the synchronous collapse would make them even where the
// administrator turned them off.
bool huge_pages_allowed() {
  std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (!f) return false;
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return n > 0 && std::strstr(buf, "[never]") == nullptr;
}

// Whether ranges already touched can be made huge pages at once (MADV_COLLAPSE). Without it
// (older kernels), block arrays ask for huge pages up front, as the arena does.
std::atomic<bool> g_collapse{huge_pages_allowed()};

// Anonymous memory of `bytes`, zero-filled and resident only where touched. Ranges of a huge
// page or more start on a huge-page boundary and, when `advise`, ask for huge pages. Long-lived
// index memory comes from here rather than the allocator: placed among a build's short-lived
// allocations it would pin their freed space in the allocator's heaps.
struct Mapped {
  void* base = nullptr;
  std::size_t len = 0;
  std::uint8_t* data = nullptr;
};

Mapped map_anonymous(std::size_t bytes, bool allow_huge = true, bool advise = true) {
  const bool huge = allow_huge && bytes >= kHugePage;
  Mapped m;
  m.len = huge ? bytes + kHugePage : bytes;
  m.base = mmap(nullptr, m.len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m.base == MAP_FAILED) throw std::bad_alloc();
  m.data = static_cast<std::uint8_t*>(m.base);
  if (huge) {
    auto at = reinterpret_cast<std::uintptr_t>(m.data);
    m.data += ((at + kHugePage - 1) & ~(kHugePage - 1)) - at;
#ifdef MADV_HUGEPAGE
    if (advise) (void)madvise(m.data, bytes, MADV_HUGEPAGE);
#endif
  }
  return m;
}

}  // namespace

// ---- Arena --------------------------------------------------------------------------------

Arena::~Arena() {
  for (Chunk* c : chunks_) {
    (void)munmap(c->base, c->len);
    delete c;
  }
  for (auto [p, len] : big_) (void)munmap(p, len);
}

void* Arena::alloc(std::size_t bytes) {
  bytes = (bytes + align_ - 1) & ~(align_ - 1);
  if (bytes > (1u << 20)) {
    Mapped m = map_anonymous(bytes);  // page aligned: covers every alignment used
    std::lock_guard g(mu_);
    big_.emplace_back(m.base, m.len);
    return m.data;
  }
  for (;;) {
    Chunk* c = cur_.load(std::memory_order_acquire);
    if (c) {
      // Every piece is a multiple of the alignment, so offsets stay aligned.
      std::size_t off = c->used.fetch_add(bytes, std::memory_order_relaxed);
      if (off + bytes <= c->cap) return c->data + off;
    }
    std::lock_guard g(mu_);
    if (cur_.load(std::memory_order_relaxed) != c) continue;
    auto* nc = new Chunk();
    nc->cap = next_cap_;
    // Large chunks sit on huge-page boundaries and ask for huge pages: a search touches records
    // all over the arena, and fewer TLB misses is most of what that costs.
    Mapped m = map_anonymous(nc->cap);
    nc->base = m.base;
    nc->len = m.len;
    nc->data = m.data;
    if (next_cap_ < (std::size_t{8} << 20)) next_cap_ *= 2;
    chunks_.push_back(nc);
    cur_.store(nc, std::memory_order_release);
  }
}

// ---- BlockArray ---------------------------------------------------------------------------

BlockArray::~BlockArray() {
  for (const Mapping& m : maps_)
    if (m.base) (void)munmap(m.base, m.len);
}

void BlockArray::ensure(std::uint32_t i) {
  auto [k, off] = locate(i);
  if (chunks_[k].load(std::memory_order_relaxed) == nullptr) {
    Mapped m = map_anonymous(chunk_bytes(k), huge_, !g_collapse.load(std::memory_order_relaxed));
    maps_[k] = {m.base, m.len};
    chunks_[k].store(m.data, std::memory_order_release);
  }
  if (!huge_ || !g_collapse.load(std::memory_order_relaxed)) return;
  // Every block before i has been handed out: the ranges below it are full.
  for (; settled_chunk_ < k; ++settled_chunk_, settled_bytes_ = 0)
    settle(settled_chunk_, chunk_bytes(settled_chunk_));
  if (settled_chunk_ == k) settle(k, off * stride_);
}

void BlockArray::settle(unsigned k, std::size_t upto) {
  const std::size_t bytes = chunk_bytes(k);
  if (bytes < kHugePage) return;  // a small chunk has no huge-page boundaries
  upto &= ~(kHugePage - 1);
  if (upto <= settled_bytes_) return;
  std::uint8_t* from = chunks_[k].load(std::memory_order_relaxed) + settled_bytes_;
  const std::size_t len = upto - settled_bytes_;
  settled_bytes_ = upto;
#ifdef MADV_HUGEPAGE
  // Advised as well, so that the kernel's background work can still merge a range whose
  // collapse failed for want of a free huge page.
  (void)madvise(from, len, MADV_HUGEPAGE);
  if (madvise(from, len, kMadvCollapse) != 0 && errno == EINVAL) {
    // No synchronous collapse here: the rest of this chunk and every later chunk ask for huge
    // pages up front instead.
    g_collapse.store(false, std::memory_order_relaxed);
    (void)madvise(from + len, bytes - upto, MADV_HUGEPAGE);
  }
#else
  (void)from;
  (void)len;
#endif
}

// ---- ListBlock ----------------------------------------------------------------------------

ListBlock* ListBlock::create(Arena& arena, std::uint32_t cap) {
  if (cap > kMaxLen) std::abort();  // callers clamp; a larger block could not count its entries
  // [capacity][header][entries]: the capacity word sits just before the block.
  std::size_t bytes = sizeof(std::uint32_t) + sizeof(ListBlock) + sizeof(std::uint32_t) * cap;
  auto* mem = static_cast<std::uint8_t*>(arena.alloc(bytes));
  new (mem) std::uint32_t(cap);
  auto* b = new (mem + sizeof(std::uint32_t)) ListBlock();
  auto* ids = b->ids();
  for (std::uint32_t i = 0; i < cap; ++i) new (&ids[i]) std::atomic<std::uint32_t>(0);
  return b;
}

std::uint32_t ListBlock::read_into(std::uint32_t* out, std::uint32_t room,
                                   std::uint32_t* own_out) const {
  for (;;) {
    std::uint32_t s1 = seq.load(std::memory_order_acquire);
    if (s1 & 1u) {
      __builtin_ia32_pause();
      continue;
    }
    std::uint32_t n = count.load(std::memory_order_acquire);
    std::uint32_t own_len = own.load(std::memory_order_acquire);
    if (n <= room) {
      const auto* src = ids();
      for (std::uint32_t i = 0; i < n; ++i) out[i] = src[i].load(std::memory_order_acquire);
    }
    if (seq.load(std::memory_order_acquire) == s1) {
      if (own_out) *own_out = own_len < n ? own_len : n;
      return n;
    }
  }
}

std::uint32_t ListBlock::read(std::vector<std::uint32_t>& out) const {
  std::uint32_t own_len = 0;
  for (;;) {
    // The whole capacity of `out` is room; a list that does not fit says how much it needs.
    std::uint32_t room = static_cast<std::uint32_t>(out.capacity());
    out.resize(room);
    std::uint32_t n = read_into(out.data(), room, &own_len);
    if (n <= room) {
      out.resize(n);
      return own_len;
    }
    out.reserve(n);
  }
}

// ---- UpperTable ---------------------------------------------------------------------------

UpperTable* UpperTable::create(Arena& arena, std::uint32_t n) {
  void* mem = arena.alloc(sizeof(UpperTable) + sizeof(std::atomic<ListBlock*>) * n);
  auto* t = new (mem) UpperTable();
  t->n = n;
  for (std::uint32_t i = 0; i < n; ++i) new (&t->blocks()[i]) std::atomic<ListBlock*>(nullptr);
  return t;
}

// ---- SlotSpace ----------------------------------------------------------------------------

SlotSpace::SlotSpace() : shards_(new Shard[kShards]), stripes_(new std::mutex[kStripes]) {
  arena_.set_tail(&list_arena_);
  cold_.set_stride(sizeof(ColdSlot));
  extras_.set_stride(sizeof(ColdExtra));
  extras_.set_huge(false);
  // A search reads a cold slot only to break ties and to find upper layers: small pages keep
  // the unused tail of its last chunk out of memory.
  cold_.set_huge(false);
  set_inline_cap(inline_cap_);
  hash_.key =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      reinterpret_cast<std::uintptr_t>(this);
}

SlotSpace::~SlotSpace() {
  // Records, lists and tables live in the arena; only the records' owned parts need freeing.
  std::uint32_t n = size_.load();
  for (std::uint32_t s = 0; s < n; ++s)
    if (hot(s).state.load(std::memory_order_relaxed) & HotSlot::kRecord)
      destroy_node_record(extra_of(s)->node.load());
  for (auto* r : retired_nodes_) destroy_node_record(r);
}

SlotSpace::Cells::Cells(std::size_t n) : size_(n) {
  const std::size_t bytes = n * kCellBytes;
  if (bytes >= kPageBytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint32_t*>(p);
  } else {
    data_ = static_cast<std::uint32_t*>(::operator new(bytes));
  }
  std::memset(data_, 0xff, n * sizeof(std::uint32_t));  // kNoSlot
  static_assert(kNoSlot == 0xffffffffu);
  // The tags of empty cells are never read: left as the memory came.
}

void SlotSpace::Cells::release() {
  if (!data_) return;
  const std::size_t bytes = size_ * kCellBytes;
  if (bytes >= kPageBytes) {
    (void)munmap(data_, bytes);
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

// The shard takes the low bits of the hash, the cell the high ones.
std::optional<std::uint32_t> SlotSpace::probe(const Shard& sh, u128 id, std::size_t h) const {
  if (sh.cells.empty()) return std::nullopt;
  const std::size_t mask = sh.cells.size() - 1;
  const std::uint8_t tag = cell_tag(h);
  for (std::size_t i = (h >> 6) & mask;; i = (i + 1) & mask) {
    std::uint32_t s = sh.cells[i];
    if (s == kNoSlot) return std::nullopt;
    // The tag spares the cold record (a cache miss each) of nearly every other id on the way.
    if (sh.cells.tag(i) == tag && cold(s).id() == id) return s;
  }
}

void SlotSpace::place(Shard& sh, std::uint32_t s, std::size_t h) {
  const std::size_t mask = sh.cells.size() - 1;
  std::size_t i = (h >> 6) & mask;
  while (sh.cells[i] != kNoSlot) i = (i + 1) & mask;
  sh.cells.set(i, s, cell_tag(h));
}

std::optional<std::uint32_t> SlotSpace::find(u128 id) const {
  std::size_t h = hash_(id);
  const Shard& sh = shards_[h % kShards];
  std::shared_lock lock(sh.mu);
  return probe(sh, id, h);
}

void SlotSpace::find_many(std::span<const u128> ids, std::span<std::uint32_t> out) const {
  constexpr std::size_t kGroup = 16;
  std::array<std::size_t, kGroup> hs{};
  for (std::size_t at = 0; at < ids.size(); at += kGroup) {
    const std::size_t n = std::min(kGroup, ids.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      hs[i] = hash_(ids[at + i]);
      const Shard& sh = shards_[hs[i] % kShards];
      std::shared_lock lock(sh.mu);
      if (sh.cells.empty()) continue;
      __builtin_prefetch(sh.cells.begin() + ((hs[i] >> 6) & (sh.cells.size() - 1)));
    }
    // The slot in the first cell, whose cold record holds the id the probe compares.
    for (std::size_t i = 0; i < n; ++i) {
      const Shard& sh = shards_[hs[i] % kShards];
      std::shared_lock lock(sh.mu);
      if (sh.cells.empty()) continue;
      const std::uint32_t s = sh.cells[(hs[i] >> 6) & (sh.cells.size() - 1)];
      if (s == kNoSlot) continue;
      __builtin_prefetch(cold_.at(s));
      __builtin_prefetch(hot_.at(s));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Shard& sh = shards_[hs[i] % kShards];
      std::shared_lock lock(sh.mu);
      out[at + i] = probe(sh, ids[at + i], hs[i]).value_or(kNoSlot);
    }
  }
}

std::uint32_t SlotSpace::get_or_create(u128 id) {
  std::size_t h = hash_(id);
  Shard& sh = shards_[h % kShards];
  {
    std::shared_lock lock(sh.mu);
    if (auto s = probe(sh, id, h)) return *s;
  }
  std::unique_lock lock(sh.mu);
  if (auto s = probe(sh, id, h)) return *s;
  std::uint32_t s;
  {
    std::lock_guard g(grow_mu_);
    s = size_.load(std::memory_order_relaxed);
    hot_.ensure(s);
    cold_.ensure(s);
    // Fresh blocks are zero bytes; only the fields that start non-zero are written.
    ColdSlot* c = new (cold_.at(s)) ColdSlot();
    c->id_lo = static_cast<std::uint64_t>(id);
    c->id_hi = static_cast<std::uint64_t>(id >> 64);
    size_.store(s + 1, std::memory_order_release);
  }
  // Up to four fifths full: a probe costs a few more steps (only writers and lookups by id
  // probe, never a search), and the table stays near 6 bytes per id.
  if (std::size_t{sh.used + 1} * 5 > sh.cells.size() * 4) {
    Cells old = std::move(sh.cells);
    sh.cells = Cells(old.empty() ? 16 : old.size() * 2);
    for (std::uint32_t o : old)
      if (o != kNoSlot) place(sh, o, hash_(cold(o).id()));
  }
  place(sh, s, h);
  ++sh.used;
  return s;
}

bool SlotSpace::create_all(std::span<const u128> ids) {
  const std::size_t n = ids.size();
  if (size() != 0 || n >= kNoSlot) return false;
  if (n == 0) return true;
  reserve_ids(n);
  // Written before read, and not zeroed first: fresh memory costs most at its first touch.
  auto hashes = std::make_unique_for_overwrite<std::size_t[]>(n);
  std::vector<std::uint32_t> count(kShards + 1, 0);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8192), [&](const auto& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) hashes[i] = hash_(ids[i]);
    });
  });
  // Each shard's ids in slot order, so that its table comes out as one insertion after another
  // would leave it.
  for (std::size_t i = 0; i < n; ++i) ++count[hashes[i] % kShards + 1];
  for (unsigned k = 0; k < kShards; ++k) count[k + 1] += count[k];
  auto order = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  {
    std::vector<std::uint32_t> at(count.begin(), count.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      order[at[hashes[i] % kShards]++] = static_cast<std::uint32_t>(i);
  }
  std::atomic<bool> twice{false};
  auto fill_shards = [&](auto&& per_shard) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<unsigned>(0, kShards, 1), [&](const auto& r) {
        for (unsigned k = r.begin(); k < r.end(); ++k) per_shard(k);
      });
    });
  };
  fill_shards([&](unsigned k) {
    Shard& sh = shards_[k];
    std::unique_lock lock(sh.mu);
    // A shard the hash gave far more than its share keeps the four-fifths bound all the same.
    const std::size_t mine = count[k + 1] - count[k];
    if (mine * 5 > sh.cells.size() * 4) sh.cells = Cells(std::bit_ceil(mine * 5 / 4 + 16));
    const std::size_t mask = sh.cells.size() - 1;
    for (std::uint32_t j = count[k]; j < count[k + 1]; ++j) {
      const std::uint32_t i = order[j];
      std::size_t c = (hashes[i] >> 6) & mask;
      for (; sh.cells[c] != kNoSlot; c = (c + 1) & mask) {
        if (ids[sh.cells[c]] == ids[i]) {
          twice.store(true, std::memory_order_relaxed);
          return;
        }
      }
      sh.cells.set(c, i, cell_tag(hashes[i]));
    }
    sh.used = count[k + 1] - count[k];
  });
  if (twice.load()) {
    fill_shards([&](unsigned k) {
      Shard& sh = shards_[k];
      std::unique_lock lock(sh.mu);
      for (std::size_t c = 0; c < sh.cells.size(); ++c) sh.cells.set(c, kNoSlot, 0);
      sh.used = 0;
    });
    return false;
  }
  {
    std::lock_guard g(grow_mu_);
    for (std::size_t i = 0; i < n; ++i) {
      hot_.ensure(static_cast<std::uint32_t>(i));
      cold_.ensure(static_cast<std::uint32_t>(i));
    }
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8192), [&](const auto& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) {
        ColdSlot* c = new (cold_.at(static_cast<std::uint32_t>(i))) ColdSlot();
        c->id_lo = static_cast<std::uint64_t>(ids[i]);
        c->id_hi = static_cast<std::uint64_t>(ids[i] >> 64);
      }
    });
  });
  size_.store(static_cast<std::uint32_t>(n), std::memory_order_release);
  return true;
}

void SlotSpace::reserve_ids(std::size_t n) {
  // A shard's share, with room for the spread of the hash, below the four-fifths mark.
  const std::size_t per = n / kShards + 1;
  const std::size_t want =
      std::bit_ceil((per + 4 * static_cast<std::size_t>(std::sqrt(per)) + 16) * 5 / 4);
  // The shards' tables are filled in parallel: each is its own fresh memory.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<unsigned>(0, kShards, 1), [&](const auto& r) {
      for (unsigned k = r.begin(); k < r.end(); ++k) {
        Shard& sh = shards_[k];
        std::unique_lock lock(sh.mu);
        if (sh.cells.size() >= want) continue;
        Cells old = std::move(sh.cells);
        sh.cells = Cells(want);
        for (std::uint32_t o : old)
          if (o != kNoSlot) place(sh, o, hash_(cold(o).id()));
      }
    });
  });
}

ListBlock* SlotSpace::list(std::uint32_t s, std::uint64_t layer) const {
  if (layer == 0) {
    HotSlot& h = hot(s);
    if (h.state.load(std::memory_order_acquire) & HotSlot::kSpilled) return spill(s);
    return &h.list;
  }
  ColdExtra* x = extra_of(s);
  UpperTable* t = x ? x->upper.load(std::memory_order_acquire) : nullptr;
  if (!t || layer > t->n) return nullptr;
  return t->blocks()[layer - 1].load(std::memory_order_acquire);
}

void SlotSpace::install(std::uint32_t s, std::uint64_t layer, ListBlock* b) {
  ListBlock* old = nullptr;
  if (layer == 0) {
    // The block is filled before it is published, and the state flips last, so a reader
    // that sees kSpilled finds the block (an older one is never freed, only reused under the
    // sequence counter).
    HotSlot& h = hot(s);
    if (b == &h.list) {
      update_state(h, HotSlot::kSpilled, 0);
    } else {
      extra(s).spill.store(b, std::memory_order_release);
      update_state(h, 0, HotSlot::kSpilled);
    }
  } else {
    ColdExtra& c = extra(s);
    UpperTable* t = c.upper.load(std::memory_order_acquire);
    if (!t || layer > t->n) {
      auto n = static_cast<std::uint32_t>(layer);
      UpperTable* nt = UpperTable::create(list_arena_, n);
      if (t) {
        for (std::uint32_t i = 0; i < t->n; ++i)
          nt->blocks()[i].store(t->blocks()[i].load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
      }
      c.upper.store(nt, std::memory_order_release);
      t = nt;
    }
    old = t->blocks()[layer - 1].exchange(b, std::memory_order_acq_rel);
  }
  (void)old;  // stays in the arena: readers may still be copying it
}

void SlotSpace::set_inline_cap(std::uint32_t cap) {
  if (size() != 0) return;
  // A very wide list is better kept out of line than paid for by every slot.
  inline_cap_ = std::min<std::uint32_t>(std::max<std::uint32_t>(cap, 4), 256);
  // Every field of a hot block is 4 bytes wide or less: no padding after an odd capacity.
  hot_.set_stride(sizeof(HotSlot) + sizeof(std::uint32_t) * inline_cap_, alignof(HotSlot));
}

ColdExtra& SlotSpace::extra(std::uint32_t s) {
  std::atomic<std::uint32_t>& more = cold(s).more;
  if (ColdExtra* x = extra_of(s)) return *x;
  // Writers of one slot hold its list lock, but the node map's writers and the list writers
  // are not always the same thread: the mutex makes one extra per slot.
  std::lock_guard g(extras_mu_);
  std::uint32_t w = more.load(std::memory_order_acquire);
  if (w < ColdSlot::kMaxExtras) return extra_at(w);
  // Four billion extras would need as many slots, each with a record, a spilled list or upper
  // layers: far beyond the memory this index can live in.
  if (extras_used_ == ColdSlot::kMaxExtras) std::abort();
  const std::uint32_t i = extras_used_++;
  extras_.ensure(i);
  auto* x = new (extras_.at(i)) ColdExtra();
  // The layer count moves into the extra. A writer of the count changes the word with one
  // atomic step as well, so the count it wrote is the one carried over.
  do {
    x->layers.store(w == ColdSlot::kNoneNoLayers  ? kNoLayers
                    : w == ColdSlot::kNone0Layers ? 0u
                                                  : 1u,
                    std::memory_order_relaxed);
  } while (!more.compare_exchange_weak(w, i, std::memory_order_acq_rel, std::memory_order_acquire));
  return *x;
}

void SlotSpace::set_layer_count(std::uint32_t s, std::uint32_t n) {
  std::uint32_t tag = n == kNoLayers ? ColdSlot::kNoneNoLayers
                      : n == 0       ? ColdSlot::kNone0Layers
                      : n == 1       ? ColdSlot::kNone1Layer
                                     : 0;
  if (tag == 0) {
    extra(s).layers.store(n, std::memory_order_release);
    return;
  }
  std::atomic<std::uint32_t>& more = cold(s).more;
  std::uint32_t w = more.load(std::memory_order_acquire);
  while (w >= ColdSlot::kMaxExtras) {
    if (more.compare_exchange_weak(w, tag, std::memory_order_acq_rel, std::memory_order_acquire))
      return;
  }
  extra_at(w).layers.store(n, std::memory_order_release);
}

SlotSpace::Replaced SlotSpace::publish(std::uint32_t s, NodeRecord* r, std::uint64_t storage_offset,
                                       bool all_word) {
  HotSlot& h = hot(s);
  ColdSlot& c = cold(s);
  std::uint32_t st = HotSlot::kLive;
  if (r) {
    st |= HotSlot::kRecord;
    if (r->fvec && (h.state.load(std::memory_order_acquire) & HotSlot::kVecReady) &&
        r->fvec == inline_vec(s))
      st |= HotSlot::kInline;
    if (r->deleted()) st |= HotSlot::kDeleted;
  } else {
    st |= HotSlot::kInline;
    if (all_word) st |= HotSlot::kAllWord;
  }
  const std::uint32_t before = update_state(h, 0, HotSlot::kWriting);
  Replaced old;
  old.live = (before & HotSlot::kLive) != 0;
  NodeRecord* prev = nullptr;
  if (r || (before & HotSlot::kRecord)) prev = extra(s).node.exchange(r, std::memory_order_acq_rel);
  if (before & HotSlot::kRecord) old.rec = prev;
  if (!r) c.storage_offset.store(storage_offset, std::memory_order_relaxed);
  // One step: the node bits, the generation, and the end of the write.
  std::uint32_t cur = h.state.load(std::memory_order_relaxed);
  constexpr std::uint32_t kClear = HotSlot::kLive | HotSlot::kRecord | HotSlot::kInline |
                                   HotSlot::kDeleted | HotSlot::kAllWord | HotSlot::kWriting;
  while (!h.state.compare_exchange_weak(cur, ((cur & ~kClear) | st) + HotSlot::kGenOne,
                                        std::memory_order_release, std::memory_order_relaxed)) {
  }
  return old;
}

SlotSpace::Replaced SlotSpace::unpublish(std::uint32_t s) {
  HotSlot& h = hot(s);
  constexpr std::uint32_t kClear =
      HotSlot::kLive | HotSlot::kRecord | HotSlot::kInline | HotSlot::kDeleted | HotSlot::kAllWord;
  std::uint32_t cur = h.state.load(std::memory_order_relaxed);
  while (!h.state.compare_exchange_weak(cur, (cur & ~kClear) + HotSlot::kGenOne,
                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  Replaced old;
  old.live = (cur & HotSlot::kLive) != 0;
  // The record stays readable for searches that still hold it; the slot forgets it.
  if (cur & HotSlot::kRecord) old.rec = extra_of(s)->node.exchange(nullptr);
  return old;
}

NodeRef SlotSpace::node(std::uint32_t s) const {
  const HotSlot& h = hot(s);
  const ColdSlot& c = cold(s);
  for (;;) {
    const std::uint32_t st = h.state.load(std::memory_order_acquire);
    if (st & HotSlot::kWriting) {
      __builtin_ia32_pause();
      continue;
    }
    if (!(st & HotSlot::kLive)) return {};
    NodeRef v;
    if (st & HotSlot::kRecord) {
      const NodeRecord* r = extra_of(s)->node.load(std::memory_order_acquire);
      if (r) v = NodeRef::of(*r);
    } else {
      v.fvec = inline_vec(s);
      v.dim = vec_dim();
      // Derived the way cached_norms relates them.
      if (metric_ == DistanceMetric::Cosine) {
        v.inv_norm = h.inv_norm;
        const float x = v.inv_norm > 0.0f ? 1.0f / v.inv_norm : 0.0f;
        v.norm_sq = x * x;
      } else if (metric_ == DistanceMetric::Euclidean) {
        v.norm_sq = h.norm_sq;
        v.inv_norm = v.norm_sq > 0.0f ? 1.0f / std::sqrt(v.norm_sq) : 0.0f;
      }
      v.kind = VecKind::Full;
      v.node_id = c.id();
      v.own = layer_count(s);
      v.offset = const_cast<std::atomic<std::uint64_t>*>(&c.storage_offset);
      if (st & HotSlot::kAllWord) {
        v.bits = &kAllWordBits;
        v.nwords = 1;
      }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (((h.state.load(std::memory_order_relaxed) ^ st) & HotSlot::kNodeBits) == 0 && v) return v;
  }
}

std::span<const std::uint64_t> SlotSpace::filter_words(std::uint32_t s) const {
  const std::uint32_t st = hot(s).state.load(std::memory_order_acquire);
  if (!(st & HotSlot::kRecord)) {
    if (st & HotSlot::kAllWord) return {&kAllWordBits, 1};
    return {};
  }
  return node(s).bitset();
}

void SlotSpace::use_vector_pointers() {
  if (ptrs_ || vec_dim() != 0) return;
  ptrs_ = true;
  vec_.set_stride(sizeof(const float*));
}

const float* SlotSpace::place_vector(std::uint32_t s, std::span<const float> v,
                                     DistanceMetric metric) {
  return place_floats(s, v, metric, false);
}

const float* SlotSpace::place_external(std::uint32_t s, std::span<const float> v,
                                       DistanceMetric metric,
                                       const std::pair<float, float>* norms) {
  if (!ptrs_) return nullptr;
  return place_floats(s, v, metric, true, norms);
}

const float* SlotSpace::place_floats(std::uint32_t s, std::span<const float> v,
                                     DistanceMetric metric, bool external,
                                     const std::pair<float, float>* norms) {
  if (v.empty()) return nullptr;
  HotSlot& h = hot(s);
  constexpr std::uint32_t kVec = HotSlot::kVecBusy | HotSlot::kVecReady;
  std::uint32_t st = h.state.load(std::memory_order_acquire);
  if (st & HotSlot::kVecReady) {
    if (v.size() != vec_dim()) return nullptr;
    const float* f = inline_vec(s);
    return std::memcmp(f, v.data(), v.size_bytes()) == 0 ? f : nullptr;
  }
  // Claim the slot's vector: only one writer may fill it.
  for (;;) {
    if (st & kVec) return nullptr;  // another writer is placing one: this vector goes to its record
    if (h.state.compare_exchange_weak(st, st | HotSlot::kVecBusy, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
      break;
  }
  {
    std::lock_guard g(vec_mu_);
    std::uint32_t d = vec_dim_.load(std::memory_order_relaxed);
    if (d == 0) {
      // The first vector fixes the common length.
      if (!ptrs_) vec_.set_stride(v.size() * sizeof(float));
      metric_ = metric;
      vec_dim_.store(static_cast<std::uint32_t>(v.size()), std::memory_order_release);
      d = static_cast<std::uint32_t>(v.size());
    }
    if (d != v.size()) {
      update_state(h, HotSlot::kVecBusy, 0);
      return nullptr;
    }
    vec_.ensure(s);
  }
  const float* f;
  if (!ptrs_) {
    auto* dst = reinterpret_cast<float*>(vec_.at(s));
    std::memcpy(dst, v.data(), v.size_bytes());
    f = dst;
  } else {
    if (external) {
      f = v.data();
    } else {
      auto* dst = static_cast<float*>(arena_.alloc(v.size_bytes()));
      std::memcpy(dst, v.data(), v.size_bytes());
      f = dst;
    }
    vec_ptr(vec_.at(s)).store(f, std::memory_order_relaxed);
  }
  // The same norms a record of this vector carries, so both score alike.
  if (metric == DistanceMetric::Cosine) {
    h.inv_norm = norms ? norms->first : cached_norms(v).first;
  } else if (metric == DistanceMetric::Euclidean) {
    h.norm_sq = norms ? norms->second : cached_norms(v).second;
  }
  update_state(h, HotSlot::kVecBusy, HotSlot::kVecReady);
  return f;
}

void SlotSpace::retire(NodeRecord* r) {
  if (!r) return;
  std::lock_guard g(retired_mu_);
  retired_nodes_.push_back(r);
}

// ---- NodeRecord ---------------------------------------------------------------------------

namespace {
constexpr std::size_t kHeader = kNodeHeaderBytes;
}

NodeRecord* NodeRecord::create(Arena& arena, u128 id, std::span<const std::uint64_t> bitset,
                               VectorRepresentations vector, std::uint64_t storage_offset,
                               DistanceMetric metric, std::uint32_t own_layers,
                               const float* shared) {
  // Layout: [record][floats][bitset words][cold part]; no floats when they are shared.
  VecKind kind = vec::kind(vector);
  std::size_t nfloat = 0;
  if (kind == VecKind::Full && !shared) nfloat = vec::f32_view(vector)->size();
  std::size_t fbytes = (nfloat * sizeof(float) + 7) & ~std::size_t{7};
  std::size_t wbytes = bitset.size() * sizeof(std::uint64_t);
  static_assert(alignof(NodeCold) <= 16 && alignof(std::uint64_t) <= 16);
  std::size_t cold_at =
      (kHeader + fbytes + wbytes + alignof(NodeCold) - 1) & ~(alignof(NodeCold) - 1);
  std::size_t bytes = cold_at + sizeof(NodeCold);
  // The filter words and cold part go to the tail arena when keeping them here would add a
  // line to the record (a 128-float record is then exactly nine lines).
  const std::size_t body = kHeader + fbytes;
  const bool split = arena.tail() && ((body + 63) / 64) < ((bytes + 63) / 64);
  std::uint8_t* tail = nullptr;
  if (split) {
    bytes = body;
    std::size_t tcold = (wbytes + alignof(NodeCold) - 1) & ~(alignof(NodeCold) - 1);
    tail = static_cast<std::uint8_t*>(arena.tail()->alloc(tcold + sizeof(NodeCold)));
    cold_at = tcold;
  }
  void* mem = arena.alloc(bytes);
  auto* r = new (mem) NodeRecord();
  auto* base = static_cast<std::uint8_t*>(mem);
  std::uint8_t* cold_base = split ? tail : base;
  r->cold = new (cold_base + cold_at) NodeCold();
  r->id_lo = static_cast<std::uint64_t>(id);
  r->id_hi = static_cast<std::uint64_t>(id >> 64);
  r->cold->storage_offset.store(storage_offset, std::memory_order_relaxed);
  r->kind = kind;
  r->cold->own_layers = own_layers;
  if (kind == VecKind::Full && shared) {
    r->fvec = shared;
    r->dim = static_cast<std::uint32_t>(vec::f32_view(vector)->size());
  } else if (kind == VecKind::Full) {
    auto view = *vec::f32_view(vector);
    if (nfloat) std::memcpy(base + kHeader, view.data(), nfloat * sizeof(float));
    r->fvec = reinterpret_cast<const float*>(base + kHeader);
    r->dim = static_cast<std::uint32_t>(nfloat);
  } else {
    r->cold->repr = std::make_unique<VectorRepresentations>(std::move(vector));
    if (auto view = vec::f32_view(*r->cold->repr)) {
      r->fvec = view->data();
      r->dim = static_cast<std::uint32_t>(view->size());
    }
  }
  auto* words = reinterpret_cast<std::uint64_t*>(split ? tail : base + kHeader + fbytes);
  if (!bitset.empty()) std::memcpy(words, bitset.data(), wbytes);
  r->bits = words;
  r->nwords = static_cast<std::uint32_t>(bitset.size());
  if (r->fvec && (metric == DistanceMetric::Cosine || metric == DistanceMetric::Euclidean)) {
    auto [inv, nsq] = cached_norms(r->floats());
    r->inv_norm = inv;
    r->norm_sq = nsq;
  }
  return r;
}

VectorRepresentations NodeRecord::vector_copy() const {
  if (kind == VecKind::Full) return vec::make_full(std::vector<float>(fvec, fvec + dim));
  return repr();
}

const VectorRepresentations& no_vector() {
  static const VectorRepresentations none;
  return none;
}

std::size_t NodeRecord::vector_bytes() const {
  switch (kind) {
    case VecKind::Binary:
      return 8 * vec::binary_words(repr()).size();
    case VecKind::Turbo:
      return vec::turbo_bytes(repr()).size();
    case VecKind::Sq8:
      return vec::sq8_codes(repr()).size() + 4;
    case VecKind::Full:
      return 4 * std::size_t{dim};
    default:
      return 0;
  }
}

void destroy_node_record(NodeRecord* r) {
  if (!r) return;
  r->cold->~NodeCold();
  r->~NodeRecord();
}

}  // namespace zuruver::index
