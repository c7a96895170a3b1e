#include "memory/derived_index.h"

#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "core/codec.h"
#include "memory/index_state.h"
#include "memory/internal/helpers.h"
#include "memory/namespace_counts.h"
#include "memory/text_index.h"
#include "storage/parallel.h"

namespace zuruver::memory {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(i64 z, i64& y, unsigned& m, unsigned& d) {
  z += 719468;
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const u64 doe = static_cast<u64>(z - era * 146097);
  const u64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<i64>(yoe) + era * 400;
  const u64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const u64 mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

// RFC 3339 with exactly six fractional digits (truncated) and Z: values are held in UTC.
std::string datetime_index_text(const DateTime& dt) {
  i64 secs = dt.unix_seconds();
  i64 days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  i64 sod = secs - days * 86400;
  i64 y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string year = (y >= 0 && y <= 9999)
                         ? fmt::format("{:04}", y)
                         : fmt::format("{}{:04}", y < 0 ? "-" : "+", y < 0 ? -y : y);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, m, d, sod / 3600,
                     (sod / 60) % 60, sod % 60, dt.subsec_nanos() / 1000);
}

// Distinct payload-index keys of a record's derived operations: those after the
// namespace-index entry.
u64 distinct_payload_keys(const std::vector<BackendWriteOp>& ops) {
  if (ops.size() <= 2) return ops.size() <= 1 ? 0 : 1;
  std::set<std::string_view> keys;
  for (std::size_t i = 1; i < ops.size(); ++i) keys.insert(ops[i].key);
  return keys.size();
}

struct TermHash {
  std::size_t operator()(const std::pair<std::string, std::string>& t) const {
    return std::hash<std::string>{}(t.first) * 31 + std::hash<std::string>{}(t.second);
  }
};

struct NamespaceDelta {
  i64 doc_count = 0;
  i64 total_doc_len = 0;
};

// Partition, then key bytes. The backend applies a batch in this order (and merges batches that
// come in a few such runs instead of sorting them): entries are put in it while they are worked
// out, beside other batches' writing. Within a batch a key's operations keep their list order
// (stable sorts and merges), so the last one still decides.
bool op_before(const BackendWriteOp& a, const BackendWriteOp& b) {
  if (a.partition != b.partition) return a.partition < b.partition;
  return a.key < b.key;
}

// Moves sorted runs of operations into one sorted list; on equal keys the earlier run's
// operations come first. The runs are merged as pointers, pairwise, and each operation moved
// once.
std::vector<BackendWriteOp> merge_op_runs(std::vector<std::vector<BackendWriteOp>>& runs) {
  std::vector<BackendWriteOp*> order;
  std::vector<std::size_t> bounds{0};
  for (auto& run : runs) {
    for (auto& op : run) order.push_back(&op);
    bounds.push_back(order.size());
  }
  std::vector<BackendWriteOp*> other(order.size());
  auto before = [](const BackendWriteOp* a, const BackendWriteOp* b) { return op_before(*a, *b); };
  const std::size_t pieces = runs.size();
  for (std::size_t width = 1; width < pieces; width *= 2) {
    for (std::size_t lo_piece = 0; lo_piece < pieces; lo_piece += 2 * width) {
      const std::size_t lo = bounds[lo_piece];
      const std::size_t mid = bounds[std::min(pieces, lo_piece + width)];
      const std::size_t hi = bounds[std::min(pieces, lo_piece + 2 * width)];
      std::merge(order.begin() + lo, order.begin() + mid, order.begin() + mid, order.begin() + hi,
                 other.begin() + lo, before);
    }
    order.swap(other);
  }
  std::vector<BackendWriteOp> out;
  out.reserve(order.size());
  for (BackendWriteOp* op : order) out.push_back(std::move(*op));
  return out;
}

}  // namespace

Bytes node_id_le_bytes(NodeId id) {
  Bytes out(16, '\0');
  for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(static_cast<u8>(id >> (8 * i)));
  return out;
}

Bytes namespace_index_key(std::string_view ns, std::string_view key) {
  Bytes k;
  k.reserve(ns.size() + key.size() + 1);
  k.append(ns);
  k.push_back('\0');
  k.append(key);
  return k;
}

