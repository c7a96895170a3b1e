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

bool in_range(std::uint64_t start, std::uint64_t len, std::size_t mapped) {
  return start <= mapped && len <= mapped - start;
}

// Decodes the vector bytes of a record by its kind; none when unreadable. Without
// `want_values` only the checks run and a readable record gives an empty vector.
std::optional<VectorRepresentations> decode_vector_bytes(std::span<const std::uint8_t> map,
                                                         const DiskNodeHeader& h,
                                                         bool want_values = true) {
  const std::uint64_t n = h.vector_len;
  const std::uint64_t at = h.data_offset;
  const std::uint32_t kind = (h.flags >> 10) & 0xF;
  switch (kind) {
    case 0:
    case 1: {
      if (!in_range(at, n * 4, map.size())) return std::nullopt;
      if ((kind == 0 && n == 0) || !want_values) return VectorRepresentations::none();
      std::vector<float> v(n);
      if (n) std::memcpy(v.data(), map.data() + at, n * 4);
      return VectorRepresentations::full(std::move(v));
    }
    case 2: {
      if (!in_range(at, n * 8, map.size())) return std::nullopt;
      if (reinterpret_cast<std::uintptr_t>(map.data() + at) % 8 != 0) return std::nullopt;
      if (!want_values) return VectorRepresentations::none();
      std::vector<std::uint64_t> w(n);
      if (n) std::memcpy(w.data(), map.data() + at, n * 8);
      return VectorRepresentations::binary(std::move(w));
    }
    case 3: {
      if (!in_range(at, n, map.size())) return std::nullopt;
      if (!want_values) return VectorRepresentations::none();
      return VectorRepresentations::turbo(
          std::vector<std::uint8_t>(map.data() + at, map.data() + at + n));
    }
    case 4: {
      if (!in_range(at, n + 4, map.size())) return std::nullopt;
      float scale;
      std::memcpy(&scale, map.data() + at + n, 4);
      if (!std::isfinite(scale)) return std::nullopt;
      if (!want_values) return VectorRepresentations::none();
      std::vector<std::int8_t> codes(n);
      if (n) std::memcpy(codes.data(), map.data() + at, n);
      return VectorRepresentations::sq8(std::move(codes), scale);
    }
    default:
      return VectorRepresentations::none();
  }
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

void StorageEngine::prefetch_record(std::uint64_t offset, NodeId id) const {
  auto g = vstore_segment_reader(static_cast<std::uint8_t>(index::store_file_of(offset)), id);
  if (!g) return;
  const auto map = g->file().mmap_bytes();
  const std::uint64_t at = index::store_record_of(offset);
  if (at >= map.size()) return;
  // The header line and the lines after it, where the vector of a common record lies.
  constexpr std::uint64_t kLines = 8;
  const std::uint64_t end = std::min<std::uint64_t>(map.size(), at + kLines * 64);
  for (std::uint64_t p = at; p < end; p += 64) __builtin_prefetch(map.data() + p);
}

Result<std::optional<UnifiedNode>> StorageEngine::get(NodeId id) {
  auto r = get_inner(id, true);
  if (!r) log().error("get id={} error={}", node_id_to_string(id), r.error().to_string());
  return r;
}

Result<std::optional<UnifiedNode>> StorageEngine::get_inner(NodeId id, bool allow_prefetch) {
  quant_->record_access(id);
  if (auto hit = cache_lookup(id)) return *hit;
  auto ix = index();
  // A cold record's header and vector are a cache and TLB miss in a big mapping: they start
  // loading here, behind the backend read, instead of after it. The offset is looked up again
  // below, once the payload is read.
  if (auto early = ix->storage_offset_of(id)) prefetch_record(*early, id);
  auto value = ZR_TRY(backend_->get(BackendPartition::Default, node_key(id)));
  if (!value) return std::nullopt;
  NodeMetadata meta = ZR_TRY(deserialize_node_payload(*value));
  auto offset = ix->storage_offset_of(id);
  if (!offset) return std::nullopt;
  std::optional<DiskNodeHeader> h;
  std::optional<VectorRepresentations> vector;
  for (int attempt = 0;; ++attempt) {
    {
      auto g = ZR_TRY(
          vstore_segment_reader(static_cast<std::uint8_t>(index::store_file_of(*offset)), id));
      h = g.file().read_node_header(index::store_record_of(*offset));
      // Decoded under the same hold: the record a valid header names is the one wanted.
      if (h && !h->deleted() && h->id == id) vector = decode_vector_bytes(g.file().mmap_bytes(), *h);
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

Result<std::optional<DiskNodeHeader>> StorageEngine::stored_header(
    const index::IndexPort& ix, NodeId id, std::optional<SegmentReadGuard>& g) const {
  auto at = ix.storage_offset_of(id);
  if (!at) return std::nullopt;
  std::uint64_t offset = *at;
  g.emplace(
      ZR_TRY(vstore_segment_reader(static_cast<std::uint8_t>(index::store_file_of(offset)), id)));
  auto h = g->file().read_node_header(index::store_record_of(offset));
  for (int attempt = 0; moved_on(ix, id, h, attempt, offset); ++attempt) {
    g.reset();  // never two holds of one segment lock on a thread
    g.emplace(
        ZR_TRY(vstore_segment_reader(static_cast<std::uint8_t>(index::store_file_of(offset)), id)));
    h = g->file().read_node_header(index::store_record_of(offset));
  }
  if (!h || h->deleted() || h->id != id) return std::nullopt;
  return h;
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
  auto visited = backend_->visit_many(
      BackendPartition::Default, keys, [&](std::size_t i, std::string_view payload) {
        if (!failed) return;
        const NodeId id = misses[i];
        // The offset alone: the index's copy of the vector is wanted only for a record stored
        // without one.
        std::optional<SegmentReadGuard> g;
        auto h = stored_header(*ix, id, g);
        if (!h) {
          failed = std::unexpected(std::move(h).error());
          return;
        }
        if (!*h) return;
        auto vector = decode_vector_bytes(g->file().mmap_bytes(), **h);
        if (!vector) return;
        if ((((*h)->flags >> 10) & 0xF) == 0 && (*h)->vector_len == 0) {
          auto sv = ix->stored_vector(id);
          vector = sv && is_quantized(*sv) ? std::move(*sv) : VectorRepresentations::none();
        }
        const DiskNodeHeader header = **h;
        g.reset();  // the vector is a copy: the callee decodes outside the segment's lock
        stored(id, header, payload, *vector);
      });
  if (!visited) return visited;
  return failed;
}

namespace {
// The full vector of a header read at the id's offset; none when it has none.
std::span<const float> full_floats_at_header(const File& f, const DiskNodeHeader& h) {
  const std::uint32_t kind = (h.flags >> 10) & 0xF;
  const std::uint64_t n = h.vector_len;
  if ((kind != 0 && kind != 1) || n == 0) return {};
  std::span<const std::uint8_t> map = f.mmap_bytes();
  if (!in_range(h.data_offset, n * 4, map.size())) return {};
  // read_node_header checks that the data offset is a multiple of 4.
  return {reinterpret_cast<const float*>(map.data() + h.data_offset), n};
}
}  // namespace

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
  // One at a time, following a record that moved.
  auto one = [&](NodeId id) -> Status {
    std::optional<SegmentReadGuard> g;
    auto h = ZR_TRY(stored_header(*ix, id, g));
    if (!h) return {};
    std::span<const float> v = full_floats_at_header(g->file(), *h);
    if (!v.empty()) fn(id, v);
    return {};
  };
  // Ids go in groups under one hold of their segment's lock (taken once a group rather than
  // once an id). Each record, header and vector together, is fetched a few records ahead of its
  // use, so that its misses overlap those of the records before it instead of each waiting in
  // turn. Known places are taken as given (each record is still checked there).
  constexpr std::size_t kGroup = 256;
  constexpr std::size_t kLookup = 32;  // ids per index look-up
  constexpr std::size_t kAhead = 8;
  std::array<std::optional<std::uint64_t>, kLookup> found;
  std::array<std::uint64_t, kGroup> offsets{};
  std::array<bool, kGroup> held{};
  // Bytes a record spans, learnt from the last one read (the vectors of a store mostly share a
  // length): a guess only decides how much is fetched ahead.
  std::uint64_t record_bytes = 64;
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
      std::span<const std::uint8_t> map = f.mmap_bytes();
      auto fetch = [&](std::size_t i) {
        if (!held[i]) return;
        const std::uint64_t o = index::store_record_of(offsets[i]);
        if (o >= map.size()) return;
        const std::uint64_t end = std::min<std::uint64_t>(map.size(), o + record_bytes);
        for (std::uint64_t b = o & ~std::uint64_t{63}; b < end; b += 64) {
          __builtin_prefetch(map.data() + b);
        }
      };
      for (std::size_t i = 0; i < std::min(kAhead, n); ++i) fetch(i);
      for (; done < n; ++done) {
        if (done + kAhead < n) fetch(done + kAhead);
        if (!held[done]) {
          if (look_up_unplaced) break;
          continue;
        }
        const std::uint64_t o = index::store_record_of(offsets[done]);
        const std::optional<DiskNodeHeader> h = f.read_node_header(o);
        // A record that moved is followed one at a time, outside this hold.
        if (!h || h->deleted() || h->id != ids[at + done]) break;
        std::span<const float> v = full_floats_at_header(f, *h);
        if (!v.empty()) {
          if (h->data_offset >= o) {
            record_bytes = std::min<std::uint64_t>(h->data_offset - o + v.size_bytes(), 8192);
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
  std::vector<UnifiedNode> page;
  for (auto& [k, v] : pairs) {
    if (page.size() >= limit) break;
    auto id = node_id_from_key(k);
    if (!id) continue;
    if (!cursor.empty() && *id <= after) continue;
    auto meta = deserialize_node_payload(v);
    if (!meta) continue;
    std::optional<SegmentReadGuard> g;
    auto h = ZR_TRY(stored_header(*ix, *id, g));
    if (!h) continue;
    auto vector = decode_vector_bytes(g->file().mmap_bytes(), *h, with_vectors);
    if (!vector) continue;
    page.push_back(assemble_node(*id, *h, std::move(*vector), std::move(*meta)));
  }
  std::string next;
  if (limit != 0 && page.size() == limit) next = node_id_to_string(page.back().id);
  return std::pair{std::move(page), std::move(next)};
}

}  // namespace zuruver::storage
