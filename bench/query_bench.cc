// DOZ read plans over an in-memory engine: "*" and typed scans (latency, rows/s, peak RSS),
// a filter chain in planner order against the reverse order, and a 1,000 x 1,000 join. Then
// DOZ statements end to end through the handle's query entry (parse, plan, execute, records):
// p50/p99 latency of typical reads and of each write statement, and the throughput of
// concurrent queries over 1..8 threads.
//
//   ZURUVER_BENCH_SCAN_SIZES="10000,100000,1000000" build/bench/query_bench
// (default 10000; populating runs through the engine's ordinary insert and dominates the time).
//   ZURUVER_BENCH_DOZ_NODES=2000   nodes of the end-to-end part (default 2000)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory/embedded.h"
#include "query/entry.h"
#include "query/operator.h"
#include "query/planner.h"
#include "storage/engine/engine.h"

using namespace zuruver;         // NOLINT
using namespace zuruver::query;  // NOLINT

namespace {

// Read from the steady clock, so the difference of two calls is elapsed time that wall-clock
// adjustments can't distort. The absolute value means nothing by itself.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The kernel keeps this as a high-water mark for the whole process, which never falls. A figure
// printed after a scan therefore also covers the populate step and every earlier, possibly larger,
// size. Linux reports it in KiB.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Splits the list at commas: "10000,100000" gives two sizes. The default applies only when the
// variable is unset; if it is set but empty, no sizes come back and main goes straight to the
// join. An item that isn't a number parses as 0.
std::vector<u64> sizes() {
  std::vector<u64> out;
  const char* s = std::getenv("ZURUVER_BENCH_SCAN_SIZES");
  std::stringstream in(s ? s : "10000");
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return out;
}

// Runs the tree to its end; the row count.
u64 run(PhysicalOperator& op) {
  if (!op.open()) std::abort();
  u64 n = 0;
  for (;;) {
    auto r = op.next();
    // Two tests on two layers: an empty Result is a failure and aborts, while an empty optional
    // inside a good Result is the normal end of rows.
    if (!r) std::abort();
    if (!*r) break;
    ++n;
  }
  (void)op.close();
  return n;
}

// Builds nodes with ids 1..n whose fields are fixed by the id, so row counts can be predicted. Odd
// ids are "user", and one id in 100 falls in each bucket. Every id with i % 100 == 3 also has flag
// true, as 3 % 10 is not 0, so the two filters in main together keep 100 rows of 10,000.
std::shared_ptr<storage::StorageEngine> populate(u64 n) {
  Config c;
  c.backend = BackendKind::InMemory;
  c.flush_threshold = 64;
  auto e = storage::StorageEngine::open_with_config("/nonexistent/zuruver-query-bench", c);
  if (!e) std::abort();
  for (u64 i = 1; i <= n; ++i) {
    UnifiedNode node(i);
    node.vector = VectorRepresentations::full({1.0f, static_cast<float>(i % 7)});
    node.set_field("type", Value::make_string(i % 2 ? "user" : "item"));
    node.set_field("bucket", Value::make_int(static_cast<i64>(i % 100)));
    node.set_field("flag", Value::make_bool(i % 10 != 0));
    if (!(*e)->insert(node)) std::abort();
  }
  return *e;
}

// A leaf operator over rows held in memory, which keeps storage costs out of the join timing.
// open() rewinds and next() hands out copies, leaving rows_ intact, so the same operator can be
// run again.
class VecRows final : public PhysicalOperator {
 public:
  explicit VecRows(std::vector<UnifiedNode> rows) : rows_(std::move(rows)) {}
  Status open() override {
    pos_ = 0;
    return {};
  }
  Result<std::optional<UnifiedNode>> next() override {
    if (pos_ >= rows_.size()) return std::nullopt;
    return std::optional<UnifiedNode>(rows_[pos_++]);
  }
  Status close() override { return {}; }
  std::string describe() const override { return "Rows"; }