std::vector<Value> to_index_values(const Value& v) {
  std::vector<Value> out;
  if (const auto* l = v.as_list_string()) {
    for (const auto& s : *l) out.push_back(Value::make_string(s));
  } else if (const auto* l = v.as_list_int()) {
    for (i64 x : *l) out.push_back(Value::make_int(x));
  } else if (const auto* l = v.as_list_float()) {
    for (double x : *l) out.push_back(Value::make_float(x));
  } else if (const auto* l = v.as_list_bool()) {
    for (bool x : *l) out.push_back(Value::make_bool(x));
  } else if (const auto* l = v.as_list_datetime()) {
    for (const auto& x : *l) out.push_back(Value::make_datetime(x));
  } else {
    out.push_back(v);
  }
  return out;
}

Result<std::string> payload_index_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::String:
      return "s:" + *v.as_string();
    case ValueKind::Int:
      return "i:" + std::to_string(*v.as_int());
    case ValueKind::Float:
      return fmt::format("f:{:016x}", std::bit_cast<u64>(*v.as_float()));
    case ValueKind::Bool:
      return std::string(*v.as_bool() ? "b:1" : "b:0");
    case ValueKind::DateTime:
      return "d:" + datetime_index_text(*v.as_datetime());
    case ValueKind::Null:
      return std::string("n:");
    default:
      return std::unexpected(
          Error::validation("value", "Cannot encode list value as scalar index key"));
  }
}

Result<Bytes> payload_index_prefix(std::string_view ns, std::string_view field,
                                   const Value& value) {
  std::string text = ZR_TRY(payload_index_text(value));
  Bytes k;
  k.reserve(ns.size() + field.size() + text.size() + 3);
  k.append(ns);
  k.push_back('\0');
  k.append(field);
  k.push_back('\0');
  k.append(text);
  k.push_back('\0');
  return k;
}

std::vector<BackendWriteOp> derived_put_ops(const MemoryRecord& r) {
  std::vector<BackendWriteOp> ops;
  Bytes id = node_id_le_bytes(r.node_id);
  ops.push_back(
      BackendWriteOp::put(BackendPartition::NamespaceIndex, namespace_index_key(r.ns, r.key), id));
  for (const auto& [name, value] : r.metadata) {
    for (const Value& scalar : to_index_values(value)) {
      auto prefix = payload_index_prefix(r.ns, name, scalar);
      if (!prefix) continue;  // never a list here
      ops.push_back(BackendWriteOp::put(BackendPartition::PayloadIndex, *prefix + r.key, id));
    }
  }
  return ops;
}

std::vector<BackendWriteOp> derived_delete_ops(const MemoryRecord& r) {
  std::vector<BackendWriteOp> ops = derived_put_ops(r);
  for (auto& op : ops) {
    op.kind = BackendWriteOp::Kind::Delete;
    op.value.clear();
  }
  return ops;
}

Bytes sparse_posting_key(std::string_view ns, u32 dimension, std::string_view key) {
  Bytes k("v1", 2);
  k.push_back('\0');
  k.append(ns);
  k.push_back('\0');
  for (int i = 0; i < 4; ++i) k.push_back(static_cast<char>((dimension >> (8 * i)) & 0xFF));
  k.push_back('\0');
  k.append(key);
  return k;
}

Bytes sparse_posting_value(NodeId id, float weight) {
  Bytes out;
  Encoder enc(out);
  enc.put_u128(id);
  enc.put_f32(weight);
  return out;
}

std::vector<BackendWriteOp> sparse_put_ops(const MemoryRecord& r) {
  std::vector<BackendWriteOp> ops;
  if (!r.sparse_vector) return ops;
  for (const auto& [dim, weight] : *r.sparse_vector) {
    ops.push_back(BackendWriteOp::put(BackendPartition::SparseIndex,
                                      sparse_posting_key(r.ns, dim, r.key),
                                      sparse_posting_value(r.node_id, weight)));
  }
  return ops;
}

Status replace_derived_indexes(IndexStore& store, const MemoryRecord* old_rec,
                               const MemoryRecord* new_rec) {
  if (old_rec == nullptr && new_rec == nullptr) return {};
  const RecordReplacement one{old_rec, new_rec};
  return replace_derived_indexes_many(store, {&one, 1});
}

