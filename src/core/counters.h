// Process-wide operational counters and gauges. Updates are single relaxed atomic operations,
// safe on hot paths from any thread; nothing resets them. A snapshot reads the cells one after
// another, so it is not a consistent cut.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zuruver::metrics {

// Only ever increased.
class Counter {
 public:
  constexpr Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  void add(uint64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t load() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Holds the largest value recorded since the process started (names begin with LAST_).
class HighWaterGauge {
 public:
  constexpr HighWaterGauge() = default;
  HighWaterGauge(const HighWaterGauge&) = delete;
  HighWaterGauge& operator=(const HighWaterGauge&) = delete;
  void record(uint64_t value) noexcept {
    uint64_t cur = v_.load(std::memory_order_relaxed);
    while (value > cur && !v_.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
  }
  uint64_t load() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Moves up and down by one; wraps in 64 bits (it counts changes since process start, so a
// process that promotes nodes quantized by an earlier one goes "below zero").
class LevelGauge {
 public:
  constexpr LevelGauge() = default;
  LevelGauge(const LevelGauge&) = delete;
  LevelGauge& operator=(const LevelGauge&) = delete;
  void add(int64_t delta) noexcept {
    v_.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
  }
  uint64_t load() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Whole milliseconds of the monotonic clock since `start` (rounded down; 0 if negative).
inline uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace core {
// Storage engine.
inline constinit HighWaterGauge LAST_STARTUP_MS;
inline constinit HighWaterGauge LAST_WAL_REPLAY_MS;
inline constinit HighWaterGauge LAST_WAL_RECORDS_REPLAYED;
inline constinit HighWaterGauge LAST_ANN_REBUILD_MS;
inline constinit HighWaterGauge LAST_ANN_REBUILD_SCANNED_NODES;
inline constinit Counter EVICTIONS_TOTAL;
inline constinit Counter EVICTION_SCANNED_TOTAL;
inline constinit Counter EVICTION_CYCLES_TOTAL;
inline constinit Counter EVICTION_BYTES_TOTAL;
inline constinit Counter QUANTIZED_NODES_TOTAL;
inline constinit Counter PROMOTED_NODES_TOTAL;
inline constinit LevelGauge CURRENT_QUANTIZED_NODES;

// Memory records, search, import/export and the Python binding.
inline constinit HighWaterGauge LAST_DERIVED_REBUILD_MS;
inline constinit HighWaterGauge LAST_TEXT_INDEX_REBUILD_MS;
inline constinit Counter TEXT_POSTINGS_WRITTEN_TOTAL;
inline constinit Counter TEXT_INDEX_REPAIRS_TOTAL;
inline constinit Counter TEXT_LEXICAL_QUERIES_TOTAL;
inline constinit HighWaterGauge LAST_TEXT_LEXICAL_QUERY_MS;
inline constinit Counter TEXT_CANDIDATES_SCORED_TOTAL;
inline constinit Counter TEXT_CONSISTENCY_AUDITS_TOTAL;
inline constinit Counter TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL;
inline constinit HighWaterGauge LAST_HYBRID_QUERY_MS;
inline constinit Counter HYBRID_CANDIDATES_FUSED_TOTAL;
inline constinit Counter PLANNER_HYBRID_QUERIES_TOTAL;
inline constinit Counter PLANNER_TEXT_ONLY_QUERIES_TOTAL;
inline constinit Counter PLANNER_VECTOR_ONLY_QUERIES_TOTAL;
inline constinit Counter PLANNER_SPARSE_ONLY_QUERIES_TOTAL;  // in no snapshot
inline constinit Counter INDEX_ROUTING_FLAT_TOTAL;
inline constinit Counter INDEX_ROUTING_HNSW_TOTAL;
inline constinit Counter INDEX_ROUTING_IVF_TOTAL;
inline constinit Counter RECORDS_EXPORTED_TOTAL;
inline constinit Counter RECORDS_IMPORTED_TOTAL;
inline constinit Counter IMPORT_ERRORS_TOTAL;
inline constinit Counter DERIVED_PREFIX_SCANS_TOTAL;
inline constinit Counter DERIVED_FULL_SCAN_FALLBACKS_TOTAL;

// Reserved: nothing writes these yet; they read as 0.
inline constinit HighWaterGauge LAST_L1_EXTRACTION_LATENCY_MS;
inline constinit HighWaterGauge LAST_L1_DEDUP_LATENCY_MS;
inline constinit HighWaterGauge LAST_L2_EXTRACTION_LATENCY_MS;
inline constinit HighWaterGauge LAST_L2_LLM_DURATION_MS;
inline constinit HighWaterGauge LAST_L3_GENERATION_LATENCY_MS;
inline constinit HighWaterGauge LAST_OFFLOAD_LATENCY_MS;
}  // namespace core

struct MetricValue {
  std::string_view name;
  uint64_t value;
  bool operator==(const MetricValue&) const = default;
};

// Every cell except PLANNER_SPARSE_ONLY_QUERIES_TOTAL, by cell name, in declaration order
// (40 entries).
std::vector<MetricValue> snapshot();

// The 24 cells of the operational-metrics dictionary, by exported key ("startup_ms", ...), in
// the dictionary's order.
std::vector<MetricValue> exported_metrics();

}  // namespace zuruver::metrics