 private:
  std::vector<UnifiedNode> rows_;
  std::size_t pos_ = 0;
};

struct Latency {
  double p50_us = 0, p99_us = 0;
};

// Runs `text(i)` `n` times through the query entry; aborts on an error.
Latency measure(const memory::Embedded& db, int n, const std::function<std::string(int)>& text) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The statement text is built before the clock starts, and the result is destroyed after the
    // clock is read, so neither is counted.
    const std::string q = text(i);
    const double s = now_s();
    auto r = query::query(db, q);
    us.push_back((now_s() - s) * 1e6);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", q.c_str(), r.error().to_string().c_str());
      std::abort();
    }
  }
  std::sort(us.begin(), us.end());
  // Both figures are picked by index from the sorted samples, so n must be at least 1. With 200
  // samples p50 is element 100 and p99 element 198.
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void end_to_end() {
  const char* env = std::getenv("ZURUVER_BENCH_DOZ_NODES");
  // The statements below take ids modulo n, so it must be at least 1.
  const int n = env ? std::atoi(env) : 2000;
  Config c;
  c.backend = BackendKind::InMemory;
  auto db = memory::Embedded::open_with_config(c);
  if (!db) std::abort();
  // For i = 8 this builds INSERT NODE#8 TYPE item {bucket: 8, name: "n8"} VECTOR [1.0, 1.0].
  for (int i = 1; i <= n; ++i) {
    auto r = query::query(
        *db, "INSERT NODE#" + std::to_string(i) + " TYPE " + (i % 2 ? "user" : "item") +
                 " {bucket: " + std::to_string(i % 100) + ", name: \"n" + std::to_string(i) +
                 "\"} VECTOR [1.0, " + std::to_string(i % 7) + ".0]");
    if (!r) std::abort();
  }
  std::printf("end to end, %d nodes, %u hardware threads\n", n,
              std::thread::hardware_concurrency());
  struct Statement {
    const char* name;
    int rounds;
    std::function<std::string(int)> text;
  };
  // The order matters, since all statements share one database. The reads come first and see only
  // the seeded nodes. DELETE comes last and removes ids n+1 onward, the ones INSERT NODE added, so
  // those two need equal round counts.
  const std::vector<Statement> statements = {
      {"read  FROM user WHERE bucket = 3", 200, [](int) { return "FROM user WHERE bucket = 3"; }},
      {"read  FROM user FETCH name", 200, [](int) { return "FROM user FETCH name"; }},
      {"read  SELECT * FROM item WHERE bucket > 90", 200,
       [](int) { return "SELECT * FROM item WHERE bucket > 90"; }},
      {"write INSERT NODE", 2000,
       [n](int i) {
         return "INSERT NODE#" + std::to_string(n + 1 + i) + " TYPE note {a: 1} VECTOR [1.0]";
       }},
      {"write UPDATE", 2000,
       [n](int i) {
         return "UPDATE NODE#" + std::to_string(1 + i % n) + " SET seen = " + std::to_string(i);
       }},
      {"write RELATE", 2000,
       [n](int i) {
         // The target id wraps round: with n = 2000, round 1999 links node 2000 back to node 1,
         // closing a ring.
         return "RELATE NODE#" + std::to_string(1 + i % n) + " --\"next\"--> NODE#" +
                std::to_string(1 + (i + 1) % n);
       }},
      {"write INSERT MESSAGE", 2000,
       [](int i) { return "INSERT MESSAGE USER \"m" + std::to_string(i) + "\" TO THREAD#1"; }},
      {"write DELETE", 2000, [n](int i) { return "DELETE NODE#" + std::to_string(n + 1 + i); }},
  };
  for (const auto& st : statements) {
    const Latency l = measure(*db, st.rounds, st.text);
    std::printf("  %-44s p50=%8.1fus p99=%8.1fus\n", st.name, l.p50_us, l.p99_us);
  }

  // Concurrent queries: each thread runs the same count of a read/write mix.
  const int per_thread = 200;
  // Throughput with one thread, the divisor of the printed speed-up. The thread counts must
  // therefore start with 1.
  double base = 0;
  for (int threads : {1, 2, 4, 8}) {
    std::atomic<bool> failed{false};
    // Timing starts before the threads are created and ends after the last join, so start-up cost
    // is included.
    const double s = now_s();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          // Every fourth query is an update. The factor 997 spreads the threads over the nodes:
          // with n = 2000, thread 0 first updates node 4 and thread 1 node 1001.
          std::string q = (i % 4 == 3)
                              ? "UPDATE NODE#" + std::to_string(1 + (t * 997 + i) % n) +
                                    " SET t = " + std::to_string(i)
                              : std::string("FROM user WHERE bucket = ") + std::to_string(i % 100);
          if (!query::query(*db, q)) failed = true;
        }
      });
    for (auto& th : pool) th.join();
    // A failed query only sets the flag; it is checked here, once all threads are joined, because
    // destroying a joinable std::thread would terminate the process.
    if (failed) std::abort();
    const double qps = threads * per_thread / (now_s() - s);
    if (threads == 1) base = qps;
    std::printf("  concurrent %d threads (3 reads : 1 update): %.0f queries/s, x%.2f of 1 thread\n",
                threads, qps, qps / base);
  }
}

}  // namespace

