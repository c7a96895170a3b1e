#include "search/embedded_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/counters.h"
#include "memory/index_state.h"
#include "search/dense.h"
#include "search/lanes.h"
#include "search/test_host.h"
#include "storage/parallel.h"
#include "storage/test_util.h"

namespace zuruver::search {
namespace {

using memory::Embedded;
using memory::MemoryInput;

// Vectors of 8 normally distributed floats drawn from `rng`.
auto normal_vectors(std::mt19937_64& rng) {
  return [&rng, normal = std::normal_distribution<float>(0.0f, 1.0f)]() mutable {
    std::vector<float> v(8);
    for (auto& x : v) x = normal(rng);
    return v;
  };
}

class EmbeddedSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.backend = BackendKind::InMemory;
    c.storage_path = dir_.file("db");
    auto db = Embedded::open_with_config(c);
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
    // A database opened fresh has a current, empty text index.
    auto engine = db_->engine_handle();
    ASSERT_TRUE(engine);
    auto store = db_->index_store(*engine);
    ASSERT_TRUE(
        memory::write_text_index_state(*store, memory::fresh_text_index_state(0, 0, 0, 0, 0)));
  }
  void put(std::string key, std::string payload, std::vector<float> vec) {
    MemoryInput in;
    in.ns = "notes";
    in.key = std::move(key);
    in.payload = std::move(payload);
    in.vector = std::move(vec);
    auto r = db_->put(std::move(in));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Records of another namespace with `field` "no": they make a filter's notes selective
  // enough for its candidates to be scanned.
  void put_pad(int n, const std::function<std::vector<float>()>& vector, const std::string& field) {
    std::vector<MemoryInput> pad;
    for (int i = 0; i < n; ++i) {
      MemoryInput in;
      in.ns = "pad";
      in.key = "p" + std::to_string(i);
      in.payload = "pad";
      in.vector = vector();
      in.metadata[field] = Value::make_string("no");
      pad.push_back(std::move(in));
    }
    ASSERT_TRUE(db_->put_batch(std::move(pad)));
  }
  static std::vector<std::string> keys(const HitList& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.record.key);
    return out;
  }
  static constexpr const char* kWords[] = {"apple", "basil", "tomato", "soup",
                                           "dog",   "train", "red",    "green"};
  // Notes "k0".. of `words` random words of kWords and small random vectors, in `buckets`
  // buckets by number.
  void put_word_notes(u64 seed, int count, int words, int buckets) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < count; ++i) {
      MemoryInput in;
      in.ns = "notes";
      in.key = "k" + std::to_string(i);
      for (int w = 0; w < words; ++w) in.payload += std::string(kWords[rng() % 8]) + " ";
      in.vector = {static_cast<float>(rng() % 7) - 3.0f, static_cast<float>(rng() % 5) - 2.0f,
                   static_cast<float>(rng() % 3) + 0.5f};
      in.metadata["bucket"] = Value::make_int(static_cast<std::int64_t>(i % buckets));
      ASSERT_TRUE(db_->put(std::move(in)));
    }
  }

  storage::testing::TempDir dir_;
  std::optional<Embedded> db_;
};

// Text, vector and hybrid pages, similar_to_key, the explanation and the whole-index vector
// search all run through the handle's own engine.
TEST_F(EmbeddedSearchTest, EntryPointsRunOnTheEngine) {
  put("a", "pizza with basil and tomato", {1.0f, 0.0f, 0.0f});
  put("b", "tomato soup recipe", {0.9f, 0.1f, 0.0f});
  put("c", "how to train a dog", {0.0f, 0.0f, 1.0f});

  MemorySearchRequest text;
  text.ns = "notes";
  text.text_query = "tomato!";
  auto page = search(*db_, text);
  ASSERT_TRUE(page) << page.error().to_string();
  auto got = keys(page->hits);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  MemorySearchRequest vec;
  vec.ns = "notes";
  vec.query_vector = {0.0f, 0.0f, 1.0f};
  vec.top_k = 1;
  auto vpage = search(*db_, vec);
  ASSERT_TRUE(vpage) << vpage.error().to_string();
  EXPECT_EQ(keys(vpage->hits), (std::vector<std::string>{"c"}));

  MemorySearchRequest hybrid = text;
  hybrid.query_vector = {1.0f, 0.0f, 0.0f};
  auto hpage = search(*db_, hybrid);
  ASSERT_TRUE(hpage) << hpage.error().to_string();
  ASSERT_FALSE(hpage->hits.empty());
  EXPECT_EQ(hpage->hits[0].record.key, "a");

  auto similar = similar_to_key(*db_, "notes", "a", 1);
  ASSERT_TRUE(similar) << similar.error().to_string();
  EXPECT_EQ(keys(*similar), (std::vector<std::string>{"b"}));

  auto nearest = search_vector(*db_, std::vector<float>{0.0f, 0.0f, 1.0f}, 1);
  ASSERT_TRUE(nearest) << nearest.error().to_string();
  ASSERT_EQ(nearest->size(), 1u);

  auto explained = explain_memory_search(*db_, hybrid);
  ASSERT_TRUE(explained) << explained.error().to_string();

  auto multi = search_multi(*db_, {"notes", "other"}, text);
  ASSERT_TRUE(multi) << multi.error().to_string();
  EXPECT_EQ(multi->size(), 2u);

  auto snippet = generate_snippet("<b>tomato</b>", "tomato", true);
  ASSERT_TRUE(snippet);
  EXPECT_EQ(*snippet, "&lt;b&gt;<strong>tomato</strong>&lt;/b&gt;");
}

