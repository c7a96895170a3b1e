// Removal support, orphan repair, file order, memory estimate and validation of CPIndex.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>

#include "core/log.h"
#include "index/cp_index.h"

namespace zuruver::index {

// Counts the resident pages that the range touches and caps the result at len, since the first and
// last page may be covered only in part. With 4096-byte pages, address 4196 and len 5000, the span
// is 5100 bytes over 2 pages; both resident make 8192, returned as 5000. Gives nullopt when
// mincore fails.
std::optional<std::uint64_t> resident_bytes(const void* addr, std::size_t len) {
  if (len == 0) return 0;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // mincore takes only a page-aligned start. The mask relies on the page size being a power of
  // two, and the bytes skipped backwards are added to the span.
  auto start = reinterpret_cast<std::uintptr_t>(addr) & ~(page - 1);
  std::size_t span = len + (reinterpret_cast<std::uintptr_t>(addr) - start);
  std::size_t pages = (span + page - 1) / page;
  std::vector<unsigned char> vec(pages);
  if (mincore(reinterpret_cast<void*>(start), span, vec.data()) != 0) return std::nullopt;
  std::uint64_t n = 0;
  // Only the lowest bit of each status byte is defined by mincore; the others must be ignored.
  for (unsigned char v : vec) n += v & 1u;
  return std::min<std::uint64_t>(n * page, len);
}

// Unlike resident_bytes, this returns whole pages without a cap, so the result can exceed len, and
// it asks in chunks. Address 4196 with len 5000 widens to 4096..12288, which is up to 8192 bytes.
std::optional<std::uint64_t> get_resident_bytes_impl(const void* start, std::size_t len) {
  if (start == nullptr || len == 0) return 0;
  long ps = sysconf(_SC_PAGESIZE);
  const std::uintptr_t page = ps > 0 ? static_cast<std::uintptr_t>(ps) : 4096;
  const auto a = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t lo = a / page * page;
  // Rounded up without overflowing the address space.
  const std::uintptr_t end = a + len < a ? UINTPTR_MAX / page * page : a + len;
  // An end already on a page boundary stays put; otherwise a page outside the range would be
  // counted.
  const std::uintptr_t hi = end % page == 0 ? end : (end / page + 1) * page;
  const std::uint64_t pages = (hi - lo) / page;
  // One status byte per page keeps the buffer at 64 KiB at most, however long the range; with 4
  // KiB pages a chunk covers 256 MiB.
  constexpr std::uint64_t kChunk = 65536;
  std::vector<unsigned char> status(static_cast<std::size_t>(std::min(pages, kChunk)), 0);
  std::uint64_t resident = 0;
  for (std::uint64_t done = 0; done < pages;) {
    std::uint64_t n = std::min(kChunk, pages - done);
    void* at = reinterpret_cast<void*>(lo + done * page);
    // One failed chunk drops the whole count, so a partial sum is never returned.
    if (mincore(at, static_cast<std::size_t>(n * page), status.data()) != 0) return std::nullopt;
    for (std::uint64_t i = 0; i < n; ++i) resident += status[i] & 1u;
    done += n;
  }
  return resident * page;
}

// Maps the file afresh, read-only and shared, only to ask mincore about it. Mapping alone reads no
// file data, so the query does not itself pull the file into memory. Every failure gives nullopt,
// as does an in-memory backend.
std::optional<std::uint64_t> IndexBackend::mmap_resident_bytes() const {
  if (kind == Kind::InMemory) return std::nullopt;
  auto& lg = log::logger("zuruver::index");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    lg.debug("mmap_resident_bytes fallback: failed to open {}: {}", path.string(),
             std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  // Starting as MAP_FAILED sends a failed fstat down the same error path as a failed mmap.
  void* map = MAP_FAILED;
  std::size_t len = 0;
  if (fstat(fd, &st) == 0) {
    // mmap refuses length 0, so an empty file is mapped as one byte.
    len = std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 1);
    map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  }
  if (map == MAP_FAILED) {
    lg.debug("mmap_resident_bytes fallback: failed to mmap {}: {}", path.string(),
             std::strerror(errno));
    ::close(fd);
    return std::nullopt;
  }
  // The pages must be counted before munmap, as mincore fails on an unmapped range.
  auto n = resident_bytes(map, len);
  munmap(map, len);
  ::close(fd);
  return n;
}

// Takes the node out of its slot, then mends the links around it. The slot keeps its layer count,
// and the entry point and total_nodes() stay as they were, so the caller must update those two.
// Returns false for an unknown or already removed id.
bool CPIndex::remove_node(NodeId id) {
  const ChangeMark changed{*this};
  SlotSpace& sp = nbr_.space();
  auto s = sp.find(id);
  if (!s) return false;
  std::span<const float> old;
  {
    std::lock_guard g(sp.list_lock(*s));
    // Its floats (a record's or the slot's) stay readable until the index goes away.
    old = sp.node(*s).floats();
    SlotSpace::Replaced gone = sp.unpublish(*s);
    // The slot outlives its node, so a second removal still finds it. Only the call that took out
    // a live node goes on, which keeps node_count_ from dropping twice.
    if (!gone.live) return false;
    sp.retire(gone.rec);
    node_count_.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Without this, nodes reached only through the removed one become unreachable.
  repair_after_removal(*s, old);
  return true;
}

// Only proposes a node and does not install it; nullopt means no nodes are left. The >= gives a
// tie to the node visited later: visited with 1, 2 and 2 layers, the third wins.
std::optional<NodeId> CPIndex::find_new_entry_point() const {
  std::optional<NodeId> best;
  std::uint64_t best_layers = 0;
  for_each_node([&](std::uint32_t s, const NodeRef& r) {
    std::uint64_t layers = nbr_.num_layers_slot(s).value_or(0);
    if (!best || layers >= best_layers) {
      best = r.id();
      best_layers = layers;
    }
  });
  return best;
}

// Works in two passes: the first only reads lists and notes those holding orphans, the second
// edits the noted ones. The loop goes over slots with a layer count, not over live nodes, so lists
// of removed nodes are scanned and counted as well. Slots added after n was read are left out.
OrphanRepairReport CPIndex::repair_orphan_links() {
  const ChangeMark changed{*this};
  auto start = std::chrono::steady_clock::now();
  SlotSpace& sp = nbr_.space();
  const std::uint32_t n = sp.size();
  std::vector<std::uint8_t> live(n, 0);
  for_each_node([&](std::uint32_t s, const NodeRef&) {
    // Nodes may be added after n was read, so a slot can lie beyond the array.
    if (s < n) live[s] = 1;
  });
  // A member is an orphan when it was not in the node map at the start and still is not.
  auto orphan = [&](std::uint32_t m) {
    if (m < n && live[m]) return false;
    // Asking again spares nodes inserted since the snapshot. One removed since then still counts
    // as live here and is left for a later run.
    return !sp.live(m);
  };
  OrphanRepairReport report;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> dirty;
  std::vector<std::uint32_t> tmp;
  for (std::uint32_t s = 0; s < n; ++s) {
    auto layers = nbr_.num_layers_slot(s);
    if (!layers) continue;
    ++report.nodes_scanned;
    report.lists_scanned += *layers;
    for (std::uint64_t l = 0; l < *layers; ++l) {
      ListBlock* b = sp.list(s, l);
      if (!b) continue;
      b->read(tmp);
      std::uint64_t found = 0;
      for (std::uint32_t m : tmp) found += orphan(m) ? 1 : 0;
      if (found) {
        // This counts the links seen by the scan, not those the second pass takes out.
        report.links_removed += found;
        dirty.emplace_back(s, l);
      }
    }
  }
  for (auto [s, l] : dirty) {
    // The node is read again because it may have gone since the scan; own_all is then false and r
    // is not dereferenced.
    NodeRef r = sp.node(s);
    bool own_all = r && l < r->own_layers();
    nbr_.remove_members(s, l, orphan, own_all);
  }
  auto el = std::chrono::steady_clock::now() - start;
  report.elapsed_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(el).count()));
  report.completed = true;
  return report;
}

