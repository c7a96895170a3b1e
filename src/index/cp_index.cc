// The index object: construction, node records and accessors; the graph work lives in
// cp_search.cc (search), cp_insert.cc (insertion and link choice) and cp_repair.cc (removal).
#include "index/cp_index.h"

#include "index/internal/cp_impl.h"

namespace zuruver::index {

// ---- small shared pieces ------------------------------------------------------------------

std::optional<IndexType> parse_index_type(std::string_view text) {
  // Matching is exact and lower case, so the capitalised names from index_type_name() do not parse
  // back; other text gives none, not a default type.
  if (text == "hnsw") return IndexType::Hnsw;
  if (text == "ivf") return IndexType::Ivf;
  if (text == "flat") return IndexType::Flat;
  if (text == "scann") return IndexType::Scann;
  return std::nullopt;
}

std::string_view index_type_name(IndexType t) {
  switch (t) {
    case IndexType::Hnsw:
      return "Hnsw";
    case IndexType::Ivf:
      return "Ivf";
    case IndexType::Flat:
      return "Flat";
    case IndexType::DiskAnn:
      return "DiskAnn";
    // Values above 4 count as the quantized route too, so whatever has no case of its own is
    // reported as Scann.
    default:
      return "Scann";
  }
}

namespace {

thread_local SearchCtx tl_ctx;

}  // namespace

// Constant initialisation lets other files touch these counters without a first-use check on each
// access. They add up over the thread's life, so a benchmark compares two readings.
thread_local constinit CPIndex::SearchWork tl_work;

// The first lease on a thread borrows the thread's own context; a lease taken while that one is
// out finds it busy and gets a heap context, so nested work cannot overwrite the outer state. The
// destructor deletes the heap one and only clears the mark on the borrowed one, which keeps its
// buffers for the next lease.
CtxLease::CtxLease() {
  if (!tl_ctx.busy) {
    ctx_ = &tl_ctx;
  } else {
    ctx_ = new SearchCtx();
    owned_ = true;
  }
  ctx_->busy = true;
}

CtxLease::~CtxLease() {
  if (owned_) {
    delete ctx_;
  } else {
    ctx_->busy = false;
  }
}

// ---- construction -------------------------------------------------------------------------

CPIndex::CPIndex(HnswConfig config, IndexBackend backend)
    : config_(config),
      backend_(std::move(backend)),
      flat_threshold_(config.flat_threshold ? *config.flat_threshold : ~std::uint64_t{0}),
      ef_search_(config.ef_search),
      level_rng_(build_seed()) {
  // Lists at their width are pruned before a new member is stored (connect_slots), so the
  // inline room is the width itself.
  auto hint = [](std::uint64_t cap) {
    // The clamp comes before the narrowing, so a configured width past 32 bits ends at kMaxLen
    // instead of wrapping to a small number.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, ListBlock::kMaxLen));
  };
  nbr_.set_capacity_hint(hint(config_.m_max0), hint(config_.m));
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs their full definitions.
CPIndex::~CPIndex() = default;

namespace {
// Below this many in-place vectors the store is small enough to stay mapped; see
// traversal_codes_min().
constexpr std::uint64_t kTraversalCodesMin = 500'000;

// The environment is read once, on first use; later changes to the variable have no effect, while
// set_traversal_codes_min() still does.
std::atomic<std::uint64_t>& codes_min() {
  static std::atomic<std::uint64_t> n = [] {
    const char* env = std::getenv("ZURUVER_TRAVERSAL_CODES_MIN");
    if (env && *env) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(env, &end, 10);
      // The whole text must be a number: "200000" is taken, "200k" stops at the k and falls back
      // to the built-in minimum.
      if (end && *end == '\0') return static_cast<std::uint64_t>(v);
    }
    return kTraversalCodesMin;
  }();
  return n;
}
}  // namespace

std::uint64_t CPIndex::traversal_codes_min() { return codes_min().load(std::memory_order_relaxed); }
void CPIndex::set_traversal_codes_min(std::uint64_t n) {
  codes_min().store(n, std::memory_order_relaxed);
}
std::uint64_t CPIndex::traversal_code_bytes() const { return codes_ ? codes_->memory_bytes() : 0; }

std::unique_ptr<CPIndex> CPIndex::init(HnswConfig config, IndexBackend backend) {
  return std::make_unique<CPIndex>(config, std::move(backend));
}

// ---- accessors ----------------------------------------------------------------------------

void CPIndex::publish_node(std::uint32_t s, const NewNode& n) {
  // The old record is retired, not freed on the spot, because searches take no lock and may still
  // be reading it. The count grows only when the slot held no live node, so publishing an update
  // leaves it unchanged.
  SlotSpace::Replaced old = nbr_.space().publish(s, n.rec, n.storage_offset, n.all_word);
  nbr_.space().retire(old.rec);
  if (!old.live) node_count_.fetch_add(1, std::memory_order_acq_rel);
}

// Places a Full vector in the slot first, since whether the slot took it decides the form: folded
// into the slot, a record sharing the placed floats, or a record without shared floats.
CPIndex::NewNode CPIndex::new_record(std::uint32_t s, NodeId id,
                                     std::span<const std::uint64_t> bits,
                                     VectorRepresentations vector, std::uint64_t storage_offset,
                                     std::uint32_t own_layers, std::uint32_t flags) {
  const float* shared = nullptr;
  std::size_t dim = 0;
  if (vec::kind(vector) == VecKind::Full) {
    if (auto v = vec::f32_view(vector)) {
      shared = nbr_.space().place_vector(s, *v, config_.distance_metric);
      dim = v->size();
    }
  }
  NewNode n{nullptr, storage_offset, own_layers, {}, false};
  // The common form lives in the slot alone.
  const bool all_word = bits.size() == 1 && bits[0] == ~std::uint64_t{0};
  // A folded node hands publish_node() no record, only its offset and all_word, so anything else
  // that differs from the slot's own state would be lost. Words {~0} fold with all_word set, empty
  // words fold with it clear, and a word such as 5, a nonzero flag or another layer count needs a
  // record.
  if (shared && (bits.empty() || all_word) && flags == 0 &&
      own_layers == nbr_.space().layer_count(s)) {
    // The span must point at the placed floats, because `vector` dies when this call returns.
    n.floats = {shared, dim};
    n.all_word = all_word;
    return n;
  }
  n.rec = NodeRecord::create(nbr_.space().arena(), id, bits, std::move(vector), storage_offset,
                             config_.distance_metric, own_layers, shared);
  n.rec->flags = flags;
  n.floats = n.rec->floats();
  return n;
}

CPIndex::NewNode CPIndex::external_record(std::uint32_t s, NodeId id,
                                          std::span<const std::uint64_t> bits,
                                          std::span<const float> f, std::uint64_t storage_offset,
                                          std::uint32_t own_layers,
                                          const std::pair<float, float>* norms) {
  const float* shared = nbr_.space().place_external(s, f, config_.distance_metric, norms);
  const bool all_word = bits.size() == 1 && bits[0] == ~std::uint64_t{0};
  if (shared && (bits.empty() || all_word) && own_layers == nbr_.space().layer_count(s)) {
    NewNode n{nullptr, storage_offset, own_layers, {shared, f.size()}, all_word};
    return n;
  }
  // A rare form keeps a record; it shares the placed floats, or copies them when the slot
  // could not take them (another length than the common one).
  VectorRepresentations v = vec::make_full(std::vector<float>(f.begin(), f.end()));
  // new_record() offers the copied floats to the slot in the ordinary way, and builds a record if
  // they cannot fold there either.
  if (!shared) return new_record(s, id, bits, std::move(v), storage_offset, own_layers);
  NewNode n{nullptr, storage_offset, own_layers, {}, false};
  n.rec = NodeRecord::create(nbr_.space().arena(), id, bits, std::move(v), storage_offset,
                             config_.distance_metric, own_layers, shared);
  n.floats = n.rec->floats();
  return n;
}

// Takes no slot and claims zero own layers, so own_list() returns nothing for such a node at any
// layer.
CPIndex::NewNode CPIndex::record_node(NodeId id, std::span<const std::uint64_t> bits,
                                      VectorRepresentations vector, std::uint64_t storage_offset) {
  NewNode n{nullptr, storage_offset, 0, {}, false};
  n.rec = NodeRecord::create(nbr_.space().arena(), id, bits, std::move(vector), storage_offset,
                             config_.distance_metric, 0);
  n.floats = n.rec->floats();
  return n;
}

void CPIndex::set_entry_slot(std::uint32_t s) {
  // A slot whose id reads as the reserved value names no node, so it is stored as no entry.
  if (s != kNoSlot && nbr_.space().id_of(s) == kNoEntryPoint) s = kNoSlot;
  entry_slot_.store(s, std::memory_order_release);
}

std::optional<NodeId> CPIndex::entry_point() const {
  // Loaded once, so the check and the id lookup use the same slot even if a writer moves the entry
  // in between. The acquire pairs with the release in set_entry_slot().
  std::uint32_t s = entry_slot_.load(std::memory_order_acquire);
  if (s == kNoSlot) return std::nullopt;
  return nbr_.space().id_of(s);
}

void CPIndex::set_entry_point(NodeId id) {
  // Declared first and so destroyed last: the new stamp appears after the heirs are handled and
  // the lock is released.
  const ChangeMark changed{*this};
  // Clearing the entry leaves entry_heirs_ alone; they keep waiting for the next real entry.
  if (id == kNoEntryPoint) {
    entry_slot_.store(kNoSlot, std::memory_order_release);
    return;
  }
  set_entry_slot(nbr_.space().get_or_create(id));
  // The nodes the removed entry held and nothing else could take hang from the new one.
  std::lock_guard g(entry_mu_);
  // Read again under the lock, since set_entry_slot() may have stored kNoSlot or another writer
  // may have raised the entry meanwhile. Heirs that found an anchor in the meantime are skipped.
  const std::uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  for (std::uint32_t u : entry_heirs_)
    if (nbr_.space().cold(u).anchor.load(std::memory_order_relaxed) == kNoSlot)
      (void)hold_at_entry(u, ep);
  entry_heirs_.clear();
}

namespace {
// An id can have a slot with no node in it, so callers test the returned reference; `slot` is
// written whenever the slot exists, even if the reference is empty.
NodeRef record_of(const HnswNeighborIndex& nbr, NodeId id, std::uint32_t* slot = nullptr) {
  auto s = nbr.space().find(id);
  if (!s) return {};
  if (slot) *slot = *s;
  return nbr.space().node(*s);
}

std::vector<NodeId> own_list(const SlotSpace& sp, std::uint32_t s, const NodeRef& r,
                             std::uint64_t layer) {
  std::vector<NodeId> out;
  // The bound comes from the node, not the slot, so lists beyond the node's own layers are not
  // reported.
  if (layer >= r.own_layers()) return out;
  ListBlock* b = sp.list(s, layer);
  if (!b) return out;
  std::vector<std::uint32_t> tmp;
  // read() returns how many leading entries of tmp are the node's own; the loop stops there.
  std::uint32_t own = b->read(tmp);
  for (std::uint32_t i = 0; i < own; ++i) out.push_back(sp.id_of(tmp[i]));
  return out;
}
}  // namespace

// The fields are copied one after another without a lock, so beside a writer the lists may be
// newer than the vector.
std::optional<HnswNode> CPIndex::node(NodeId id) const {
  std::uint32_t s = 0;
  NodeRef r = record_of(nbr_, id, &s);
  if (!r) return std::nullopt;
  HnswNode n;
  n.id = r->id();
  n.bitset = vec::make_bitset(std::vector<std::uint64_t>(r->bits, r->bits + r->nwords));
  n.storage_offset = r->storage_offset().load(std::memory_order_relaxed);
  n.vector = r->vector_copy();
  // A layer without a list still adds an empty one, which keeps neighbors[l] matching layer l.
  for (std::uint32_t l = 0; l < r->own_layers(); ++l)
    n.neighbors.push_back(own_list(nbr_.space(), s, r, l));
  n.inv_norm = r->inv_norm;
  n.norm_sq = r->norm_sq;
  n.flags = r->flags;
  return n;
}

bool CPIndex::contains_node(NodeId id) const { return static_cast<bool>(record_of(nbr_, id)); }

std::optional<std::uint64_t> CPIndex::storage_offset_of(NodeId id) const {
  NodeRef r = record_of(nbr_, id);
  if (!r) return std::nullopt;
  return r->storage_offset().load(std::memory_order_relaxed);
}

void CPIndex::storage_offsets_of(std::span<const NodeId> ids,
                                 std::span<std::optional<std::uint64_t>> out) const {
  const SlotSpace& sp = nbr_.space();
  std::vector<std::uint32_t> slots(ids.size());
  sp.find_many(ids, slots);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Cleared first, so a reused buffer keeps no earlier answer for an unknown id. `out` must be
    // at least as long as `ids`.
    out[i].reset();
    if (slots[i] == kNoSlot) continue;
    NodeRef r = sp.node(slots[i]);
    if (r) out[i] = r->storage_offset().load(std::memory_order_relaxed);
  }
}

