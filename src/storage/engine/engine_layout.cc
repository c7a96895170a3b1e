// Tier-L0 re-layout in breadth-first graph order, and the live vector-index rebuild.
//
// Crash safety of the re-layout: the new file is written beside the old one, synced, renamed over
// it and synced into its folder before any offset moves; the index is saved after. A crash
// between the rename and that save leaves an index file describing the old layout, which the
// open detects (index_matches_store) and answers with a rebuild from tier L0. Every record a
// rebuild would use is carried, so that rebuild loses nothing.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <unordered_set>

#include "core/counters.h"
#include "core/le.h"
#include "core/log.h"
#include "storage/engine/engine.h"
#include "storage/internal/helpers.h"
#include "storage/internal/insert_lock_hold.h"

namespace zuruver::storage {

namespace {

// One record to carry into the rewritten file.
struct Carry {
  NodeId id;
  std::uint64_t from;
  std::uint64_t len;  // header + vector space
  bool placed;        // the record the index will point to
};

// Newest record of each id in the file (highest offset), as a rebuild from the file reads it.
struct Newest {
  std::uint64_t offset;
  bool deleted;
};

std::unordered_map<NodeId, Newest, NodeIdHash> newest_records(const File& file) {
  std::unordered_map<NodeId, Newest, NodeIdHash> out;
  const std::uint64_t c = file.cursor();
  std::uint64_t r = kVStoreHeaderSize;
  while (r <= c && c - r >= 64) {
    std::uint64_t next = r + file.record_align();
    if (auto h = file.read_node_header(r)) {
      next = r + 64 + vstore_vector_space(*h, file.record_align());
      if (h->id != 0) out.insert_or_assign(h->id, Newest{r, h->deleted()});
    }
    if (next <= r) break;
    r = next;
  }
  return out;
}

}  // namespace

namespace archive {

std::vector<NodeId> traverse_graph(const index::IndexPort& index, NodeId entry) {
  const std::uint64_t n = index.node_count();
  std::vector<NodeId> order;
  order.reserve(n);
  std::unordered_set<NodeId, NodeIdHash> visited;
  std::deque<NodeId> queue;
  queue.push_back(entry);
  visited.insert(entry);
  while (!queue.empty()) {
    const NodeId id = queue.front();
    queue.pop_front();
    order.push_back(id);
    for (NodeId nb : index.layer_neighbors(id, 0))
      if (visited.insert(nb).second) queue.push_back(nb);
  }
  for (NodeId id : index.all_node_ids())
    if (visited.insert(id).second) order.push_back(id);
  return order;
}

Result<LayoutResult> compact_layout(File& file, const index::IndexPort& index,
                                    const std::vector<NodeId>& order, std::uint64_t h) {
  LayoutResult res;
  if (file.in_memory()) {
    for (NodeId id : order)
      if (auto o = index.storage_offset_of(id)) res.offsets.emplace(id, *o);
    res.new_size = file.cursor();
    return res;
  }
  if (order.empty()) {
    return std::unexpected(Error::validation(
        "bfs_order",
        "BFS order is empty \xe2\x80\x94 refusing to compact (would destroy the database)"));
  }
  const auto old_map = file.mmap_bytes();
  const auto newest = newest_records(file);
  std::vector<Carry> carry;
  carry.reserve(order.size());
  std::unordered_set<std::uint64_t> carried;  // source offsets
  std::unordered_map<NodeId, std::uint64_t, NodeIdHash> indexed_at;
  auto live_newest = [&](NodeId id) -> std::optional<std::uint64_t> {
    auto it = newest.find(id);
    if (it == newest.end() || it->second.deleted) return std::nullopt;
    return it->second.offset;
  };

  for (NodeId id : order) {
    const auto o = index.storage_offset_of(id);
    if (!o || index::store_file_of(*o) != 0) continue;  // another tier keeps its records
    indexed_at.emplace(id, *o);
    std::optional<std::uint64_t> from;
    if (auto hd = file.read_node_header(*o); hd && hd->id == id && !hd->deleted()) {
      from = *o;
    } else if (auto n = live_newest(id)) {
      // The indexed record is gone or foreign: keep the node on its newest live record rather
      // than leave it an offset into the rewritten file.
      from = *n;
    }
    if (!from) {
      res.lost.push_back(id);
      continue;
    }
    const auto hd = file.read_node_header(*from);
    const std::uint64_t v = vstore_vector_space(*hd, file.record_align());
    const std::uint64_t need = *from + h + v;
    if (*from > old_map.size() || h + v > old_map.size() - *from) {
      return std::unexpected(Error::io(IoError::custom(
          IoErrorKind::UnexpectedEof,
          fmt::format("vstore truncated: node at offset {} claims {} bytes (header {} + vec {}) "
                      "but file has {} \xe2\x80\x94 needed {}",
                      *from, h + v, h, v, old_map.size(), need))));
    }
    if (!carried.insert(*from).second) continue;
    carry.push_back(Carry{id, *from, h + v, true});
  }
  // Live records the index does not point to: batches stored without indexing and versions newer
  // than the indexed one. A rebuild from the file would index them, so they stay, in file order.
  std::vector<std::pair<std::uint64_t, NodeId>> extra;
  for (const auto& [id, n] : newest) {
    if (n.deleted || carried.contains(n.offset)) continue;
    auto it = indexed_at.find(id);
    if (it != indexed_at.end() && it->second >= n.offset) continue;
    extra.emplace_back(n.offset, id);
  }
  std::sort(extra.begin(), extra.end());
  for (const auto& [off, id] : extra) {
    const auto hd = file.read_node_header(off);
    const std::uint64_t v = vstore_vector_space(*hd, file.record_align());
    if (off > old_map.size() || h + v > old_map.size() - off)
      continue;  // a torn tail record is not worth failing the rewrite for
    carry.push_back(Carry{id, off, h + v, false});
  }

  std::uint64_t total = kVStoreHeaderSize;
  for (const Carry& c : carry) total += c.len;
  const std::uint64_t new_size = (total + 4095) & ~std::uint64_t{4095};

  std::filesystem::path target(file.path());
  std::string name = target.filename().string();
  if (name.empty()) name = kLegacyVStoreName;
  const std::string tmp = (target.parent_path() / (name + ".tmp")).string();
  std::error_code ec;
  std::filesystem::remove(tmp, ec);  // a leftover of an interrupted run
  auto nf = File::open_with_mode(tmp, new_size, false);
  if (!nf) return std::unexpected(as_io(nf.error()));
  File& out = **nf;
  auto dst = out.as_mut_slice();
  if (!dst || dst->size() < total) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(Error::io(IoError::other("vstore rewrite: new file too small")));
  }
  std::memcpy(dst->data(), old_map.data(), 16);
  std::memset(dst->data() + 16, 0, kVStoreHeaderSize - 16);
  std::uint64_t p = kVStoreHeaderSize;
  for (const Carry& c : carry) {
    std::memcpy(dst->data() + p, old_map.data() + c.from, c.len);
    le::put_u64(dst->data() + p + 32, p + 64);
    if (c.placed) res.offsets.insert_or_assign(c.id, p);
    p += c.len;
  }
  out.set_cursor(p);
  Status st = out.save_cursor();
  if (st) st = out.sync_durable();
  if (!st) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(as_io(st.error()));
  }
  if (::rename(tmp.c_str(), file.path().c_str()) != 0) {
    Error e = Error::io_errno(errno);
    std::filesystem::remove(tmp, ec);
    return std::unexpected(e);
  }
  // From here on the store runs on the new file whatever else fails.
  file.adopt(std::move(out));
  if (auto s = sync_parent_dir(file.path()); !s) res.late_error = as_io(s.error());
  res.new_size = new_size;
  return res;
}

}  // namespace archive