// The engine hands out each stored vector exactly as the node holds it, and none for a record
// without a vector, a deleted record or an id never stored.
TEST_F(EmbeddedSearchTest, StoredVectorsMatchTheNodes) {
  put("a", "one", {1.0f, -2.5f, 0.0f});
  put("b", "two", {0.25f, 0.0f, 3.0f});
  put("gone", "three", {0.5f, 0.5f, 0.5f});
  MemoryInput none;
  none.ns = "notes";
  none.key = "none";
  none.payload = "four";
  ASSERT_TRUE(db_->put(std::move(none)));
  ASSERT_TRUE(db_->remove("notes", "gone"));
  auto engine = db_->engine_handle();
  ASSERT_TRUE(engine);
  EngineSearchHost host(*db_, *engine);
  std::vector<NodeId> ids;
  for (const char* key : {"b", "none", "gone", "a", "never"}) {
    ids.push_back(memory::memory_node_id("notes", key));
  }
  std::vector<std::pair<NodeId, std::vector<float>>> got;
  ASSERT_TRUE(host.for_each_full_vector(ids, [&](NodeId id, std::span<const float> v) {
    got.emplace_back(id, std::vector<float>(v.begin(), v.end()));
  }));
  std::vector<std::pair<NodeId, std::vector<float>>> want;
  auto nodes = host.get_many(ids);
  ASSERT_TRUE(nodes);
  for (auto& n : *nodes) {
    const auto* full = n.vector.get<VectorRepresentations::Full>();
    if (n.is_alive() && full && !full->values.empty()) want.emplace_back(n.id, full->values);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 2u);
}

// Records read straight from storage are those the nodes convert to: live, unexpired, with
// their metadata and floats, one per stored id (repeats included) in the nodes' order.
TEST_F(EmbeddedSearchTest, StoredRecordsMatchTheNodes) {
  put("a", "one", {1.0f, -2.5f, 0.0f});
  put("gone", "three", {0.5f, 0.5f, 0.5f});
  MemoryInput extra;
  extra.ns = "notes";
  extra.key = "meta";
  extra.payload = "f\xC3\xBCnf";
  extra.metadata = {{"bucket", Value::make_int(3)}, {"group", Value::make_string("g1")}};
  ASSERT_TRUE(db_->put(std::move(extra)));
  MemoryInput brief;
  brief.ns = "other";
  brief.key = "ttl";
  brief.payload = "soon gone";
  brief.ttl_ms = 1;
  ASSERT_TRUE(db_->put(std::move(brief)));
  ASSERT_TRUE(db_->remove("notes", "gone"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto engine = db_->engine_handle();
  ASSERT_TRUE(engine);
  EngineSearchHost host(*db_, *engine);
  std::vector<NodeId> ids;
  const std::vector<std::pair<std::string, std::string>> names = {
      {"notes", "meta"}, {"notes", "gone"},  {"other", "ttl"},
      {"notes", "a"},    {"notes", "never"}, {"notes", "meta"}};
  for (const auto& [ns, key] : names) {
    ids.push_back(memory::memory_node_id(ns, key));
  }
  auto got = host.get_records(ids);
  auto want = host.SearchHost::get_records(ids);  // through the nodes
  ASSERT_TRUE(got && want);
  EXPECT_EQ(*got, *want);
  std::vector<std::string> keys;
  for (const auto& r : *got) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"meta", "a", "meta"}));
}