int main() {
  for (u64 n : sizes()) {
    const double t0 = now_s();
    auto engine = populate(n);
    std::printf("n=%llu populate %.2fs\n", static_cast<unsigned long long>(n), now_s() - t0);
    for (const char* entity : {"*", "user"}) {
      PhysicalScan scan(entity, engine);
      const double s = now_s();
      const u64 rows = run(scan);
      const double dt = now_s() - s;
      std::printf("  scan %-5s rows=%llu latency=%.1fms rows/s=%.0f peak_rss=%ldMiB\n", entity,
                  static_cast<unsigned long long>(rows), dt * 1e3, rows / dt,
                  peak_rss_kib() / 1024);
    }
    // flag = true keeps 90%, bucket = 3 keeps 1%: the planner puts bucket innermost.
    LogicalPlan plan;
    plan.operators = {
        {LogicalOperator::Scan{"*"}},
        {LogicalOperator::FilterRelational{"flag", RelOp::Eq, Value::make_bool(true)}},
        {LogicalOperator::FilterRelational{"bucket", RelOp::Eq, Value::make_int(3)}}};
    auto ordered = optimize_and_compile(plan, engine);
    if (!ordered) std::abort();
    // Built by hand, bypassing the planner, with flag innermost. Of 10,000 rows, 9,000 pass flag
    // and reach the bucket test; with bucket innermost only 100 would go on to the flag test.
    OperatorPtr unordered = std::make_unique<PhysicalFilter>(
        "bucket", RelOp::Eq, Value::make_int(3),
        std::make_unique<PhysicalFilter>("flag", RelOp::Eq, Value::make_bool(true),
                                         std::make_unique<PhysicalScan>("*", engine)));
    double s = now_s();
    const u64 a = run(**ordered);
    const double t_ordered = now_s() - s;
    s = now_s();
    const u64 b = run(*unordered);
    const double t_unordered = now_s() - s;
    // Both row counts are printed side by side because the filter order must not change the
    // result. A ratio below 1 means the planner's order was faster.
    std::printf("  filters %s rows=%llu/%llu ordered=%.1fms unordered=%.1fms ratio=%.2f\n",
                (*ordered)->describe().c_str(), static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), t_ordered * 1e3, t_unordered * 1e3,
                t_ordered / t_unordered);
  }

  // Each k from 0 to 999 occurs once on either side, so an equality join on k yields 1,000 rows
  // from a million pairs. Ids 1..1000 and 5000..5999 don't overlap.
  std::vector<UnifiedNode> left, right;
  for (u64 i = 0; i < 1000; ++i) {
    UnifiedNode l(i + 1), r(i + 5000);
    l.set_field("k", Value::make_int(static_cast<i64>(i)));
    r.set_field("k", Value::make_int(static_cast<i64>(i)));
    r.set_field("r", Value::make_int(1));
    left.push_back(std::move(l));
    right.push_back(std::move(r));
  }
  PhysicalNestedLoopJoin join(std::make_unique<VecRows>(left), std::make_unique<VecRows>(right),
                              "a.k", "b.k");
  const double s = now_s();
  const u64 rows = run(join);
  std::printf("join 1000x1000 rows=%llu latency=%.1fms\n", static_cast<unsigned long long>(rows),
              (now_s() - s) * 1e3);
  end_to_end();
  return 0;
}