bool index_matches_store(const index::IndexPort& index,
                         const std::vector<std::unique_ptr<File>*>& files) {
  for (const auto& e : index.scan_entries()) {
    const std::size_t seg = index::store_file_of(e.storage_offset);
    if (seg >= files.size()) return false;
    const auto h = (*files[seg])->read_node_header(index::store_record_of(e.storage_offset));
    if (!h || h->id != e.id) return false;
  }
  return true;
}

Result<std::uint64_t> StorageEngine::compact_layout_bfs() {
  ZR_TRY(refuse_if_read_only());
  ZR_TRY(flush());
  ZR_TRY(acquire_insert_lock(kSiteCompactLayout));
  InsertLockHold hold{insert_lock_};
  // The result is stored durably: it may only hold records of durable writes.
  ZR_TRY(make_log_durable_locked());
  const auto start = std::chrono::steady_clock::now();
  // Queued index additions carry offsets of the current layout: apply them first.
  ZR_TRY(drain_hnsw_batch_locked());
  std::uint64_t placed = 0;
  std::optional<Error> late;
  {
    auto g = ZR_TRY(vstore0());
    auto ix = index();
    const auto entry = ix->entry_point();
    if (!entry) {
      maintenance_log().info("compact_layout_bfs: empty index, skipping");
      return 0;
    }
    const auto order = archive::traverse_graph(*ix, *entry);
    auto res = ZR_TRY(archive::compact_layout(g.file(), *ix, order, kVStoreHeaderSize));
    for (const auto& [id, off] : res.offsets) (void)ix->set_storage_offset(id, off);
    for (NodeId id : res.lost) {
      maintenance_log().warn(
          "compact_layout_bfs: node {} has no live record; dropped from the index",
          node_id_to_string(id));
      ix->remove_node(id);
      if (ix->entry_point() == id)
        ix->set_entry_point(ix->find_new_entry_point().value_or(index::kNoEntryPoint));
    }
    placed = res.offsets.size();
    maintenance_log().info(
        "compact_layout_bfs: File compactado en orden BFS nodes_compacted={} new_file_size={} "
        "elapsed_ms={}",
        placed, res.new_size, metrics::elapsed_ms(start));
    late = std::move(res.late_error);
  }
  ZR_TRY(save_vector_index());
  if (late) return std::unexpected(*late);
  return placed;
}