// Many ids at once, read in groups: every live full vector in input order, on a random mix of
// rewritten, removed, vector-less, repeated and never-stored records, whether the ids are looked
// up now or read at places found before later writes stored, moved and removed records.
TEST_F(EmbeddedSearchTest, StoredVectorsOfManyIdsInInputOrder) {
  const u64 seed = testing::test_seed(20261215);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
  auto engine = db_->engine_handle();
  ASSERT_TRUE(engine);
  EngineSearchHost host(*db_, *engine);
  std::vector<NodeId> ids;
  std::vector<u64> places;
  u64 places_stamp = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string key = "k" + std::to_string(rng() % 400);
      if (rng() % 10 == 0) {
        MemoryInput in;
        in.ns = "notes";
        in.key = key;
        in.payload = "no vector";
        ASSERT_TRUE(db_->put(std::move(in)));
        continue;
      }
      put(key, "text", {coord(rng), coord(rng), coord(rng), coord(rng)});
      if (rng() % 8 == 0) {
        ASSERT_TRUE(db_->remove("notes", key));
      }
    }
    if (round == 0) {
      for (int i = 0; i < 500; ++i) {
        ids.push_back(memory::memory_node_id("notes", rng() % 5 == 0
                                                          ? "never" + std::to_string(i)
                                                          : "k" + std::to_string(rng() % 400)));
      }
      places.resize(ids.size());
      places_stamp = host.vector_places_stamp();
      host.locate_vectors(ids, places);
    }
  }
  EXPECT_NE(host.vector_places_stamp(), places_stamp);
  std::vector<std::pair<NodeId, std::vector<float>>> want;
  for (NodeId id : ids) {
    auto nodes = host.get_many({id});
    ASSERT_TRUE(nodes);
    for (auto& n : *nodes) {
      const auto* full = n.vector.get<VectorRepresentations::Full>();
      if (n.is_alive() && full && !full->values.empty()) want.emplace_back(n.id, full->values);
    }
  }
  EXPECT_GT(want.size(), 200u);
  for (bool at_places : {false, true}) {
    std::vector<std::pair<NodeId, std::vector<float>>> got;
    auto fn = [&](NodeId id, std::span<const float> v) {
      got.emplace_back(id, std::vector<float>(v.begin(), v.end()));
    };
    ASSERT_TRUE(at_places ? host.for_each_full_vector_at(ids, places, fn)
                          : host.for_each_full_vector(ids, fn));
    EXPECT_EQ(got, want) << (at_places ? "at places found before the writes" : "looked up");
  }
}

