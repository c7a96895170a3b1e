// A search host over an in-memory backend for the search tests: records are written through
// the real derived-index replacement, nodes live in a map, vectors in a real in-memory index.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/index_port.h"
#include "memory/derived_index.h"
#include "memory/index_state.h"
#include "search/dense.h"
#include "search/fusion.h"
#include "search/host.h"
#include "storage/in_memory_backend.h"
#include "storage/shred.h"

namespace zuruver::search::testing {

class TestHost final : public SearchHost {
 public:
  explicit TestHost(index::HnswConfig config = {})
      : backend_(std::make_shared<storage::InMemoryBackend>()),
        store_(backend_),
        index_(index::port_impl::new_port(config, index::IndexBackend{})) {
    (void)memory::write_text_index_state(store_, memory::fresh_text_index_state(0, 0, 0, 0, 0));
  }

  // Writes the record (node, derived indexes, statistics, vector index); returns it as stored.
  MemoryRecord put(MemoryRecord r) {
    r.node_id = memory::memory_node_id(r.ns, r.key);
    if (r.valid_at_ms == 0) r.valid_at_ms = 1;
    auto [node, rec] = memory::memory_record_to_node_owned(std::move(r));
    std::optional<MemoryRecord> old;
    if (auto it = nodes_.find(rec.node_id); it != nodes_.end()) {
      old = memory::memory_record_from_node_inner(it->second, false);
    }
    auto st = memory::replace_derived_indexes(store_, old ? &*old : nullptr, &rec);
    if (!st) std::abort();
    for (const auto& [name, value] : node.fields) {
      for (const auto& k : value.to_cardinality_keys()) ++cardinality_[name][k];
    }
    if (rec.vector && !rec.vector->empty()) {
      index_->remove_node(rec.node_id);
      (void)index_->add_node(rec.node_id, FilterBitset::all_set(),
                             VectorRepresentations::full(*rec.vector), 0);
    }
    if (write_shredded_rows)
      (void)storage::ShreddedRowStore::put(rec.node_id, node.fields, *backend_);
    nodes_[rec.node_id] = std::move(node);
    return rec;
  }

  // Drops a node without touching the indexes (a posting left behind).
  void drop_node(NodeId id) { nodes_.erase(id); }
  // Deletes a record: its node and its derived entries.
  void remove(NodeId id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    auto old = memory::memory_record_from_node_inner(it->second, false);
    if (old && !memory::replace_derived_indexes(store_, &*old, nullptr)) std::abort();
    nodes_.erase(it);
  }
  std::vector<NodeId> node_ids() const {
    std::vector<NodeId> out;
    for (const auto& [id, node] : nodes_) out.push_back(id);
    return out;
  }

  memory::IndexStore& index_store() override { return store_; }
  Result<std::unique_ptr<storage::ScanIterator>> scan_prefix_iter(
      storage::BackendPartition p, std::string_view prefix) override {
    if (fail_scans) return std::unexpected(Error::backend("injected scan failure"));
    std::lock_guard lock(log_mu_);
    if (p == storage::BackendPartition::PayloadIndex) ++payload_scans;
    return backend_->scan_prefix_iter(p, prefix);
  }
  Result<std::vector<UnifiedNode>> get_many(const std::vector<NodeId>& ids) override {
    {
      std::lock_guard lock(log_mu_);
      ++get_many_calls;
      read_ids.insert(read_ids.end(), ids.begin(), ids.end());
    }
    std::vector<UnifiedNode> out;
    for (NodeId id : ids) {
      if (auto it = nodes_.find(id); it != nodes_.end()) out.push_back(it->second);
    }
    return out;
  }
  void record_co_access(const std::vector<NodeId>& ids) override {
    std::lock_guard lock(log_mu_);
    co_access.push_back(ids);
  }
  // The stored vectors, as a vector store holds them beside the records.
  Status for_each_full_vector(
      std::span<const NodeId> ids,
      const std::function<void(NodeId, std::span<const float>)>& fn) override {
    for (NodeId id : ids) {
      auto it = nodes_.find(id);
      if (it == nodes_.end()) continue;
      const auto* full = it->second.vector.get<VectorRepresentations::Full>();
      if (full != nullptr && !full->values.empty()) fn(id, full->values);
    }
    return {};
  }
  std::shared_ptr<const index::IndexPort> current_index() override { return index_; }
  const index::VectorStoreRef* vector_store() override { return nullptr; }
  std::optional<FieldCardinality> cardinality(const std::string& field,
                                              const std::string& key) override {
    if (auto it = cardinality_override.find(field); it != cardinality_override.end()) {
      return it->second;
    }
    auto it = cardinality_.find(field);
    if (it == cardinality_.end()) return std::nullopt;
    auto kt = it->second.find(key);
    return FieldCardinality{it->second.size(), kt == it->second.end() ? 0 : kt->second};
  }
  std::optional<float> confidence_threshold() override { return threshold; }

