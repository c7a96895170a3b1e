// Search page latency through an open database handle: N generated records (Zipf-worded
// payloads of 15-60 words, Gaussian vectors) put with put_batch in calls of 1000, then text
// (first sight and repeated), vector, hybrid (text + vector), hybrid filtered to 10 % and to 5 %
// of the records, and count (whole namespace, and one 5 % bucket) of 10 hits, each query timed
// alone; prints the load throughput (whole load and its last tenth, wall clock and process CPU),
// p50 / p99 in ms, CPU ms per query and the text postings scored per query.
//   ZURUVER_BENCH_RECORDS  records (default 100000)
//   ZURUVER_BENCH_BACKEND  "kelpo" (default, a folder under /tmp) or "memory"
//   ZURUVER_BENCH_DIM      vector length (default 128)
//   ZURUVER_BENCH_DIR      parent folder of the database (default /tmp)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/counters.h"
#include "kelpo/kelpo_backend.h"
#include "memory/embedded.h"
#include "memory/index_state.h"
#include "search/embedded_search.h"

using namespace zuruver;
using Clock = std::chrono::steady_clock;

namespace {

// dflt is used only when the variable is unset. A set one is parsed as decimal, and text without a
// leading number gives 0.
std::size_t env_size(const char* name, std::size_t dflt) {
  const char* s = std::getenv(name);
  return s ? std::strtoull(s, nullptr, 10) : dflt;
}

double ms_since(Clock::time_point a) {
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// Adds user and system time of the whole process, all threads included. Work done on background
// threads is therefore counted too, and a difference between two calls can exceed the wall-clock
// time between them.
double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Totals for one kind of query: lat has one entry per query in milliseconds, while cpu (seconds)
// and scored are sums that report divides by the number of entries.
struct Kind {
  std::vector<double> lat;
  double cpu = 0;
  u64 scored = 0;
};

// Takes the Kind by value so that it can sort the samples in place. At least one sample is
// required, since the percentiles index into lat: 300 samples give entries 150 and 297, and the 30
// of a count kind give 15 and 29, the slowest.
void report(const char* what, Kind k) {
  std::vector<double>& lat = k.lat;
  std::sort(lat.begin(), lat.end());
  const double n = static_cast<double>(lat.size());
  std::printf("%-10s p50 %.3f ms, p99 %.3f ms, %.3f CPU-ms/query, %.0f postings/query (%zu)\n",
              what, lat[lat.size() / 2], lat[lat.size() * 99 / 100], k.cpu * 1e3 / n,
              static_cast<double>(k.scored) / n, lat.size());
}

}  // namespace

int main() {
  const std::size_t n = env_size("ZURUVER_BENCH_RECORDS", 100000);
  const std::size_t dim = env_size("ZURUVER_BENCH_DIM", 128);
  const char* be = std::getenv("ZURUVER_BENCH_BACKEND");
  // Any value other than "memory" selects kelpo, as does an unset variable.
  const bool kelpo = be == nullptr || std::string(be) != "memory";
  std::printf("records %zu, dim %zu, backend %s, cores %u\n", n, dim, kelpo ? "kelpo" : "memory",
              std::thread::hardware_concurrency());

  kelpo::register_kelpo_backend();
  const char* parent = std::getenv("ZURUVER_BENCH_DIR");
  // mkdtemp writes the final name into this string's own buffer and returns a pointer to it, so
  // tmpl must stay alive and unchanged for as long as dir is used.
  std::string tmpl = std::string(parent ? parent : "/tmp") + "/zuruver_search_latency_XXXXXX";
  const char* dir = mkdtemp(tmpl.data());
  if (dir == nullptr) return 1;
  Config cfg;
  cfg.backend = kelpo ? BackendKind::Kelpo : BackendKind::InMemory;
  cfg.storage_path = std::string(dir) + "/db";
  // The log sits beside the database inside the temporary folder, so the single remove_all at the
  // end takes both away.
  cfg.audit_log_path = std::string(dir) + "/audit.log";
  auto opened = memory::Embedded::open_with_config(cfg);
  if (!opened) {
    std::printf("open: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  memory::Embedded db = std::move(*opened);

  // One generator supplies the payloads, the vectors and later the queries. Changing the record
  // count or the dimension therefore also changes which queries are asked.
  std::mt19937_64 rng(42);
  const std::size_t vocab = 20000;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < vocab; ++i) words.push_back("w" + std::to_string(i));
  std::vector<double> weights(vocab);
  for (std::size_t i = 0; i < vocab; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(15, 60);
  std::normal_distribution<float> g(0.0f, 1.0f);

  // The load time runs from here to the end of the loop, so it includes making up the texts and
  // vectors as well as put_batch.
  auto t0 = Clock::now();
  const double c0 = cpu_s();
  const std::size_t chunk = 1000;
  // The tail starts at the first batch boundary at or after this record. For n = 100000 that is
  // exactly 90000; for n = 2500 the mark is 2250, no batch starts there or later, and the
  // last-tenth line is not printed.
  const std::size_t tail_from = n - n / 10;
  std::optional<Clock::time_point> tail_t0;
  double tail_c0 = 0;
  std::size_t tail_base = n;
  for (std::size_t base = 0; base < n; base += chunk) {
    // tail_t0 doubles as the "already started" flag, so the starting values are taken once, before
    // that batch is generated.
    if (!tail_t0 && base >= tail_from) {
      tail_t0 = Clock::now();
      tail_c0 = cpu_s();
      tail_base = base;
    }
    std::vector<memory::MemoryInput> inputs;
    for (std::size_t i = base; i < std::min(n, base + chunk); ++i) {
      memory::MemoryInput in;
      in.ns = "bench";
      in.key = "k" + std::to_string(i);
      for (int w = 0, l = len(rng); w < l; ++w) {
        if (w) in.payload.push_back(' ');
        in.payload += words[pick(rng)];
      }
      // i % 10 puts a tenth of the records in each bucket, and i % 20 puts a twentieth under each
      // b20 value. The filters below, bucket 3 and "b7", get their 10 % and 5 % from this, so the
      // two places must change together.
      in.metadata["bucket"] = Value::make_int(static_cast<i64>(i % 10));
      in.metadata["b20"] = Value::make_string("b" + std::to_string(i % 20));
      std::vector<float> v(dim);
      for (auto& x : v) x = g(rng);
      in.vector = std::move(v);
      inputs.push_back(std::move(in));
    }
    auto put = db.put_batch(std::move(inputs));
    if (!put) {
      std::printf("put_batch: %s\n", put.error().to_string().c_str());
      return 1;
    }
  }
  const double load_s = ms_since(t0) / 1e3, load_cpu = cpu_s() - c0;
  std::printf("load     %zu records in %.1f s: %.0f records/s, %.0f records/CPU-s\n", n, load_s,
              static_cast<double>(n) / load_s, static_cast<double>(n) / load_cpu);
  if (tail_t0) {
    // Counts the records from the batch where the tail clock started, which can be fewer than a
    // tenth: with n = 100500 the mark is 90450, the tail starts at 91000 and holds 9500 records.
    const double tn = static_cast<double>(n - tail_base);
    std::printf("load     last tenth: %.0f records/s, %.0f records/CPU-s\n",
                tn / (ms_since(*tail_t0) / 1e3), tn / (cpu_s() - tail_c0));
  }

  std::uniform_int_distribution<std::size_t> mid(20, 2000);
  const int queries = 300;
  // The values index both names and kinds, so the two lists must keep the same order. kKinds stays
  // last because it gives their size.
  enum { kText, kTextAgain, kVector, kHybrid, kFiltered10, kFiltered5, kCount, kCount5, kKinds };
  const char* names[kKinds] = {"text",       "text again", "vector", "hybrid",
                               "hybrid 10%", "hybrid 5%",  "count",  "count 5%"};
  std::vector<Kind> kinds(kKinds);
  // Runs fn once and adds its cost to the given kind, whether or not it succeeds; the caller gets
  // fn's own result. The wall clock is started last and read first, so the getrusage calls and
  // counter reads stay out of the latency.
  auto timed = [&](int kind, auto&& fn) -> bool {
    const u64 scored0 = metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load();
    const double c = cpu_s();
    auto s = Clock::now();
    const bool ok = fn();
    kinds[kind].lat.push_back(ms_since(s));
    kinds[kind].cpu += cpu_s() - c;
    kinds[kind].scored += metrics::core::TEXT_CANDIDATES_SCORED_TOTAL.load() - scored0;
    return ok;
  };
  for (int q = 0; q < queries; ++q) {
    search::MemorySearchRequest r;
    r.ns = "bench";
    r.top_k = 10;
    std::string text = words[mid(rng)] + " " + words[mid(rng)];
    std::vector<float> v(dim);
    for (auto& x : v) x = g(rng);
    // The runs of one round share the same text and vector, and they go in table order. kTextAgain
    // has to follow kText, since it measures a text that has just been searched.
    const struct {
      int kind;
      bool text, vec;
      const char* field;
      Value value;
    } runs[] = {{kText, true, false, nullptr, {}},
                {kTextAgain, true, false, nullptr, {}},
                {kVector, false, true, nullptr, {}},
                {kHybrid, true, true, nullptr, {}},
                {kFiltered10, true, true, "bucket", Value::make_int(3)},
                {kFiltered5, true, true, "b20", Value::make_string("b7")}};
    for (const auto& k : runs) {
      // Each run starts from a fresh copy of r, so no text, vector or filter is carried over from
      // the run before.
      search::MemorySearchRequest req = r;
      if (k.text) req.text_query = text;
      if (k.vec) req.query_vector = v;
      if (k.field) req.filters[k.field] = k.value;
      // timed passes back only a bool, so the lambda leaves the error text here for the message
      // below.
      std::string error;
      if (!timed(k.kind, [&] {
            auto page = search::search(db, req);
            if (!page) error = page.error().to_string();
            return page.has_value();
          })) {
        std::printf("search: %s\n", error.c_str());
        return 1;
      }
    }
    // Counts run in every tenth round only, which gives them 30 samples against 300 for the
    // searches.
    if (q % 10 == 0) {
      const std::vector<memory::MemoryFilterItem> b7{
          {"b20", FilterOp::Eq, Value::make_string("b7")}};
      if (!timed(kCount, [&] { return db.count("bench", std::nullopt).has_value(); }) ||
          !timed(kCount5, [&] { return db.count("bench", b7).has_value(); })) {
        std::printf("count failed\n");
        return 1;
      }
    }
  }
  for (int k = 0; k < kKinds; ++k) report(names[k], std::move(kinds[k]));
  (void)db.close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