bool CPIndex::set_storage_offset(NodeId id, std::uint64_t offset) {
  // A miss renews the stamp too, which at worst makes a current saved file look stale.
  const ChangeMark changed{*this};
  NodeRef r = record_of(nbr_, id);
  if (!r) return false;
  // The offset is overwritten in place, without publishing a new node; being atomic, it reads as
  // the old or the new value, never a mix.
  r->storage_offset().store(offset, std::memory_order_relaxed);
  return true;
}

std::optional<VectorRepresentations> CPIndex::stored_vector(NodeId id) const {
  NodeRef r = record_of(nbr_, id);
  if (!r) return std::nullopt;
  return r->vector_copy();
}

std::optional<std::pair<std::uint64_t, VectorRepresentations>> CPIndex::node_view(NodeId id) const {
  // One lookup serves both values; separate calls could straddle an update and pair the old offset
  // with the new vector.
  NodeRef r = record_of(nbr_, id);
  if (!r) return std::nullopt;
  return std::make_pair(r->storage_offset().load(std::memory_order_relaxed), r->vector_copy());
}

std::optional<bool> CPIndex::is_sq8_vector(NodeId id) const {
  NodeRef r = record_of(nbr_, id);
  if (!r) return std::nullopt;
  return r->kind == VecKind::Sq8;
}