// Filtered vector searches score their candidates from the vector store (in storage order at the
// places kept for a repeated filter) and answer what an exhaustive scan of the records answers:
// same records, order and scores, for filters passing none, one, a few, half and all of the
// namespace's records, on tied scores, records without vectors or expired (most of a filter's
// candidates), and after records were removed, rewritten (moved in the store) and added.
TEST_F(EmbeddedSearchTest, FilteredScansMatchExhaustiveScan) {
  const u64 seed = testing::test_seed(20261216);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<u64>(n)); };
  constexpr int kDims = 4;
  auto small_vector = [&] {
    std::vector<float> v(kDims);
    for (auto& x : v) x = static_cast<float>(pick(5) - 2);  // small integers: many ties
    return v;
  };
  // The notes are a tenth of the index, so that even a filter passing every note is selective
  // enough for its candidates to be scanned.
  put_pad(3000, small_vector, "all");
  auto put_note = [&](int i, bool expiring) {
    MemoryInput in;
    in.ns = "notes";
    in.key = "k" + std::to_string(i);
    in.payload = "note";
    if (pick(15) != 0) in.vector = small_vector();
    in.metadata["all"] = Value::make_string("yes");
    in.metadata["half"] = Value::make_int(i % 2);
    in.metadata["few"] = Value::make_string("f" + std::to_string(i % 20));
    in.metadata["one"] = Value::make_string(i == 137 ? "it" : "other");
    in.metadata["fading"] = Value::make_string(i % 3 == 0 ? "yes" : "no");
    if (expiring) in.ttl_ms = 1;
    ASSERT_TRUE(db_->put(std::move(in)));
  };
  // Most notes under "fading" expire: the best candidates' reads come up short of k.
  for (int i = 0; i < 300; ++i) put_note(i, pick(12) == 0 || (i % 3 == 0 && pick(5) != 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the expiring notes expire

  auto engine = db_->engine_handle();
  ASSERT_TRUE(engine);
  EngineSearchHost host(*db_, *engine);
  const struct {
    const char* what;
    Filters filters;
  } cases[] = {
      {"none", {{"few", Value::make_string("absent")}}},
      {"one", {{"one", Value::make_string("it")}}},
      {"a few", {{"few", Value::make_string("f3")}}},
      {"half", {{"half", Value::make_int(1)}}},
      {"all", {{"all", Value::make_string("yes")}}},
      {"two fields", {{"half", Value::make_int(0)}, {"few", Value::make_string("f4")}}},
      {"mostly expired", {{"fading", Value::make_string("yes")}}},
  };
  std::size_t answered = 0;
  std::size_t coded_searches = 0;
  // Twice as first seen and kept, then after writes that change candidates and places.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      for (int i = 0; i < 30; ++i) {
        const int note = pick(320);
        if (pick(3) == 0) {
          ASSERT_TRUE(db_->remove("notes", "k" + std::to_string(note)));
        } else {
          put_note(note, false);
        }
      }
    }
    for (const auto& c : cases) {
      for (int query = 0; query < 6; ++query) {
        std::vector<float> q = small_vector();
        if (std::all_of(q.begin(), q.end(), [](float x) { return x == 0.0f; })) q[0] = 1.0f;
        const auto metric = pick(2) ? DistanceMetric::Cosine : DistanceMetric::Euclidean;
        const u64 k = 1 + static_cast<u64>(pick(12));
        SCOPED_TRACE(std::string(c.what) + " round " + std::to_string(round) + " query " +
                     std::to_string(query) + " k " + std::to_string(k));
        const HitList want =
            testing::exhaustive_vector_hits(host, "notes", q, c.filters, metric, k);
        answered += want.size();
        // Every other hit of the answer as held by the caller (as a hybrid search's text list
        // holds them): named, not read.
        std::map<NodeId, MemoryRecord> held_records;
        for (std::size_t i = 0; i < want.size(); i += 2) {
          held_records.emplace(want[i].record.node_id, want[i].record);
        }
        VectorReadStop holding;
        holding.held = [&](NodeId id) -> const MemoryRecord* {
          auto it = held_records.find(id);
          return it == held_records.end() ? nullptr : &it->second;
        };
        // Scanned in full, and (from the second search of a filter under the same places)
        // through the codes of the candidates' vectors; with and without held records.
        struct Run {
          std::size_t lanes;
          bool coded;
          bool held;
        };
        for (const auto& [lanes, coded, held] :
             {Run{1, false, false}, Run{3, false, false}, Run{1, true, false}, Run{3, true, false},
              Run{1, false, true}, Run{3, true, true}}) {
          set_search_lane_limits(lanes, 7);
          set_coded_answer_min(coded ? 1 : ~std::size_t{0});
          const u64 index_routes = metrics::core::INDEX_ROUTING_FLAT_TOTAL.load() +
                                   metrics::core::INDEX_ROUTING_HNSW_TOTAL.load() +
                                   metrics::core::INDEX_ROUTING_IVF_TOTAL.load();
          FilterCandidates candidates;
          auto got = vector_memory_search(host, "notes", q, c.filters, k, metric, {}, &candidates,
                                          held ? &holding : nullptr);
          set_search_lane_limits(0, 0);
          set_coded_answer_min(0);
          ASSERT_TRUE(got) << got.error().to_string();
          coded_searches += candidates.codes() != nullptr ? 1 : 0;
          // Scanned, not answered by the index.
          EXPECT_EQ(metrics::core::INDEX_ROUTING_FLAT_TOTAL.load() +
                        metrics::core::INDEX_ROUTING_HNSW_TOTAL.load() +
                        metrics::core::INDEX_ROUTING_IVF_TOTAL.load(),
                    index_routes);
          ASSERT_EQ(testing::hit_keys(*got), testing::hit_keys(want))
              << "lanes " << lanes << " coded " << coded << " held " << held;
          for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((*got)[i].score, want[i].score);
            // A held record's hit carries its identity only; every other one was read.
            const bool named_only = held && held_records.contains(want[i].record.node_id);
            EXPECT_EQ((*got)[i].record.metadata.empty(), named_only) << i;
          }
        }
      }
    }
  }
  EXPECT_GT(answered, 300u);
  EXPECT_GT(coded_searches, 50u);
}

