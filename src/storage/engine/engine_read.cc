// Node reads: single, batched, and paged scans over partition "default", the vector store and
// the node cache. Reads take no insert lock.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/log.h"
#include "storage/engine/engine.h"
#include "storage/internal/helpers.h"

namespace zuruver::storage {

namespace {

thread_local bool tl_prefetching = false;

// Decodes the vector of a record read by File::pread_record by its kind; none when unreadable.
// Without `want_values` only the checks run and a readable record gives an empty vector.
std::optional<VectorRepresentations> decode_vector(const RecordRead& r, bool want_values = true) {
  const DiskNodeHeader& h = r.header;
  const std::uint64_t n = h.vector_len;
  const std::uint32_t kind = (h.flags >> 10) & 0xF;
  if (kind > 4) return VectorRepresentations::none();
  if (!r.data) return std::nullopt;
  const std::uint8_t* p = r.data->data();
  switch (kind) {
    case 0:
    case 1: {
      if ((kind == 0 && n == 0) || !want_values) return VectorRepresentations::none();
      std::vector<float> v(n);
      if (n) std::memcpy(v.data(), p, n * 4);
      return VectorRepresentations::full(std::move(v));
    }
    case 2: {
      if (h.data_offset % 8 != 0) return std::nullopt;
      if (!want_values) return VectorRepresentations::none();
      std::vector<std::uint64_t> w(n);
      if (n) std::memcpy(w.data(), p, n * 8);
      return VectorRepresentations::binary(std::move(w));
    }
    case 3: {
      if (!want_values) return VectorRepresentations::none();
      return VectorRepresentations::turbo(std::vector<std::uint8_t>(p, p + n));
    }
    default: {
      float scale;
      std::memcpy(&scale, p + n, 4);
      if (!std::isfinite(scale)) return std::nullopt;
      if (!want_values) return VectorRepresentations::none();
      std::vector<std::int8_t> codes(n);
      if (n) std::memcpy(codes.data(), p, n);
      return VectorRepresentations::sq8(std::move(codes), scale);
    }
  }
}

// The full vector of a record read at the id's offset; none when it has none. The span points
// into the record's buffer.
std::span<const float> full_floats_of(const RecordRead& r) {
  const std::uint32_t kind = (r.header.flags >> 10) & 0xF;
  const std::uint64_t n = r.header.vector_len;
  if ((kind != 0 && kind != 1) || n == 0 || !r.data) return {};
  // The data offset is a multiple of 4 (pread_record checks it), as the buffer's start is of
  // the record or of the data, so the floats are aligned.
  return {reinterpret_cast<const float*>(r.data->data()), n};
}

bool is_quantized(const VectorRepresentations& v) {
  using VR = VectorRepresentations;
  return v.get<VR::Binary>() || v.get<VR::Turbo>() || v.get<VR::Sq8>();
}

bool holds_no_elements(const VectorRepresentations& v) {
  using VR = VectorRepresentations;
  if (v.is_none()) return true;
  if (auto* f = v.get<VR::Full>()) return f->values.empty();
  return false;
}

UnifiedNode assemble_node(NodeId id, const DiskNodeHeader& h, VectorRepresentations vector,
                          NodeMetadata meta) {
  UnifiedNode n(id);
  n.vector = std::move(vector);
  std::vector<std::uint64_t> words{h.bitset0};
  if (h.bitset1 != 0) words.push_back(h.bitset1);
  if (auto b = FilterBitset::from_words(std::move(words))) n.bitset = std::move(*b);
  n.fields = std::move(meta.fields);
  n.edges = std::move(meta.edges);
  n.confidence_score = h.confidence;
  n.importance = h.importance;
  n.flags = h.flags;
  n.tier = h.tier == 1 ? NodeTier::Hot : NodeTier::Cold;
  return n;
}

// A rewrite retires the record a concurrent reader found a moment earlier, after pointing the
// index to the new record, and a re-layout moves every record. True (with `offset` moved) when
// the header read is retired or another node's and the index has moved on; a few attempts at
// most.
bool moved_on(const index::IndexPort& ix, NodeId id, const std::optional<DiskNodeHeader>& h,
              int attempt, std::uint64_t& offset) {
  if (!h || attempt >= 3) return false;
  if (!h->deleted() && h->id == id) return false;
  auto now = ix.storage_offset_of(id);
  if (!now || *now == offset) return false;
  offset = *now;
  return true;
}

Error record_mismatch(std::uint64_t offset, NodeId found, NodeId wanted) {
  return Error::generic(fmt::format("corrupt storage: record at offset {} holds node {}, not {}",
                                    offset, node_id_to_string(found), node_id_to_string(wanted)));
}

}  // namespace

Result<std::optional<UnifiedNode>> StorageEngine::get(NodeId id) {
  auto r = get_inner(id, true);
  if (!r) log().error("get id={} error={}", node_id_to_string(id), r.error().to_string());
  return r;
}

Result<std::optional<UnifiedNode>> StorageEngine::get_inner(NodeId id, bool allow_prefetch) {
  quant_->record_access(id);
  if (auto hit = cache_lookup(id)) return *hit;
  auto ix = index();
  auto value = ZR_TRY(backend_->get(BackendPartition::Default, node_key(id)));
  if (!value) return std::nullopt;
  NodeMetadata meta = ZR_TRY(deserialize_node_payload(*value));
  auto offset = ix->storage_offset_of(id);
  if (!offset) return std::nullopt;
  std::optional<DiskNodeHeader> h;
  std::optional<VectorRepresentations> vector;
  RecordBuffer buf;
  buf.copy_from_mapping(ix->reads_store_in_place());
  for (int attempt = 0;; ++attempt) {
    {
      auto g = ZR_TRY(
          vstore_segment_reader(static_cast<std::uint8_t>(index::store_file_of(*offset)), id));
      buf.forget();
      auto r = ZR_TRY(g.file().pread_record(index::store_record_of(*offset), buf));
      h.reset();
      // Decoded under the same hold: the record a valid header names is the one wanted.
      if (r) {
        h = r->header;
        if (!h->deleted() && h->id == id) vector = decode_vector(*r);
      }
    }
    if (!moved_on(*ix, id, h, attempt, *offset)) break;
    vector.reset();
  }
  const std::uint64_t rec = index::store_record_of(*offset);
  if (!h || h->deleted()) return std::nullopt;
  if (h->id != id) return std::unexpected(record_mismatch(rec, h->id, id));
  if (!vector) return std::nullopt;
  // Records written without their vector: the index may hold the only (quantized) copy.
  if (((h->flags >> 10) & 0xF) == 0 && holds_no_elements(*vector)) {
    if (auto sv = ix->stored_vector(id); sv && is_quantized(*sv)) vector = std::move(*sv);
  }
  UnifiedNode node = assemble_node(id, *h, std::move(*vector), std::move(meta));

  if (allow_prefetch && !tl_prefetching) {
    tl_prefetching = true;
    // The warmer takes its own shard lock; asking it outside the cache lock keeps the two apart.
    std::vector<NodeId> todo = warmer_.candidates(id);
    if (!todo.empty()) {
      std::shared_lock lk(cache_mu_);
      std::erase_if(todo, [&](NodeId c) { return node_cache_.contains(c); });
    }
    for (NodeId c : todo) {
      auto got = get_inner(c, false);
      if (got && *got) {
        std::unique_lock lk(cache_mu_);
        node_cache_.try_emplace(c, std::move(**got));
      }
    }
    tl_prefetching = false;
  }
  return node;
}

Result<std::optional<RecordRead>> StorageEngine::stored_record(const index::IndexPort& ix,
                                                               NodeId id,
                                                               std::optional<SegmentReadGuard>& g,
                                                               RecordBuffer& buf) const {
  auto at = ix.storage_offset_of(id);
  if (!at) return std::nullopt;
  std::uint64_t offset = *at;
  std::optional<RecordRead> r;
  for (int attempt = 0;; ++attempt) {
    g.reset();  // never two holds of one segment lock on a thread
    g.emplace(
        ZR_TRY(vstore_segment_reader(static_cast<std::uint8_t>(index::store_file_of(offset)), id)));
    buf.forget();
    r = ZR_TRY(g->file().pread_record(index::store_record_of(offset), buf));
    std::optional<DiskNodeHeader> h;
    if (r) h = r->header;
    if (!moved_on(ix, id, h, attempt, offset)) break;
  }
  if (!r || r->header.deleted() || r->header.id != id) return std::nullopt;
  return r;
}

Result<std::vector<UnifiedNode>> StorageEngine::get_many(const std::vector<NodeId>& ids,
                                                         bool record_co_access) {
  std::vector<UnifiedNode> out;
  auto visited = visit_many(
      ids, [&](const UnifiedNode& n) { out.push_back(n); },
      [&](NodeId id, const DiskNodeHeader& h, std::string_view payload,
          VectorRepresentations& vector) {
        auto meta = deserialize_node_payload(payload);
        if (!meta) return;
        out.push_back(assemble_node(id, h, std::move(vector), std::move(*meta)));
      });
  if (!visited) {
    log().error("get_many error={}", visited.error().to_string());
    return std::unexpected(std::move(visited).error());
  }
  if (record_co_access && out.size() >= 2) {
    std::vector<NodeId> got;
    got.reserve(out.size());
    for (const auto& n : out) got.push_back(n.id);
    warmer_.record_co_access(got);
  }
  return out;
}

Status StorageEngine::visit_many(const std::vector<NodeId>& ids,
                                 const std::function<void(const UnifiedNode&)>& cached,
                                 const StoredNodeFn& stored) {
  if (ids.empty()) return {};
  for (NodeId id : ids) quant_->record_access(id);
  std::vector<NodeId> misses;
  std::vector<NodeId> hit_ids;
  {
    // Cached nodes are handed over under the shared lock, so readers of them run side by side.
    std::shared_lock rl(cache_mu_);
    if (node_cache_.empty()) {
      misses = ids;
    } else {
      for (NodeId id : ids) {
        auto it = node_cache_.find(id);
        if (it == node_cache_.end()) {
          misses.push_back(id);
          continue;
        }
        if (it->second.flags & kFlagTombstone) continue;
        cached(it->second);
        hit_ids.push_back(id);
      }
    }
  }
  count_cache_hits(hit_ids);
  if (misses.empty()) return {};
  // The keys side by side in one buffer: a key of 16 bytes is one allocation as a string.
  std::vector<char> key_bytes(misses.size() * 16);
  std::vector<std::string_view> keys;
  keys.reserve(misses.size());
  for (std::size_t i = 0; i < misses.size(); ++i) {
    char* k = key_bytes.data() + 16 * i;
    for (int b = 0; b < 16; ++b) {
      k[b] = static_cast<char>(static_cast<std::uint8_t>(misses[i] >> (8 * b)));
    }
    keys.emplace_back(k, 16);
  }
  auto ix = index();
  Status failed;
  RecordBuffer buf;
  const bool in_place = ix->reads_store_in_place();
  buf.copy_from_mapping(in_place);
  // Records are read ahead of their payloads, a run of ids at a time in one batch of reads
  // (File::pread_records), as the backend hands out payloads in key order. A record not read
  // ahead (moved meanwhile, in another segment) is read on its own.
  struct Ahead {
    DiskNodeHeader header;
    VectorRepresentations vector;
  };
  constexpr std::size_t kAhead = 128;
  std::vector<std::optional<Ahead>> ahead;
  std::size_t ahead_from = 0;
  std::vector<std::optional<std::uint64_t>> found;
  std::vector<std::uint64_t> wanted;
  std::vector<std::size_t> wanted_of;
  RecordBatch batch;
  batch.copy_from_mapping(in_place);
  auto read_ahead = [&](std::size_t from) -> Status {
    const std::size_t to = std::min(misses.size(), from + kAhead);
    ahead_from = from;
    ahead.assign(to - from, std::nullopt);
    found.assign(to - from, std::nullopt);
    ix->storage_offsets_of(std::span(misses).subspan(from, to - from), found);
    std::optional<std::uint8_t> segment;
    wanted.clear();
    wanted_of.clear();
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) continue;
      const auto seg = static_cast<std::uint8_t>(index::store_file_of(*found[i]));
      if (!segment) segment = seg;
      if (seg != *segment) continue;
      wanted.push_back(index::store_record_of(*found[i]));
      wanted_of.push_back(i);
    }
    if (!segment) return {};
    auto g = ZR_TRY(vstore_segment_reader(*segment, misses[from]));
    ZR_TRY(g.file().pread_records(wanted, 512, batch));
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      const std::optional<RecordRead>& r = batch[k];
      const std::size_t i = wanted_of[k];
      if (!r || r->header.deleted() || r->header.id != misses[from + i]) continue;
      // Decoded under the same hold: the record a valid header names is the one wanted.
      auto vector = decode_vector(*r);
      if (!vector) continue;
      ahead[i] = Ahead{r->header, std::move(*vector)};
    }
    return {};
  };
  auto visited = backend_->visit_many(
      BackendPartition::Default, keys, [&](std::size_t i, std::string_view payload) {
        if (!failed) return;
        const NodeId id = misses[i];
        if (i < ahead_from || i >= ahead_from + ahead.size()) {
          if (auto st = read_ahead(i); !st) {
            failed = std::move(st);
            return;
          }
        }
        std::optional<DiskNodeHeader> header;
        std::optional<VectorRepresentations> vector;
        if (std::optional<Ahead>& a = ahead[i - ahead_from]) {
          header = a->header;
          vector = std::move(a->vector);
          a.reset();
        } else {
          // The offset alone: the index's copy of the vector is wanted only for a record stored
          // without one.
          std::optional<SegmentReadGuard> g;
          auto r = stored_record(*ix, id, g, buf);
          if (!r) {
            failed = std::unexpected(std::move(r).error());
            return;
          }
          if (!*r) return;
          header = (*r)->header;
          vector = decode_vector(**r);
          if (!vector) return;
        }
        if (((header->flags >> 10) & 0xF) == 0 && header->vector_len == 0) {
          auto sv = ix->stored_vector(id);
          vector = sv && is_quantized(*sv) ? std::move(*sv) : VectorRepresentations::none();
        }
        // The vector is a copy: the callee decodes outside the segment's lock.
        stored(id, *header, payload, *vector);
      });
  if (!visited) return visited;
  return failed;
}