std::vector<NodeId> CPIndex::all_node_ids() const {
  std::vector<NodeId> out;
  // The walk fixes its slot range at the start, so nodes given later slots meanwhile are missed.
  for_each_node([&](std::uint32_t, const NodeRef& r) { out.push_back(r.id()); });
  return out;
}

std::vector<NodeId> CPIndex::layer_neighbors(NodeId id, std::uint64_t layer) const {
  auto l = nbr_.list(id, layer);
  return l ? std::move(*l) : std::vector<NodeId>{};
}

std::vector<NodeId> CPIndex::inline_neighbors(NodeId id, std::uint64_t layer) const {
  std::uint32_t s = 0;
  NodeRef r = record_of(nbr_, id, &s);
  if (!r) return {};
  return own_list(nbr_.space(), s, r, layer);
}

std::vector<CPIndex::ScanEntry> CPIndex::scan_entries() const {
  std::vector<ScanEntry> out;
  for_each_node([&](std::uint32_t, const NodeRef& r) {
    out.push_back({r.id(), r.storage_offset().load(std::memory_order_relaxed), r.flags});
  });
  return out;
}

std::uint64_t CPIndex::node_layers(NodeId id) const { return nbr_.num_layers(id).value_or(0); }

std::optional<std::uint64_t> CPIndex::flat_threshold() const {
  std::uint64_t v = flat_threshold_.load(std::memory_order_relaxed);
  // All ones stands for no threshold, so setting that exact number also reads back as none.
  if (v == ~std::uint64_t{0}) return std::nullopt;
  return v;
}