Result<IndexRebuildReport> StorageEngine::rebuild_vector_index() {
  ZR_TRY(refuse_if_read_only());
  ZR_TRY(flush());
  ZR_TRY(acquire_insert_lock(kSiteRebuildIndex));
  InsertLockHold hold{insert_lock_};
  // The result is stored durably: it may only hold records of durable writes.
  ZR_TRY(make_log_durable_locked());
  // An engine without a folder (in-memory backend) writes no file: the path only names the
  // report.
  const std::filesystem::path path = data_dir_.empty()
                                         ? std::filesystem::path(kIndexFileName)
                                         : std::filesystem::path(data_dir_) / kIndexFileName;
  std::unique_ptr<index::IndexPort> fresh = index()->fresh_box(path);
  if (!fresh) return std::unexpected(Error::generic("vector index: no fresh index"));
  IndexRebuildReport rep;
  {
    auto& s0 = *segments_.at(0);
    std::shared_lock lk(s0.mu);
    rep = ZR_TRY(rebuild_hnsw_from_vstore_with_segment(*fresh, *s0.file, path));
    // A fresh index without those nodes would drop them from view: keep the current one.
    if (rep.skipped_damaged > 0) {
      return std::unexpected(
          vstore_corrupt(s0.file->path(), rep.skipped_damaged, "a rebuild would leave them out"));
    }
  }
  if (wal_) {
    // Written to a temporary file, synced and renamed: a crash leaves the old or the new index
    // file whole, and both describe tier L0.
    Status st = fresh->is_mmap() ? fresh->sync_to_mmap()
                                 : persist_index_over_store(*fresh, path);
    if (!st) return std::unexpected(as_io(st.error()));
  }
  install_index(std::shared_ptr<index::IndexPort>(std::move(fresh)));
  metrics::core::LAST_ANN_REBUILD_MS.record(rep.duration_ms);
  metrics::core::LAST_ANN_REBUILD_SCANNED_NODES.record(rep.scanned_nodes);
  return rep;
}

}  // namespace zuruver::storage
