// Side-by-side run of hybrid search on one generated corpus:
//   1. BM25 queries: our lexical generator vs SQLite FTS5 (bm25, k1 = 1.2, b = 0.75): throughput
//      ratio and top-10 agreement;
//   2. dense search: the dense generator (records, filters, namespace checks) vs the vector index
//      alone: throughput ratio;
//   3. hybrid text + vector pages: latency p50 / p99, on the test host and through a database
//      handle (storage engine over the in-memory backend).
// Records are held by the search tests' in-memory host (real derived-index writes and a real
// in-memory vector index). Size: ZURUVER_BENCH_RECORDS (default 20000).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "memory/index_state.h"
#include "search/dense.h"
#include "search/embedded_search.h"
#include "search/lexical.h"
#include "search/page.h"
#include "search/test_host.h"

using namespace zuruver;
using namespace zuruver::search;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// docs and vecs run in parallel: index d in both is one record. words is the vocabulary in rank
// order, and main picks its query words from it by index.
struct Corpus {
  std::vector<std::string> words;
  std::vector<std::string> docs;
  std::vector<std::vector<float>> vecs;
};

Corpus make_corpus(std::size_t n, std::size_t dim) {
  Corpus c;
  // The fixed seed makes two runs with the same n and dim build the same corpus, so their figures
  // can be compared.
  std::mt19937_64 rng(42);
  const std::size_t vocab = 20000;
  for (std::size_t i = 0; i < vocab; ++i) c.words.push_back("w" + std::to_string(i));
  // Zipf-like word choice: rank r with weight 1 / (r + 1).
  std::vector<double> w(vocab);
  // The weights need not add up to 1, as discrete_distribution scales them. w0 has weight 1 and w9
  // has 0.1, so w0 is drawn about ten times as often as w9.
  for (std::size_t i = 0; i < vocab; ++i) w[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::size_t> pick(w.begin(), w.end());
  std::uniform_int_distribution<int> len(15, 60);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (std::size_t d = 0; d < n; ++d) {
    std::string doc;
    int l = len(rng);
    for (int i = 0; i < l; ++i) {
      if (i) doc.push_back(' ');
      doc += c.words[pick(rng)];
    }
    c.docs.push_back(std::move(doc));
    std::vector<float> v(dim);
    for (auto& x : v) x = g(rng);
    c.vecs.push_back(std::move(v));
  }
  return c;
}

// Takes the result of exec and prepare calls (SQLITE_OK) as well as of a step (SQLITE_ROW or
// SQLITE_DONE), so one helper serves all three. Any other code ends the process with status 1.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

int main() {
  const char* env = std::getenv("ZURUVER_BENCH_RECORDS");
  // Only an unset variable gives 20000; a set one is parsed, and text without a leading number
  // counts as 0.
  const std::size_t n = env ? std::strtoull(env, nullptr, 10) : 20000;
  const std::size_t dim = 32;
  std::printf("records %zu, dim %zu, cores %u\n", n, dim, std::thread::hardware_concurrency());
  Corpus corpus = make_corpus(n, dim);

  // Ours.
  testing::TestHost host;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    // Key "doc<i>" matches the rowid i given to the peer below, which is what lets the two top-10
    // lists be compared as strings.
    auto r = testing::rec("bench", "doc" + std::to_string(i), corpus.docs[i]);
    r.vector = corpus.vecs[i];
    host.put(std::move(r));
  }
  auto t1 = Clock::now();
  std::printf("ours: loaded in %.2f s\n", secs(t0, t1));

  // Peer: FTS5 in memory.
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr),
        db, "create");
  // One transaction holds all the inserts; without it SQLite would commit after each row and the
  // load would take far longer.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES(?, ?)", -1, &ins, nullptr), db,
        "prepare insert");
  for (std::size_t i = 0; i < n; ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text. This holds because
    // corpus.docs is not changed and outlives the statement.
    sqlite3_bind_text(ins, 2, corpus.docs[i].c_str(), -1, SQLITE_STATIC);
    check(sqlite3_step(ins), db, "insert");
    // A stepped statement has to be reset before new values can be bound to it for the next row.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_stmt* q = nullptr;
  // FTS5's bm25() gives smaller numbers to better matches, so plain ascending order puts the best
  // first. The rowid settles ties, which keeps the answer the same from run to run.
  check(sqlite3_prepare_v2(db,
                           "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs), rowid "
                           "LIMIT 10",
                           -1, &q, nullptr),
        db, "prepare query");

  // Two-word OR queries over mid-frequency words.
  std::mt19937_64 rng(7);
  // Both ends are included, so queries use w20 to w2000. The twenty most frequent words are left
  // out, and so is the long tail of rare ones.
  std::uniform_int_distribution<std::size_t> mid(20, 2000);
  std::vector<std::pair<std::string, std::string>> queries;
  for (int i = 0; i < 300; ++i) {
    queries.emplace_back(corpus.words[mid(rng)], corpus.words[mid(rng)]);
  }

  // Extra rounds of our queries alone, for profiling (ZURUVER_BENCH_BM25_ROUNDS).
  const char* rounds_env = std::getenv("ZURUVER_BENCH_BM25_ROUNDS");
  // With the variable unset, zero or negative the loop body never runs. The rounds come before the
  // clock is read, so they add nothing to the measured time.
  for (int r = rounds_env ? std::atoi(rounds_env) : 0; r > 0; --r) {
    for (const auto& [x, y] : queries) (void)lexical_search(host, "bench", x + " " + y, {}, 10);
  }

  std::vector<std::vector<std::string>> ours_top, peer_top;
  auto a = Clock::now();
  // Both timed loops also build their query text and collect the keys as strings, so the cost of
  // that work falls on each side of the ratio.
  for (const auto& [x, y] : queries) {
    auto hits = lexical_search(host, "bench", x + " " + y, {}, 10);
    std::vector<std::string> keys;
    for (const auto& h : *hits) keys.push_back(h.record.key);
    ours_top.push_back(std::move(keys));
  }
  auto b = Clock::now();
  for (const auto& [x, y] : queries) {
    std::string m = x + " OR " + y;
    // SQLITE_TRANSIENT makes SQLite take its own copy. m dies at the end of each pass while the
    // binding outlives the reset, so a bare pointer would be left dangling.
    sqlite3_bind_text(q, 1, m.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> keys;
    while (sqlite3_step(q) == SQLITE_ROW)
      keys.push_back("doc" + std::to_string(sqlite3_column_int64(q, 0)));
    sqlite3_reset(q);
    peer_top.push_back(std::move(keys));
  }
  auto c = Clock::now();
  double overlap = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::set<std::string> s(peer_top[i].begin(), peer_top[i].end());
    std::size_t same = 0;
    for (const auto& k : ours_top[i]) same += s.count(k);
    // The share is taken of the peer's answer: 8 common keys out of 10 add 0.8. An empty peer
    // answer counts as 1.0, which also avoids a division by zero. The report divides the sum by
    // the number of queries.
    overlap += peer_top[i].empty() ? 1.0 : static_cast<double>(same) / peer_top[i].size();
  }
  const double ours_qps = queries.size() / secs(a, b);
  const double peer_qps = queries.size() / secs(b, c);
  std::printf("bm25: ours %.0f q/s, fts5 %.0f q/s, ratio ours/peer %.2f, top-10 overlap %.3f\n",
              ours_qps, peer_qps, ours_qps / peer_qps, overlap / queries.size());
  // The statement must be finalized first, because sqlite3_close refuses to close a connection
  // that still has open statements.
  sqlite3_finalize(q);
  sqlite3_close(db);

  // Dense: generator vs the index alone.
  std::normal_distribution<float> g(0.0f, 1.0f);
  // There are 300 vectors because there are 300 text queries: the hybrid loops below pair vq[i]
  // with queries[i], so vq must not be the shorter of the two.
  std::vector<std::vector<float>> vq(300, std::vector<float>(dim));
  for (auto& v : vq) {
    for (auto& x : v) x = g(rng);
  }
  auto index = host.current_index();
  auto d0 = Clock::now();
  for (const auto& v : vq) {
    auto hits =
        vector_memory_search(host, "bench", v, {}, 10, DistanceMetric::Cosine, std::nullopt);
    // A short or failed answer is only printed; the run goes on and the query still counts in the
    // throughput.
    if (!hits || hits->size() != 10) std::printf("dense: short answer\n");
  }
  auto d1 = Clock::now();
  for (const auto& v : vq) {
    // The index is asked for 100 neighbours, not the 10 that the generator returns, so that both
    // sides search to the depth named in the report line.
    auto r = index->search(v, all_bitset(), 100, nullptr, DistanceMetric::Cosine);
    if (r.empty()) std::printf("index: empty answer\n");
  }
  auto d2 = Clock::now();
  const double gen_qps = vq.size() / secs(d0, d1);
  const double idx_qps = vq.size() / secs(d1, d2);
  std::printf("dense: generator %.0f q/s, index alone (same k' = 100) %.0f q/s, ratio %.2f\n",
              gen_qps, idx_qps, gen_qps / idx_qps);

  // Hybrid pages: text + vector.
  std::vector<double> lat;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    MemorySearchRequest r;
    r.ns = "bench";
    r.top_k = 10;
    r.text_query = queries[i].first + " " + queries[i].second;
    r.query_vector = vq[i];
    // The request is complete before the clock starts, so the sample covers the search_page call
    // alone.
    auto s = Clock::now();
    auto page = search_page(host, r);
    // The sample is stored before the result is checked, so a failed page still counts; lat keeps
    // one entry per query, in milliseconds.
    lat.push_back(secs(s, Clock::now()) * 1e3);
    if (!page) std::printf("hybrid: %s\n", page.error().to_string().c_str());
  }
  // The percentiles are read by position, so the samples must be sorted first. With 300 of them
  // p50 is entry 150 and p99 is entry 297.
  std::sort(lat.begin(), lat.end());
  std::printf("hybrid page latency: p50 %.3f ms, p99 %.3f ms\n", lat[lat.size() / 2],
              lat[lat.size() * 99 / 100]);

  // The same pages through an open database handle (storage engine over the in-memory
  // backend, node cache, engine vector index).
  {
    Config cfg;
    cfg.backend = BackendKind::InMemory;
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal. dir points into it afterwards.
    char tmpl[] = "/tmp/zuruver_search_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) return 1;
    cfg.storage_path = std::string(dir) + "/db";
    auto opened = memory::Embedded::open_with_config(cfg);
    if (!opened) {
      std::printf("engine: %s\n", opened.error().to_string().c_str());
      return 1;
    }
    memory::Embedded edb = std::move(*opened);
    {
      auto engine = edb.engine_handle();
      // The state is written while the database is still empty, ahead of the first put. The
      // enclosing block ends the life of the engine and store handles before the load starts.
      auto store = edb.index_store(*engine);
      (void)memory::write_text_index_state(*store, memory::fresh_text_index_state(0, 0, 0, 0, 0));
    }
    // The same texts and vectors go in as for the test host, and the same queries follow, so the
    // two hybrid latency lines differ in the path taken and not in the data.
    for (std::size_t i = 0; i < n; ++i) {
      memory::MemoryInput in;
      in.ns = "bench";
      in.key = "k" + std::to_string(i);
      in.payload = corpus.docs[i];
      in.vector = corpus.vecs[i];
      auto put = edb.put(std::move(in));
      if (!put) {
        std::printf("engine put: %s\n", put.error().to_string().c_str());
        return 1;
      }
    }
    std::vector<double> elat;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      MemorySearchRequest r;
      r.ns = "bench";
      r.top_k = 10;
      r.text_query = queries[i].first + " " + queries[i].second;
      r.query_vector = vq[i];
      auto s = Clock::now();
      auto page = search::search(edb, r);
      elat.push_back(secs(s, Clock::now()) * 1e3);
      if (!page) std::printf("engine hybrid: %s\n", page.error().to_string().c_str());
    }
    std::sort(elat.begin(), elat.end());
    std::printf("hybrid page latency (database handle): p50 %.3f ms, p99 %.3f ms\n",
                elat[elat.size() / 2], elat[elat.size() * 99 / 100]);
    (void)edb.close();
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // turn a finished run into a failure.
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