Status replace_derived_indexes_many(IndexStore& store, std::span<const RecordReplacement> changes,
                                    std::vector<BackendWriteOp> also) {
  // The records' operations and statistics deltas are worked out side by side, a block of
  // records per task, and joined in record order: the batch holds exactly what one record
  // after another would have added, sorted for the backend. The per-record counts the state records need (distinct
  // tokens, distinct payload keys) are taken there too, so nothing is tokenised twice.
  struct Block {
    std::vector<BackendWriteOp> ops;
    std::unordered_map<std::pair<std::string, std::string>, i64, TermHash>
        term_deltas;
    std::map<std::string, NamespaceDelta> ns_deltas;
    i64 record_delta = 0;
    u64 postings_written = 0;
    bool any = false;

    // Adds `b`'s statistics after this block's records (the operations are merged apart).
    void join(Block&& b) {
      any = any || b.any;
      // Terms new to this block move over whole; what stays behind is already here.
      term_deltas.merge(b.term_deltas);
      for (const auto& [term, delta] : b.term_deltas) term_deltas[term] += delta;
      for (const auto& [ns, d] : b.ns_deltas) {
        auto& nd = ns_deltas[ns];
        nd.doc_count += d.doc_count;
        nd.total_doc_len += d.total_doc_len;
      }
      record_delta += b.record_delta;
      postings_written += b.postings_written;
    }
  };
  // Per change: distinct tokens and distinct payload-index keys of (old record, new record).
  std::vector<std::pair<u64, u64>> distinct_terms(changes.size());
  std::vector<std::pair<u64, u64>> payload_keys(changes.size());
  auto fill = [&](Block& b, std::size_t i) {
    const auto& [old_rec, new_rec] = changes[i];
    if (old_rec == nullptr && new_rec == nullptr) return;
    b.any = true;
    auto append = [&b](std::vector<BackendWriteOp>&& more) {
      for (auto& op : more) b.ops.push_back(std::move(op));
    };
    if (old_rec) {
      auto dels = derived_delete_ops(*old_rec);
      payload_keys[i].first = distinct_payload_keys(dels);
      append(std::move(dels));
    }
    if (new_rec) {
      auto puts = derived_put_ops(*new_rec);
      payload_keys[i].second = distinct_payload_keys(puts);
      append(std::move(puts));
    }
    if (old_rec) {
      TextRecordTerms terms = record_terms(old_rec->payload);
      distinct_terms[i].first = terms.term_frequencies.size();
      append(posting_delete_ops(old_rec->ns, old_rec->key, old_rec->payload));
      b.ops.push_back(BackendWriteOp::del(BackendPartition::TextIndex,
                                          doc_stats_key(old_rec->ns, old_rec->key)));
      for (const auto& [token, tf] : terms.term_frequencies)
        b.term_deltas[{old_rec->ns, token}] -= 1;
      auto& nd = b.ns_deltas[old_rec->ns];
      nd.doc_count -= 1;
      nd.total_doc_len -= terms.doc_len;
      b.record_delta -= 1;
    }
    if (new_rec) {
      TextRecordTerms terms = record_terms(new_rec->payload);
      distinct_terms[i].second = terms.term_frequencies.size();
      auto puts = posting_ops_from_terms(new_rec->ns, new_rec->key, terms, new_rec->node_id);
      b.postings_written += puts.size();
      append(std::move(puts));
      b.ops.push_back(BackendWriteOp::put(BackendPartition::TextIndex,
                                          doc_stats_key(new_rec->ns, new_rec->key),
                                          doc_stats_value(new_rec->ns, new_rec->key, new_rec->node_id,
                                                          terms.doc_len)));
      for (const auto& [token, tf] : terms.term_frequencies)
        b.term_deltas[{new_rec->ns, token}] += 1;
      auto& nd = b.ns_deltas[new_rec->ns];
      nd.doc_count += 1;
      nd.total_doc_len += terms.doc_len;
      b.record_delta += 1;
    }
    if (old_rec && old_rec->sparse_vector) {
      for (const auto& [dim, weight] : *old_rec->sparse_vector) {
        b.ops.push_back(BackendWriteOp::del(
            BackendPartition::SparseIndex, sparse_posting_key(old_rec->ns, dim, old_rec->key)));
      }
    }
    if (new_rec) {
      for (auto& op : sparse_put_ops(*new_rec)) b.ops.push_back(std::move(op));
    }
  };
  constexpr std::size_t kPerBlock = 64;
  std::vector<Block> blocks((changes.size() + kPerBlock - 1) / kPerBlock);
  auto fill_block = [&](std::size_t k) {
    const std::size_t end = std::min(changes.size(), (k + 1) * kPerBlock);
    Block& b = blocks[k];
    for (std::size_t i = k * kPerBlock; i < end; ++i) fill(b, i);
    // Sorted as pointers, then each operation (two strings) moved once into its place.
    std::vector<BackendWriteOp*> order;
    order.reserve(b.ops.size());
    for (auto& op : b.ops) order.push_back(&op);
    auto before = [](const BackendWriteOp* x, const BackendWriteOp* y) { return op_before(*x, *y); };
    std::stable_sort(order.begin(), order.end(), before);
    std::vector<BackendWriteOp> sorted;
    sorted.reserve(order.size());
    for (BackendWriteOp* op : order) sorted.push_back(std::move(*op));
    b.ops = std::move(sorted);
  };
  if (blocks.size() > 1) {
    storage::parallel_for_index(blocks.size(), fill_block);
  } else if (!blocks.empty()) {
    fill_block(0);
  }

  Block all;
  std::vector<std::vector<BackendWriteOp>> op_runs;
  op_runs.reserve(blocks.size());
  for (Block& b : blocks) {
    op_runs.push_back(std::move(b.ops));
    all.join(std::move(b));
  }
  blocks.clear();
  // The records' entries in the backend's order (a key in two blocks keeps its record order),
  // then the moved terms in the order of their statistics keys.
  std::vector<BackendWriteOp> batch = merge_op_runs(op_runs);
  op_runs.clear();
  const auto& term_deltas = all.term_deltas;
  const auto& ns_deltas = all.ns_deltas;
  const i64 record_delta = all.record_delta;
  const u64 postings_written = all.postings_written;
  std::vector<const std::pair<const std::pair<std::string, std::string>, i64>*> moved;
  moved.reserve(term_deltas.size());
  for (const auto& entry : term_deltas) {
    if (entry.second != 0) moved.push_back(&entry);
  }
  std::sort(moved.begin(), moved.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  // The entries and deltas above come from the records alone: a batch works them out beside
  // another one's writing. Statistics are read before the batch and the state records rewritten
  // after it; a second replacement in between would lose an update.
  std::lock_guard lock(store.replacement_mutex());
  i64 term_entry_delta = 0;
  i64 ns_entry_delta = 0;
  if (!all.any) return also.empty() ? Status{} : store.write_backend_batch(std::move(also));

  // The statistics operations, kept apart for the cache refresh after the batch is handed over;
  // the terms' new counts are kept beside them (0: gone), so the refresh needs no key parsing.
  std::vector<BackendWriteOp> stats_ops;
  std::vector<TextStatsCache::TermRefresh> term_after;
  stats_ops.reserve(term_deltas.size() + ns_deltas.size());
  term_after.reserve(term_deltas.size());
  // The moved terms' stored counts are looked up side by side (a chunk of a load moves
  // thousands), then applied in order; the first failure in that order is the one returned.
  std::vector<Result<std::optional<TextTermStats>>> loaded(moved.size());
  constexpr std::size_t kTermsPerTask = 256;
  auto load_terms = [&](std::size_t k) {
    const std::size_t end = std::min(moved.size(), (k + 1) * kTermsPerTask);
    for (std::size_t i = k * kTermsPerTask; i < end; ++i) {
      loaded[i] = load_text_term_stats(store, moved[i]->first.first, moved[i]->first.second);
    }
  };
  const std::size_t term_tasks = (moved.size() + kTermsPerTask - 1) / kTermsPerTask;
  if (term_tasks > 1) {
    storage::parallel_for_index(term_tasks, load_terms);
  } else if (term_tasks == 1) {
    load_terms(0);
  }
  for (std::size_t i = 0; i < moved.size(); ++i) {
    const auto& [term, delta] = *moved[i];
    auto current = ZR_TRY(std::move(loaded[i]));
    u64 cur = current ? current->df : 0;
    u64 next = ZR_TRY(checked_stats_value(static_cast<i128>(cur) + delta, "df"));
    Bytes key = term_stats_key(term.first, term.second);
    if (next == 0) {
      stats_ops.push_back(BackendWriteOp::del(BackendPartition::TextIndex, std::move(key)));
      if (cur != 0) term_entry_delta -= 1;
    } else {
      stats_ops.push_back(
          BackendWriteOp::put(BackendPartition::TextIndex, std::move(key), term_stats_value(next)));
      if (cur == 0) term_entry_delta += 1;
    }
    term_after.push_back({&term, next});
  }
  const std::size_t term_ops = stats_ops.size();
  for (const auto& [ns, delta] : ns_deltas) {
    if (delta.doc_count == 0 && delta.total_doc_len == 0) continue;
    auto current = ZR_TRY(load_text_namespace_stats(store, ns));
    TextNamespaceStats cur = current.value_or(TextNamespaceStats{});
    u64 docs = ZR_TRY(
        checked_stats_value(static_cast<i128>(cur.doc_count) + delta.doc_count, "doc_count"));
    u64 total = ZR_TRY(checked_stats_value(
        static_cast<i128>(cur.total_doc_len) + delta.total_doc_len, "total_doc_len"));
    Bytes key = namespace_stats_key(ns);
    if (docs == 0) {
      stats_ops.push_back(BackendWriteOp::del(BackendPartition::TextIndex, std::move(key)));
      if (cur.doc_count != 0) ns_entry_delta -= 1;
    } else {
      stats_ops.push_back(BackendWriteOp::put(BackendPartition::TextIndex, std::move(key),
                                              namespace_stats_value(docs, total)));
      if (cur.doc_count == 0) ns_entry_delta += 1;
    }
  }
  // The namespace counts move with the namespace-index entries they count.
  std::vector<BackendWriteOp> count_ops = ZR_TRY(namespace_count_ops(store, changes));
  // After the entries: the term statistics (already in key order), then the rest sorted. The
  // backend merges these few runs instead of sorting the batch.
  batch.reserve(batch.size() + stats_ops.size() + also.size() + count_ops.size() + 3);
  // The term operations move; the namespace ones are read again for the cache refresh.
  batch.insert(batch.end(), std::make_move_iterator(stats_ops.begin()),
               std::make_move_iterator(stats_ops.begin() + term_ops));
  const std::size_t rest = batch.size();
  for (auto& op : count_ops) batch.push_back(std::move(op));
  for (auto& op : also) batch.push_back(std::move(op));
  batch.insert(batch.end(), stats_ops.begin() + term_ops, stats_ops.end());
  // The state records go in the same batch as the entries they count: a crash keeps both or
  // neither.
  auto derived = ZR_TRY(load_derived_index_state(store));
  if (derived && derived->version == 1) {
    DerivedIndexState s = *derived;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const auto& [old_rec, new_rec] = changes[i];
      const auto [old_keys, new_keys] = payload_keys[i];
      if (new_rec && !old_rec) {
        s.record_count = sat_add(s.record_count, 1);
        s.namespace_entries = sat_add(s.namespace_entries, 1);
        s.payload_entries = sat_add(s.payload_entries, new_keys);
      } else if (old_rec && !new_rec) {
        s.record_count = sat_sub(s.record_count, 1);
        s.namespace_entries = sat_sub(s.namespace_entries, 1);
        s.payload_entries = sat_sub(s.payload_entries, old_keys);
      } else if (old_rec && new_rec) {
        s.payload_entries = sat_add(sat_sub(s.payload_entries, old_keys), new_keys);
      }
    }
    batch.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata,
                                        Bytes(kDerivedIndexStateKey),
                                        encode_derived_index_state(s)));
  }
  if (auto op = ZR_TRY(text_index_state_op_after_replacements(
          store, changes, record_delta, term_entry_delta, ns_entry_delta, distinct_terms))) {
    batch.push_back(std::move(*op));
  }
  if (auto op = ZR_TRY(sparse_index_state_op_after_replacements(store, changes))) {
    batch.push_back(std::move(*op));
  }
  std::stable_sort(batch.begin() + rest, batch.end(), op_before);
  ZR_TRY(store.write_backend_batch(std::move(batch)));

  TextStatsCache& cache = store.text_stats_cache();
  cache.refresh_terms(term_after);
  for (std::size_t i = term_ops; i < stats_ops.size(); ++i) {
    const BackendWriteOp& op = stats_ops[i];
    auto parsed = parse_namespace_stats_key(op.key);
    if (!parsed) continue;
    if (op.kind != BackendWriteOp::Kind::Put) {
      cache.erase_namespace(*parsed);
    } else if (auto stats = decode_namespace_stats(op.value)) {
      cache.refresh_namespace(std::move(*parsed), *stats);
    }
  }

  if (postings_written != 0) metrics::core::TEXT_POSTINGS_WRITTEN_TOTAL.add(postings_written);
  return {};
}

}  // namespace zuruver::memory
