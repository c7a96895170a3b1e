// Set-up shared by the memory-record benchmarks: the record count (ZURUVER_BENCH_NODES, default
// 100000), process CPU time, N inputs with 128-d vectors and two metadata fields, and a database
// on the in-memory backend in a temporary folder (the engine's log, vector store and vector
// index are real).
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "memory/embedded.h"

namespace zuruver::memory::bench {

inline std::uint64_t record_count() {
  if (const char* s = std::getenv("ZURUVER_BENCH_NODES")) return std::max(1, std::atoi(s));
  return 100'000;
}

inline double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline std::vector<MemoryInput> make_inputs(std::uint64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<MemoryInput> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    MemoryInput in;
    in.ns = "bench";
    in.key = fmt::format("key-{:08}", i);
    in.payload = fmt::format("memory record number {} about topic {}", i, i % 97);
    in.metadata["topic"] = Value::make_int(static_cast<i64>(i % 97));
    in.metadata["source"] = Value::make_string(i % 2 ? "chat" : "doc");
    std::vector<float> v(128);
    for (float& x : v) x = d(rng);
    in.vector = std::move(v);
    out.push_back(std::move(in));
  }
  return out;
}

// A database in a fresh temporary folder, removed with the object.
struct TempDb {
  std::string dir;
  std::optional<Embedded> db;
  explicit TempDb(bool audit = true) {
    dir = (std::filesystem::temp_directory_path() / "zr_mbench_XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    Config c;
    c.backend = BackendKind::InMemory;
    c.storage_path = dir;
    if (audit) c.audit_log_path = dir + "/audit.log";
    auto d = Embedded::open_with_config(c);
    if (!d) std::abort();
    db.emplace(*d);
  }
  ~TempDb() {
    db->close();
    std::filesystem::remove_all(dir);
  }
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace zuruver::memory::bench