// Codes of a kept answer's vectors are never used once a vector changed: a rewritten vector moves
// its record, which replaces the places and drops their codes. Removed and expired records are
// decided by the records, as in a full scan. Every search matches the exhaustive one.
TEST_F(EmbeddedSearchTest, CodedFilterScansFollowRewrites) {
  const u64 seed = testing::test_seed(20261218);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto random_vector = normal_vectors(rng);
  auto put_in = [&](const std::string& key, const std::string& bucket, std::vector<float> vec,
                    u64 ttl_ms = 0) {
    MemoryInput in;
    in.ns = "notes";
    in.key = key;
    in.payload = "note";
    in.vector = std::move(vec);
    in.metadata["bucket"] = Value::make_string(bucket);
    if (ttl_ms != 0) in.ttl_ms = ttl_ms;
    ASSERT_TRUE(db_->put(std::move(in)));
  };
  put_pad(4000, random_vector, "bucket");
  for (int i = 0; i < 400; ++i) put_in("k" + std::to_string(i), "x", random_vector());

  const std::vector<float> q = random_vector();
  std::vector<float> minus_q = q;
  for (auto& x : minus_q) x = -x;
  const Filters filters = {{"bucket", Value::make_string("x")}};
  auto engine = db_->engine_handle();
  ASSERT_TRUE(engine);
  EngineSearchHost host(*db_, *engine);
  set_coded_answer_min(1);
  // Six searches a step: the first finds the places, the second codes the vectors, the others
  // reuse the codes.
  auto check = [&](const std::string& what) -> std::string {
    SCOPED_TRACE(what);
    std::string best;
    int nth = 0;
    for (int search = 0; search < 3; ++search) {
      for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
        ++nth;
        const HitList before =
            testing::exhaustive_vector_hits(host, "notes", q, filters, metric, 5);
        FilterCandidates candidates;
        auto got = vector_memory_search(host, "notes", q, filters, 5, metric, {}, &candidates);
        EXPECT_TRUE(got) << got.error().to_string();
        if (!got) return "";
        // A note may expire between the two exhaustive scans (a slow build takes long enough):
        // the search ran between them, so it must match one of them.
        const HitList after = testing::exhaustive_vector_hits(host, "notes", q, filters, metric, 5);
        const HitList& want = testing::hit_keys(*got) == testing::hit_keys(after) ? after : before;
        EXPECT_EQ(candidates.codes() != nullptr, nth > 1) << "search " << nth;
        EXPECT_EQ(testing::hit_keys(*got), testing::hit_keys(want)) << "search " << nth;
        for (std::size_t i = 0; i < want.size() && i < got->size(); ++i) {
          EXPECT_EQ((*got)[i].score, want[i].score);
        }
        if (!want.empty()) best = want[0].record.key;
      }
    }
    return best;
  };
  const std::string first = check("first");
  ASSERT_FALSE(first.empty());
  // A note far from the query (its codes bounded it far below) is rewritten onto it.
  put_in("k399", "x", q);
  EXPECT_EQ(check("far note rewritten onto the query"), "k399");
  put_in("k399", "x", minus_q);
  EXPECT_EQ(check("best note rewritten away"), first);
  {
    // Rewritten under the engine: the payload index (and so the kept answer) stays, only the
    // vector's place changes.
    const u64 payload = host.payload_index_stamp();
    auto node = (*engine)->get(memory::memory_node_id("notes", "k398"));
    ASSERT_TRUE(node && *node);
    (*node)->vector = VectorRepresentations::full(q);
    ASSERT_TRUE((*engine)->insert(**node));
    EXPECT_EQ(host.payload_index_stamp(), payload);
    EXPECT_EQ(check("a vector rewritten under the engine"), "k398");
    (*node)->vector = VectorRepresentations::full(minus_q);
    ASSERT_TRUE((*engine)->insert(**node));
    EXPECT_EQ(check("and back"), first);
  }
  ASSERT_TRUE(db_->remove("notes", first));
  EXPECT_NE(check("best note removed"), first);
  // (Whether it expires during these searches or after, each must match the exhaustive one.)
  put_in("brief", "x", q, 150);
  check("a note that expires soon");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // No write since: the codes stay, the record's expiry decides.
  FilterCandidates candidates;
  auto got =
      vector_memory_search(host, "notes", q, filters, 5, DistanceMetric::Cosine, {}, &candidates);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_NE(candidates.codes(), nullptr);
  EXPECT_EQ(testing::hit_keys(*got), testing::hit_keys(testing::exhaustive_vector_hits(
                                         host, "notes", q, filters, DistanceMetric::Cosine, 5)));
  for (const auto& h : *got) EXPECT_NE(h.record.key, "brief");
  set_coded_answer_min(0);
}

// With the default threshold a filter of a few thousand records (as one bucket of many) is
// searched through the codes of its vectors from its second search on, and every search gives
// the exhaustive scan's hits, keys and scores alike.
TEST_F(EmbeddedSearchTest, FewThousandCandidatesAreCodedByDefault) {
  const u64 seed = testing::test_seed(20261219);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto random_vector = normal_vectors(rng);
  // 2,100 of 21,100 records: below a tenth, so the candidates are scanned, not the index.
  put_pad(19000, random_vector, "bucket");
  std::vector<MemoryInput> notes;
  for (int i = 0; i < 2100; ++i) {
    MemoryInput in;
    in.ns = "notes";
    in.key = "k" + std::to_string(i);
    in.payload = "note";
    in.vector = random_vector();
    in.metadata["bucket"] = Value::make_string("x");
    notes.push_back(std::move(in));
  }
  ASSERT_TRUE(db_->put_batch(std::move(notes)));
  const Filters filters = {{"bucket", Value::make_string("x")}};
  auto engine = db_->engine_handle();
  ASSERT_TRUE(engine);
  EngineSearchHost host(*db_, *engine);
  std::size_t coded = 0;
  for (int search = 0; search < 8; ++search) {
    const std::vector<float> q = random_vector();
    const auto metric = search % 2 ? DistanceMetric::Cosine : DistanceMetric::Euclidean;
    const u64 k = 1 + static_cast<u64>(search % 3) * 7;
    SCOPED_TRACE("search " + std::to_string(search));
    FilterCandidates candidates;
    auto got = vector_memory_search(host, "notes", q, filters, k, metric, {}, &candidates);
    ASSERT_TRUE(got) << got.error().to_string();
    // The first search finds the places, the second codes the vectors.
    EXPECT_EQ(candidates.codes() != nullptr, search >= 1);
    coded += candidates.codes() != nullptr ? 1 : 0;
    const HitList want = testing::exhaustive_vector_hits(host, "notes", q, filters, metric, k);
    ASSERT_EQ(want.size(), k);
    ASSERT_EQ(testing::hit_keys(*got), testing::hit_keys(want));
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i].score, want[i].score);
  }
  EXPECT_EQ(coded, 7u);
}