  storage::InMemoryBackend& backend() { return *backend_; }
  index::IndexPort& index() { return *index_; }

  bool fail_scans = false;
  bool write_shredded_rows = true;
  int get_many_calls = 0;
  std::vector<NodeId> read_ids;  // every id asked of get_many
  std::optional<float> threshold;
  std::vector<std::vector<NodeId>> co_access;
  std::size_t payload_scans = 0;  // prefix scans of the payload index
  std::map<std::string, FieldCardinality> cardinality_override;

 private:
  std::mutex log_mu_;  // the counters and logs above: a search's generators may run at once
  std::shared_ptr<storage::InMemoryBackend> backend_;
  memory::BackendIndexStore store_;
  std::shared_ptr<index::IndexPort> index_;
  std::map<NodeId, UnifiedNode> nodes_;
  std::map<std::string, std::map<std::string, u64>> cardinality_;
};

// The seed of a randomised test: ZURUVER_TEST_SEED when set, else `fallback`; printed.
inline u64 test_seed(u64 fallback) {
  const char* env = std::getenv("ZURUVER_TEST_SEED");
  const u64 seed = env ? std::strtoull(env, nullptr, 10) : fallback;
  std::printf("seed %llu (ZURUVER_TEST_SEED)\n", static_cast<unsigned long long>(seed));
  return seed;
}

// Word w of `words`, drawn with weight 1 / (w + 1) and spelt `prefix` w: a few common words,
// many rare ones.
inline std::string skewed_word(std::mt19937_64& rng, int words, std::string_view prefix) {
  std::vector<double> weights;
  for (int i = 0; i < words; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  return std::string(prefix) + std::to_string(word(rng));
}

inline MemoryRecord rec(std::string ns, std::string key, std::string payload) {
  MemoryRecord r;
  r.ns = std::move(ns);
  r.key = std::move(key);
  r.payload = std::move(payload);
  return r;
}

// What an exhaustive scan of the namespace's records answers: every live, unexpired record that
// passes the filters scored from its vector, best first, at most k.
inline HitList exhaustive_vector_hits(SearchHost& host, std::string_view ns,
                                      std::span<const float> q, const Filters& filters,
                                      DistanceMetric metric, u64 k) {
  HitList hits;
  auto records = records_for_namespace(host, ns, filters);
  if (!records) std::abort();
  for (auto& r : *records) {
    if (auto s = exact_score(q, r, metric)) hits.push_back({std::move(r), std::nullopt, *s});
  }
  fusion::sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  if (metric == DistanceMetric::Euclidean) {
    for (auto& h : hits) h.score = -std::sqrt(std::max(-h.score, 0.0f));
  }
  return hits;
}

// The record keys of hits, in order.
inline std::vector<std::string> hit_keys(const HitList& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.record.key);
  return out;
}

}  // namespace zuruver::search::testing