void CPIndex::set_flat_threshold(std::optional<std::uint64_t> t) {
  const ChangeMark changed{*this};
  // Both copies must change together: flat_threshold() reads the atomic, config() hands out the
  // plain field.
  flat_threshold_.store(t ? *t : ~std::uint64_t{0}, std::memory_order_relaxed);
  config_.flat_threshold = t;
}

bool CPIndex::set_node_flags_for_test(NodeId id, std::uint32_t flags) {
  const ChangeMark changed{*this};
  std::uint32_t s = 0;
  NodeRef r = record_of(nbr_, id, &s);
  if (!r) return false;
  // The lock covers building as well as publishing, because new_record() places the vector in the
  // slot and compares its layer count. Flags of 8 force a record; flags of 0 let a common node
  // fold back into its slot.
  std::lock_guard g(nbr_.space().list_lock(s));
  publish_node(s, new_record(s, r->id(), r->bitset(), r->vector_copy(), r->storage_offset().load(),
                             r->own_layers(), flags));
  return true;
}

std::uint64_t CPIndex::random_level() const {
  thread_local ChaCha12 rng = ChaCha12::from_entropy();
  thread_local std::uint32_t draws = 0;
  // Each thread draws without a lock and reseeds on a count: the first seed serves 65,535 draws,
  // and draw 65,536 is the first from a fresh one.
  if (++draws >= (1u << 16)) {
    rng = ChaCha12::from_entropy();
    draws = 0;
  }
  return level_from_draw(rng.next_u64(), config_.ml);
}

std::vector<std::uint64_t> CPIndex::bulk_levels_seeded(std::uint64_t seed,
                                                       std::uint64_t count) const {
  // A local generator leaves the others untouched, so the same seed and ml give the same levels,
  // and a larger count only extends the sequence.
  ChaCha12 rng = ChaCha12::from_u64(seed);
  std::vector<std::uint64_t> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i)
    out.push_back(level_from_draw(rng.next_u64(), config_.ml));
  return out;
}

}  // namespace zuruver::index