// A selective filter's candidates and their vectors' places are kept for later searches, and
// every write that changes either is seen by the next search: a record moving into or out of the
// filter, a vector rewritten (its record moves in the store), a record outside it that changes
// only the text's length table (where the candidates' places are kept too) and a record removed.
TEST_F(EmbeddedSearchTest, KeptFilterCandidatesFollowWrites) {
  auto put_in = [&](const std::string& key, const std::string& bucket, std::vector<float> vec) {
    MemoryInput in;
    in.ns = "notes";
    in.key = key;
    in.payload = "apple " + key;
    in.vector = std::move(vec);
    in.metadata["bucket"] = Value::make_string(bucket);
    ASSERT_TRUE(db_->put(std::move(in)));
  };
  // Others match the query best but never pass the filter; four of 64 records pass it.
  for (int i = 0; i < 60; ++i) put_in("o" + std::to_string(i), "y", {1.0f, 0.0f, 0.0f});
  put_in("a", "x", {1.0f, 0.0f, 0.0f});
  put_in("b", "x", {0.0f, 1.0f, 0.0f});
  put_in("c", "x", {0.1f, 0.0f, 1.0f});
  put_in("e", "x", {0.0f, 0.0f, 1.0f});

  struct Step {
    std::string what;
    std::function<void()> write;
    std::string nearest;            // the best hit of the vector search
    std::vector<std::string> text;  // the text search's hits, sorted
  };
  const std::vector<Step> steps = {
      {"first", [] {}, "a", {"a", "b", "c", "e"}},
      {"again (kept)", [] {}, "a", {"a", "b", "c", "e"}},
      // Without fields: the payload index stays as it was, the length table gains a record.
      {"a record outside the filter written",
       [&] {
         MemoryInput in;
         in.ns = "notes";
         in.key = "n";
         in.payload = "apple n";
         in.vector = {1.0f, 0.0f, 0.0f};
         ASSERT_TRUE(db_->put(std::move(in)));
       },
       "a",
       {"a", "b", "c", "e"}},
      {"a's vector rewritten",
       [&] {
         put_in("a", "x", {0.0f, 0.0f, 1.0f});
       },
       "b",
       {"a", "b", "c", "e"}},
      {"d put into the filter",
       [&] {
         put_in("d", "x", {1.0f, 0.0f, 0.0f});
       },
       "d",
       {"a", "b", "c", "d", "e"}},
      {"d moved out of it",
       [&] {
         put_in("d", "y", {1.0f, 0.0f, 0.0f});
       },
       "b",
       {"a", "b", "c", "e"}},
      {"b removed", [&] { ASSERT_TRUE(db_->remove("notes", "b")); }, "c", {"a", "c", "e"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    MemorySearchRequest vec;
    vec.ns = "notes";
    vec.query_vector = {0.9f, 0.1f, 0.0f};
    vec.filters = {{"bucket", Value::make_string("x")}};
    vec.top_k = 1;
    auto vpage = search(*db_, vec);
    ASSERT_TRUE(vpage) << vpage.error().to_string();
    EXPECT_EQ(keys(vpage->hits), (std::vector<std::string>{step.nearest}));

    MemorySearchRequest text;
    text.ns = "notes";
    text.text_query = "apple";
    text.filters = vec.filters;
    auto tpage = search(*db_, text);
    ASSERT_TRUE(tpage) << tpage.error().to_string();
    auto got = keys(tpage->hits);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, step.text);

    MemorySearchRequest hybrid = vec;
    hybrid.text_query = "apple";
    hybrid.top_k = 10;
    auto hpage = search(*db_, hybrid);
    ASSERT_TRUE(hpage) << hpage.error().to_string();
    got = keys(hpage->hits);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, step.text);
  }
}