void StorageEngine::locate_vectors(std::span<const NodeId> ids,
                                   std::span<std::uint64_t> out) const {
  auto ix = index();
  constexpr std::size_t kGroup = 32;
  std::array<std::optional<std::uint64_t>, kGroup> found;
  for (std::size_t at = 0; at < ids.size(); at += kGroup) {
    const std::size_t count = std::min(kGroup, ids.size() - at);
    ix->storage_offsets_of(ids.subspan(at, count), std::span(found).first(count));
    for (std::size_t i = 0; i < count; ++i) out[at + i] = found[i].value_or(kNoVectorPlace);
  }
}

std::uint64_t StorageEngine::vector_places_stamp() const { return index()->revision(); }

Status StorageEngine::for_each_full_vector(
    std::span<const NodeId> ids,
    const std::function<void(NodeId, std::span<const float>)>& fn) const {
  return for_each_vector_in_groups(ids, {}, fn);
}

Status StorageEngine::for_each_full_vector_at(
    std::span<const NodeId> ids, std::span<const std::uint64_t> places,
    const std::function<void(NodeId, std::span<const float>)>& fn) const {
  if (places.size() != ids.size()) return for_each_full_vector(ids, fn);
  return for_each_vector_in_groups(ids, places, fn);
}

Status StorageEngine::for_each_vector_in_groups(
    std::span<const NodeId> ids, std::span<const std::uint64_t> places,
    const std::function<void(NodeId, std::span<const float>)>& fn) const {
  auto ix = index();
  // Records are copied out with pread (File::pread_records), never read through the mapping: a
  // scan of a filter's candidates touches every 64 KiB block of a large store, which would all
  // stay resident in the process (unless they are anyway: see reads_store_in_place).
  const bool in_place = ix->reads_store_in_place();
  RecordBuffer buf;
  buf.copy_from_mapping(in_place);
  // One at a time, following a record that moved.
  auto one = [&](NodeId id) -> Status {
    std::optional<SegmentReadGuard> g;
    auto r = ZR_TRY(stored_record(*ix, id, g, buf));
    if (!r) return {};
    std::span<const float> v = full_floats_of(*r);
    if (!v.empty()) fn(id, v);
    return {};
  };
  // Ids go in groups under one hold of their segment's lock (taken once a group rather than
  // once an id), and a group's records are read in one batch (File::pread_records). Known
  // places are taken as given (each record is still checked there).
  constexpr std::size_t kGroup = 256;
  constexpr std::size_t kLookup = 32;  // ids per index look-up
  std::array<std::optional<std::uint64_t>, kLookup> found;
  std::array<std::uint64_t, kGroup> offsets{};
  std::array<bool, kGroup> held{};
  std::vector<std::uint64_t> wanted;
  wanted.reserve(kGroup);
  RecordBatch batch;
  batch.copy_from_mapping(in_place);
  // Bytes a record spans, learnt from the last one read (the vectors of a store mostly share a
  // length): a guess only decides how much is read at once.
  std::uint64_t record_bytes = 512;
  std::size_t at = 0;
  while (at < ids.size()) {
    const std::size_t count = std::min(places.empty() ? kLookup : kGroup, ids.size() - at);
    if (places.empty()) {
      ix->storage_offsets_of(ids.subspan(at, count), std::span(found).first(count));
      for (std::size_t i = 0; i < count; ++i) {
        held[i] = found[i].has_value();
        offsets[i] = found[i].value_or(0);
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        held[i] = places[at + i] != kNoVectorPlace;
        offsets[i] = held[i] ? places[at + i] : 0;
      }
    }
    std::size_t n = 0;  // ids of the group, all in one segment
    std::optional<std::uint8_t> segment;
    for (; n < count; ++n) {
      if (!held[n]) continue;
      const std::uint8_t seg = static_cast<std::uint8_t>(index::store_file_of(offsets[n]));
      if (!segment) segment = seg;
      if (seg != *segment) break;
    }
    // Without a place an id is looked up now, with the ids after it in the group: the places were
    // found earlier and the record may have been stored since.
    const bool look_up_unplaced = !places.empty();
    std::size_t done = 0;
    if (!segment) {
      done = look_up_unplaced ? 0 : n;  // none of them indexed
    } else {
      auto g = ZR_TRY(vstore_segment_reader(*segment, ids[at]));
      const File& f = g.file();
      // The records read below: the held ones up to the first unplaced one looked up later.
      wanted.clear();
      for (std::size_t i = 0; i < n; ++i) {
        if (held[i]) {
          wanted.push_back(index::store_record_of(offsets[i]));
        } else if (look_up_unplaced) {
          break;
        }
      }
      ZR_TRY(f.pread_records(wanted, record_bytes, batch));
      std::size_t k = 0;
      for (; done < n; ++done) {
        if (!held[done]) {
          if (look_up_unplaced) break;
          continue;
        }
        const std::uint64_t o = wanted[k];
        const std::optional<RecordRead>& r = batch[k++];
        // A record that moved is followed one at a time, outside this hold.
        if (!r || r->header.deleted() || r->header.id != ids[at + done]) break;
        std::span<const float> v = full_floats_of(*r);
        if (!v.empty()) {
          if (r->header.data_offset >= o) {
            record_bytes =
                std::min<std::uint64_t>(r->header.data_offset - o + v.size_bytes(), 8192);
          }
          fn(ids[at + done], v);
        }
      }
    }
    at += done;
    // The id the group stopped at, if any, alone; the group's rest makes the next group.
    if (done < n) ZR_TRY(one(ids[at++]));
  }
  return {};
}