// Walks breadth-first from the entry point, taking each node's upper layers first, then appends
// the unreached nodes by ascending id. If node 1 links to 3 on layer 1 and to 2 on layer 0, the
// order is 1, 3, 2. Without an entry point the result is simply all ids sorted.
std::vector<NodeId> CPIndex::serialization_order() const {
  const SlotSpace& sp = nbr_.space();
  std::vector<NodeId> order;
  order.reserve(node_count());
  std::vector<std::uint8_t> seen(sp.size(), 0);
  auto mark = [&](std::uint32_t s) {
    // A link can lead to a slot created after the array was sized, so it grows on demand.
    if (s >= seen.size()) seen.resize(std::size_t{s} + 1, 0);
    if (seen[s]) return false;
    seen[s] = 1;
    return true;
  };
  std::uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  if (ep != kNoSlot) {
    std::deque<std::uint32_t> queue{ep};
    // Slots are marked when queued, not when taken out, so cycles and shared neighbours cannot
    // queue one twice.
    mark(ep);
    std::vector<std::uint32_t> tmp;
    while (!queue.empty()) {
      std::uint32_t s = queue.front();
      queue.pop_front();
      // The id goes in before the live check: a removed node that is still linked appears in the
      // order, but its own lists are not followed. Callers must expect ids without a node.
      order.push_back(sp.id_of(s));
      if (!sp.live(s)) continue;
      std::uint64_t c = nbr_.num_layers_slot(s).value_or(0);
      // Counts down without going below zero in an unsigned type: c = 2 visits 1 and 0, c = 0
      // visits nothing.
      for (std::uint64_t l = c; l-- > 0;) {
        ListBlock* b = sp.list(s, l);
        if (!b) continue;
        b->read(tmp);
        for (std::uint32_t m : tmp)
          if (mark(m)) queue.push_back(m);
      }
    }
  }
  std::vector<NodeId> rest;
  for_each_node([&](std::uint32_t s, const NodeRef& r) {
    if (s >= seen.size() || !seen[s]) rest.push_back(r.id());
  });
  // Sorting makes this part depend on the ids alone, not on which slots the nodes landed in.
  std::sort(rest.begin(), rest.end());
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

// Adds fixed costs per node and per layer to the vector bytes. One node with four floats and one
// layer gives 128 + 16 + 576 + 60 = 780. Removed nodes still cost their layers and their 60 bytes,
// since neither the layer count nor total_nodes() drops on removal.
std::uint64_t CPIndex::estimate_memory_bytes() const {
  // Every slot is visited (each open asks once): in parallel ranges, their sums added.
  const SlotSpace& sp = nbr_.space();
  // TBB may pass in a sum already begun on another range, so the body must add to acc and not
  // start from zero.
  auto sum = [&](const tbb::blocked_range<std::uint32_t>& r, std::uint64_t acc) {
    for (std::uint32_t s = r.begin(); s < r.end(); ++s) {
      if (NodeRef node = sp.node(s)) acc += 128 + node.vector_bytes();
      acc += 576 * nbr_.num_layers_slot(s).value_or(0);
    }
    return acc;
  };
  // Isolation keeps this thread, while it waits for the ranges, from picking up unrelated outer
  // tasks in the middle of the call.
  const std::uint64_t total = tbb::this_task_arena::isolate([&] {
    return tbb::parallel_reduce(tbb::blocked_range<std::uint32_t>(0, sp.size(), 16384),
                                std::uint64_t{0}, sum, std::plus<>());
  });
  return total + 60 * total_nodes();
}

// Collects every violation instead of stopping at the first. Only live nodes are checked, and a
// missing neighbour listed twice is reported twice.
std::expected<void, std::vector<std::string>> CPIndex::validate_index() const {
  const SlotSpace& sp = nbr_.space();
  std::vector<std::string> out;
  std::vector<std::uint32_t> tmp;
  for_each_node([&](std::uint32_t s, const NodeRef& r) {
    auto layers = nbr_.num_layers_slot(s);
    if (!layers || *layers == 0) {
      out.push_back(fmt::format("Node {} has empty neighbors array (expected \u22651 layer)",
                                node_id_to_string(r.id())));
      return;
    }
    for (std::uint64_t l = 0; l < *layers; ++l) {
      ListBlock* b = sp.list(s, l);
      if (!b) continue;
      b->read(tmp);
      for (std::uint32_t m : tmp) {
        // Tested first, so a link to itself is reported only as a self-loop.
        if (m == s) {
          out.push_back(
              fmt::format("Node {} has a self-loop at layer {}", node_id_to_string(r.id()), l));
        } else if (!sp.live(m)) {
          out.push_back(fmt::format("Node {} references non-existent neighbor {} at layer {}",
                                    node_id_to_string(r.id()), node_id_to_string(sp.id_of(m)), l));
        }
      }
    }
  });
  // An unset entry point is valid; one left on a removed node is not, and its text comes last.
  if (auto ep = entry_point(); ep && !contains_node(*ep)) {
    out.push_back(
        fmt::format("Entry point {} does not exist in the node map", node_id_to_string(*ep)));
  }
  if (out.empty()) return {};
  return std::unexpected(std::move(out));
}

void CPIndex::warn_validation_violations() const {
  auto r = validate_index();
  if (!r) warn_violations(r.error());
}

// Logs one line with the full count, then at most five details, so a badly damaged index cannot
// flood the log: 12 violations make 6 lines.
void CPIndex::warn_violations(const std::vector<std::string>& violations) {
  if (violations.empty()) return;
  auto& lg = log::logger("zuruver::index");
  lg.warn("{}", log::with_field("HNSW index has integrity violations after deserialization",
                                "violation_count", std::to_string(violations.size())));
  for (std::size_t i = 0; i < violations.size() && i < 5; ++i)
    lg.warn("{}", log::with_field("HNSW integrity violation", "violation", violations[i]));
}

}  // namespace zuruver::index