// A search counts as read together only the hits it returns, once, not every candidate batch
// it read to find them.
TEST_F(EmbeddedSearchTest, SearchesRecordOnlyTheirHitsAsReadTogether) {
  // Best first: the fewer other words beside "tomato", the higher the score.
  const char* payloads[] = {"tomato tomato tomato", "tomato tomato soup",
                            "tomato and more words here", "tomato with many other words in it"};
  // Vectors rank a and b first too, so a hybrid request returns them as well.
  const float xs[] = {1.0f, 0.9f, 0.1f, 0.0f};
  for (int i = 0; i < 4; ++i) {
    put(std::string(1, char('a' + i)), payloads[i], {xs[i], 1.0f - xs[i], 0.0f});
  }
  auto engine = db_->engine_handle();
  ASSERT_TRUE(engine);
  auto id = [](const char* key) { return memory::memory_node_id("notes", key); };
  const auto& warmer = (*engine)->cache_warmer();
  // Text alone, then text and vector: each generator of a hybrid request reads more candidates
  // than the request returns, and the request still counts only its hits, once.
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "text");
    MemorySearchRequest request;
    request.ns = "notes";
    request.text_query = "tomato";
    if (hybrid) request.query_vector = {1.0f, 0.0f, 0.0f};
    request.top_k = 2;
    auto page = search(*db_, request);
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(keys(page->hits), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(warmer.count(id("a"), id("b")) + warmer.count(id("b"), id("a")), hybrid ? 2u : 1u);
    for (const char* x : {"a", "b", "c", "d"}) {
      for (const char* y : {"c", "d"}) {
        if (x == y) continue;
        EXPECT_EQ(warmer.count(id(x), id(y)) + warmer.count(id(y), id(x)), 0u) << x << y;
      }
    }
  }
}

// Lexical scores read document lengths through the document cache or the namespace's length
// table: every write, delete, batch and rebuild that changes a length must leave the scores
// exactly what a cold read gives.
TEST_F(EmbeddedSearchTest, CachedDocLengthsFollowEveryWrite) {
  auto engine = db_->engine_handle();
  ASSERT_TRUE(engine);
  auto store = db_->index_store(*engine);
  memory::TextStatsCache& cache = store->text_stats_cache();
  const std::string query = "tomato basil";
  auto lexical = [&]() {
    MemorySearchRequest req;
    req.ns = "notes";
    req.text_query = query;
    req.top_k = 20;
    auto page = search(*db_, req);
    EXPECT_TRUE(page) << page.error().to_string();
    std::vector<std::pair<std::string, float>> out;
    if (page) {
      for (const auto& h : page->hits) out.emplace_back(h.record.key, h.score);
    }
    return out;
  };
  auto put_batch = [&](std::vector<std::pair<std::string, std::string>> recs) {
    std::vector<MemoryInput> in;
    for (auto& [k, p] : recs) {
      MemoryInput i;
      i.ns = "notes";
      i.key = k;
      i.payload = p;
      in.push_back(std::move(i));
    }
    ASSERT_TRUE(db_->put_batch(std::move(in)));
  };
  put("a", "tomato basil", {1.0f, 0.0f});
  put("b", "tomato soup with a long list of other words", {0.0f, 1.0f});
  put("c", "basil pesto", {1.0f, 1.0f});
  put("d", "tomato", {0.5f, 0.5f});

  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"first search", [] {}},
      {"longer payload",
       [&] {
         put("a", "tomato basil and many more words here now", {1, 0});
       }},
      {"shorter payload",
       [&] {
         put("b", "tomato", {0, 1});
       }},
      {"delete", [&] { ASSERT_TRUE(db_->remove("notes", "c")); }},
      {"re-put after delete",
       [&] {
         put("c", "basil basil tomato pesto sauce", {1, 1});
       }},
      {"batch",
       [&] {
         put_batch({{"a", "tomato"}, {"d", "tomato basil salad bowl"}});
       }},
      {"rebuild", [&] { ASSERT_TRUE(db_->rebuild_text_index_with_report()); }},
      {"put after rebuild",
       [&] {
         put("d", "basil", {0.5f, 0.5f});
       }},
  };
  for (const Step& step : steps) {
    lexical();  // warm the cache with the current lengths
    step.run();
    auto warm = lexical();
    // Every record is a candidate here, so the lengths come from the namespace's table.
    EXPECT_GT(cache.doc_count() + cache.doc_table_count(), 0u) << step.what;
    cache.clear();
    auto cold = lexical();
    ASSERT_FALSE(cold.empty()) << step.what;
    EXPECT_EQ(warm, cold) << step.what;  // same keys, bit-equal scores
  }
}