Result<std::vector<UnifiedNode>> StorageEngine::scan_nodes() {
  auto page = ZR_TRY(scan_nodes_page("", std::numeric_limits<std::size_t>::max()));
  return std::move(page.first);
}

Result<std::pair<std::vector<UnifiedNode>, std::string>> StorageEngine::scan_nodes_page(
    std::string_view cursor, std::size_t limit, bool with_vectors) {
  NodeId after = 0;
  if (!cursor.empty()) {
    std::string_view digits = cursor;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    after = parse_node_id(digits).value_or(0);
  }
  auto pairs = ZR_TRY(backend_->scan(BackendPartition::Default));
  auto ix = index();
  RecordBuffer buf;
  buf.copy_from_mapping(ix->reads_store_in_place());
  std::vector<UnifiedNode> page;
  for (auto& [k, v] : pairs) {
    if (page.size() >= limit) break;
    auto id = node_id_from_key(k);
    if (!id) continue;
    if (!cursor.empty() && *id <= after) continue;
    auto meta = deserialize_node_payload(v);
    if (!meta) continue;
    std::optional<SegmentReadGuard> g;
    auto r = ZR_TRY(stored_record(*ix, *id, g, buf));
    if (!r) continue;
    auto vector = decode_vector(*r, with_vectors);
    if (!vector) continue;
    page.push_back(assemble_node(*id, r->header, std::move(*vector), std::move(*meta)));
  }
  std::string next;
  if (limit != 0 && page.size() == limit) next = node_id_to_string(page.back().id);
  return std::pair{std::move(page), std::move(next)};
}

}  // namespace zuruver::storage