// After close every entry point fails with the handle's own error instead of touching a
// released engine.
TEST_F(EmbeddedSearchTest, ClosedHandleFailsEveryEntryPoint) {
  ASSERT_TRUE(db_->close());
  MemorySearchRequest req;
  req.ns = "notes";
  req.text_query = "tomato";
  auto expect_closed = [&](const Error& e) {
    auto want = db_->engine_handle();
    ASSERT_FALSE(want);
    EXPECT_EQ(e.to_string(), want.error().to_string());
  };
  auto page = search(*db_, req);
  ASSERT_FALSE(page);
  expect_closed(page.error());
  auto multi = search_multi(*db_, {"notes"}, req);
  ASSERT_FALSE(multi);
  expect_closed(multi.error());
  auto sim = similar_to_key(*db_, "notes", "a", 3);
  ASSERT_FALSE(sim);
  expect_closed(sim.error());
  auto vec = search_vector(*db_, std::vector<float>{1.0f}, 3);
  ASSERT_FALSE(vec);
  expect_closed(vec.error());
  auto ex = explain_memory_search(*db_, req);
  ASSERT_FALSE(ex);
  expect_closed(ex.error());
}

// Searches give the answers one caller alone gets however many run at once: from plain threads
// (so that a search finds the pool idle, shared or taken) and from the pool's own workers, every
// one of them a caller whose search may hand lanes back to the pool it runs on. Each lane takes a
// single item here, so that every search that may spread does.
TEST_F(EmbeddedSearchTest, ConcurrentCallersGetTheAnswersOfOne) {
  put_word_notes(7, 400, 6, 20);
  const auto& words = kWords;
  std::vector<MemorySearchRequest> queries;
  for (int q = 0; q < 16; ++q) {
    MemorySearchRequest r;
    r.ns = "notes";
    r.top_k = 1 + static_cast<u64>(q % 12);
    if (q % 4 != 1) r.text_query = std::string(words[q % 8]) + " " + words[(q + 3) % 8];
    if (q % 4 != 0) r.query_vector = {static_cast<float>(q % 5) - 2.0f, 1.0f, 0.5f};
    if (q % 4 == 3) r.filters = {{"bucket", Value::make_int(q % 20)}};
    queries.push_back(std::move(r));
  }
  set_search_lane_limits(4, 1);
  std::vector<std::vector<std::string>> alone;
  for (const auto& r : queries) {
    auto page = search(*db_, r);
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_FALSE(page->hits.empty());
    alone.push_back(keys(page->hits));
  }
  constexpr int kRounds = 6;
  std::atomic<int> wrong{0}, failed{0};
  auto run = [&](std::size_t i) {
    auto page = search(*db_, queries[i % queries.size()]);
    if (!page) {
      failed.fetch_add(1);
    } else if (keys(page->hits) != alone[i % queries.size()]) {
      wrong.fetch_add(1);
    }
  };
  for (std::size_t callers : {2, 3, 12}) {
    SCOPED_TRACE(std::to_string(callers) + " threads");
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < kRounds * queries.size(); i += callers) run(i);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.exchange(0), 0);
    EXPECT_EQ(wrong.exchange(0), 0);
  }
  {
    SCOPED_TRACE("pool workers");
    storage::parallel_for_index(kRounds * queries.size(), run);
    EXPECT_EQ(failed.exchange(0), 0);
    EXPECT_EQ(wrong.exchange(0), 0);
  }
  set_search_lane_limits(0, 0);
}

// A filtered hybrid search run after its text list (no idle core) names the records the text
// list holds in its vector list without reading them again: its page is the one of a search
// whose lists ran side by side, records and scores alike.
TEST_F(EmbeddedSearchTest, FilteredHybridAfterItsTextListGivesTheSamePage) {
  put_word_notes(11, 300, 5, 4);
  const auto& words = kWords;
  for (int q = 0; q < 12; ++q) {
    MemorySearchRequest r;
    r.ns = "notes";
    r.top_k = 1 + static_cast<u64>(q % 10);
    r.text_query = std::string(words[q % 8]) + " " + words[(q + 5) % 8];
    r.query_vector = {static_cast<float>(q % 5) - 2.0f, 1.0f, 0.5f};
    r.filters = {{"bucket", Value::make_int(q % 4)}};
    SCOPED_TRACE("query " + std::to_string(q));
    set_search_lane_limits(4, 1);  // the lists side by side
    auto beside = search(*db_, r);
    set_search_lane_limits(1, 0);  // the vector list after the text one
    auto after = search(*db_, r);
    set_search_lane_limits(0, 0);
    ASSERT_TRUE(beside && after);
    ASSERT_FALSE(beside->hits.empty());
    ASSERT_EQ(keys(after->hits), keys(beside->hits));
    for (std::size_t i = 0; i < beside->hits.size(); ++i) {
      const MemoryRecord& want = beside->hits[i].record;
      const MemoryRecord& got = after->hits[i].record;
      EXPECT_EQ(after->hits[i].score, beside->hits[i].score);
      EXPECT_EQ(got.payload, want.payload);
      EXPECT_EQ(got.metadata, want.metadata);
      EXPECT_EQ(got.vector, want.vector);
    }
  }
}

}  // namespace
}  // namespace zuruver::search
