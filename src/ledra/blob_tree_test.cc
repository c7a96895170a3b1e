// Blob trees: separation at flush and ingestion, reads through blob files compared with a
// plain tree, relocation of stale blob files in merges, reopening and damaged blob files.
#include "ledra/blob_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "ledra/compaction/relocation.h"
#include "ledra/ingestion.h"
#include "ledra/table_source.h"
#include "ledra/test_util.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using pakri::testing::TempDir;
namespace fs = std::filesystem;

using test_util::S;

// Merges every table into the last level.
class MergeAll final : public CompactionStrategy {
 public:
  std::string get_name() const override { return "MergeAll"; }
  std::vector<std::pair<Slice, Slice>> get_config() const override { return {}; }
  Choice choose(const Version& v, const Config&, const HiddenSet&, bool) const override {
    std::set<TableId> ids;
    v.for_each_table([&](const TablePtr& t) { ids.insert(t->id); });
    if (ids.empty()) return Choice::nothing();
    return Choice::merge(CompactionInput{ids, 6, 6, 64ull << 20});
  }
};

// A value that tells its key and version apart from every other.
std::string value_of(const std::string& key, int version, std::size_t len) {
  std::string v = key + "#" + std::to_string(version) + ":";
  while (v.size() < len) v += static_cast<char>('a' + (v.size() * 7 + version) % 26);
  v.resize(len);
  return v;
}

KvSeparationOptions kv(std::uint32_t threshold, float staleness = 0.0f, float age = 1.0f,
                       std::uint64_t target = 1ull << 20) {
  KvSeparationOptions o;
  o.separation_threshold = threshold;
  o.file_target_size = target;
  o.staleness_threshold = staleness;
  o.age_cutoff = age;
  return o;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Drains an iterator from the front, the back, or alternating ends (the result in key order).
enum class Dir { Forward, Reverse, Alternate };
Result<Pairs> drain(KvIter it, Dir dir) {
  Pairs front, back;
  bool from_front = dir != Dir::Reverse;
  for (;;) {
    auto r = from_front ? it->next() : it->next_back();
    if (!r) break;
    if (!*r) return std::unexpected(std::move(r->error()));
    (from_front ? front : back).emplace_back((*r)->first.to_string(), (*r)->second.to_string());
    if (dir == Dir::Alternate) from_front = !from_front;
  }
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

struct Store {
  TempDir dir;
  SequenceNumberCounter seqno;
  SequenceNumberCounter visible;
  std::optional<KvSeparationOptions> opts;
  std::uint32_t block_size = 4096;

  Config config() const {
    Config c = Config::with_path(dir / "tree", seqno, visible);
    c.kv_separation_opts = opts;
    c.data_block_size_policy = BlockSizePolicy{block_size};
    return c;
  }
  template <class T>
  void put(T& t, const std::string& k, const std::optional<std::string>& v) {
    std::lock_guard order(*t.index().config().write_order_lock);
    const SeqNo s = seqno.next();
    v ? (void)t.insert(S(k), S(*v), s) : (void)t.remove(S(k), s);
    visible.fetch_max(s + 1);
  }
  template <class T>
  void flush(T& t, SeqNo wm = 0) {
    t.rotate_memtable();
    auto lock = t.index().get_flush_lock();
    auto r = t.flush(wm);
    ASSERT_TRUE(r) << r.error().debug();
  }
};

// Gives a plain tree the blob tree's shape for the templates above.
struct Plain {
  Tree tree;
  Tree& index() { return tree; }
  auto insert(const Slice& k, const Slice& v, SeqNo s) { return tree.insert(k, v, s); }
  auto remove(const Slice& k, SeqNo s) { return tree.remove(k, s); }
  MemtablePtr rotate_memtable() { return tree.rotate_memtable(); }
  auto flush(SeqNo wm) { return tree.flush(wm); }
};

BlobTree open_blob(const Store& s) {
  auto t = BlobTree::open(s.config());
  EXPECT_TRUE(t) << (t ? "" : t.error().debug());
  return std::move(*t);
}

std::uint64_t blob_items(const Tree& t) {
  std::uint64_t n = 0;
  for (const auto& [id, b] : *t.current_version().blob_files()) n += b->file->meta().item_count;
  return n;
}

std::set<std::string> blob_files_on_disk(const BlobTree& t) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(t.blobs_folder())) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::uint64_t bytes_on_disk(const fs::path& folder) {
  std::uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.file_size();
  return n;
}

// Every read kind of both trees over the same operations, and the model for the newest state.
TEST(BlobTree, RandomOperationsReadLikeAPlainTree) {
  // More rounds with LEDRA_BLOB_ROUNDS=n.
  const char* rounds_env = std::getenv("LEDRA_BLOB_ROUNDS");
  const std::uint32_t rounds = rounds_env ? static_cast<std::uint32_t>(std::atoi(rounds_env)) : 1;
  for (std::uint32_t seed = 1; seed <= rounds; ++seed) {
    SCOPED_TRACE(seed);
    Store bs, ps;
    bs.opts = kv(4096, 0.0f, 1.0f, 48 * 1024);
    BlobTree blob = open_blob(bs);
    Plain plain{*Tree::open(ps.config())};
    std::map<std::string, std::string> model;
    std::mt19937 rng(seed);
    const std::size_t sizes[] = {0, 1, 100, 4095, 4096, 4097, 9000, 20000};
    auto key = [&](int i) { return std::string(1, "abc"[i % 3]) + std::to_string(i); };
    int ingest_round = 0;
    int relocations = 0;

    auto check = [&](SeqNo bsnap, SeqNo psnap, const std::map<std::string, std::string>* m) {
      for (int i = 0; i < 40; ++i) {
        auto b = blob.get(S(key(i)), bsnap);
        auto p = plain.tree.get(S(key(i)), psnap);
        ASSERT_TRUE(b) << b.error().debug();
        ASSERT_TRUE(p);
        ASSERT_EQ(b->has_value(), p->has_value()) << key(i);
        if (*b) {
          ASSERT_EQ((*b)->to_string(), (*p)->to_string()) << key(i);
        }
        if (m) {
          auto it = m->find(key(i));
          ASSERT_EQ(b->has_value(), it != m->end()) << key(i);
          if (*b) {
            ASSERT_EQ((*b)->to_string(), it->second);
          }
        }
      }
      for (Dir d : {Dir::Forward, Dir::Reverse, Dir::Alternate}) {
        auto b = drain(blob.range(Bound::unbounded(), Bound::unbounded(), bsnap), d);
        auto p = drain(plain.tree.range(Bound::unbounded(), Bound::unbounded(), psnap), d);
        ASSERT_TRUE(b) << b.error().debug();
        ASSERT_EQ(*b, *p);
        if (m) {
          ASSERT_EQ(*b, Pairs(m->begin(), m->end()));
        }
        auto lo = Bound::included(S("a2")), hi = Bound::excluded(S("b3"));
        ASSERT_EQ(*drain(blob.range(lo, hi, bsnap), d), *drain(plain.tree.range(lo, hi, psnap), d));
        for (const char* pre : {"a", "b1", "c", "z", ""}) {
          auto bp = drain(blob.prefix(S(pre), bsnap), d);
          ASSERT_TRUE(bp) << bp.error().debug();
          ASSERT_EQ(*bp, *drain(plain.tree.prefix(S(pre), psnap), d)) << pre;
        }
      }
    };

    SeqNo bsnap = 0, psnap = 0;
    std::map<std::string, std::string> snap_model;
    for (int op = 0; op < 250; ++op) {
      const int kind = static_cast<int>(rng() % 100);
      if (kind < 65) {
        const std::string k = key(static_cast<int>(rng() % 40));
        const std::string v = value_of(k, op, sizes[rng() % std::size(sizes)]);
        bs.put(blob, k, v);
        ps.put(plain, k, v);
        model[k] = v;
      } else if (kind < 78) {
        const std::string k = key(static_cast<int>(rng() % 40));
        bs.put(blob, k, std::nullopt);
        ps.put(plain, k, std::nullopt);
        model.erase(k);
      } else if (kind < 88) {
        bs.flush(blob, bsnap);
        ps.flush(plain, psnap);
      } else if (kind < 94) {
        // Keep the snapshot's versions: the watermark is the snapshot.
        const auto ids_before = blob.index().blob_file_id_counter().get();
        ASSERT_TRUE(blob.compact(MergeAll(), bsnap));
        ASSERT_TRUE(plain.tree.compact(MergeAll(), psnap));
        // Only relocation writes blob files in a merge.
        relocations += blob.index().blob_file_id_counter().get() > ids_before;
      } else if (kind < 97) {
        bsnap = bs.visible.get();
        psnap = ps.visible.get();
        snap_model = model;
      } else {
        // Bulk load of fresh keys, some of them large.
        auto bi = BlobIngestion::create(blob);
        auto pi = Ingestion::create(plain.tree);
        ASSERT_TRUE(bi && pi);
        for (int i = 0; i < 5; ++i) {
          const std::string k = "c" + std::to_string(900 + ingest_round * 10 + i);
          const std::string v = value_of(k, op, sizes[rng() % std::size(sizes)]);
          ASSERT_TRUE(bi->write(S(k), S(v)));
          ASSERT_TRUE(pi->write(S(k), S(v)));
          model[k] = v;
        }
        ++ingest_round;
        ASSERT_TRUE(std::move(*bi).finish());
        ASSERT_TRUE(std::move(*pi).finish());
      }
      if (op % 25 == 24) {
        ASSERT_NO_FATAL_FAILURE(check(bs.visible.get(), ps.visible.get(), &model));
        if (bsnap > 0) {
          ASSERT_NO_FATAL_FAILURE(check(bsnap, psnap, &snap_model));
        }
      }
    }
    ASSERT_GT(blob_items(blob.index()), 0u);
    ASSERT_GT(relocations, 0);
    ASSERT_TRUE(blob.compact(MergeAll(), bs.visible.get()));
    ASSERT_NO_FATAL_FAILURE(check(bs.visible.get(), ps.visible.get(), &model));
  }
}

// The threshold decides per value; tombstones stay in the tables; threshold 0 separates all.
TEST(BlobTree, FlushSeparatesAtTheThreshold) {
  struct Case {
    std::uint32_t threshold;
    std::vector<std::size_t> sizes;
    std::uint64_t separated;
  };
  const Case cases[] = {
      {4096, {4095, 4096, 10}, 1},
      {4096, {1, 100, 4095}, 0},  // no blob file at all
      {0, {0, 5, 4096}, 3},
  };
  for (const auto& c : cases) {
    Store s;
    s.opts = kv(c.threshold);
    BlobTree t = open_blob(s);
    EXPECT_TRUE(fs::is_directory(t.blobs_folder()));
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      s.put(t, "k" + std::to_string(i), std::string(c.sizes[i], 'x'));
    }
    s.put(t, "gone", std::nullopt);
    s.flush(t);
    EXPECT_EQ(blob_items(t.index()), c.separated) << c.threshold;
    EXPECT_EQ(t.index().current_version().blob_files()->size(), c.separated ? 1u : 0u);
    EXPECT_EQ(blob_files_on_disk(t).size(), c.separated ? 1u : 0u);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto v = t.get(S("k" + std::to_string(i)), s.visible.get());
      ASSERT_TRUE(v && *v);
      EXPECT_EQ((*v)->size(), c.sizes[i]);
    }
    EXPECT_FALSE(*t.get(S("gone"), s.visible.get()));
  }
}

// With threshold 0 empty values live in blob files too: a file whose stale values add up to
// all of its bytes may still hold live empty values and must stay.
TEST(BlobTree, FileWithLiveEmptyValuesIsNotDroppedAsStale) {
  struct Case {
    const char* name;
    std::string stale;  // the overwritten value of "a"
  };
  const Case cases[] = {{"empty stale value", ""}, {"all bytes stale", std::string(100, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.opts = kv(0, 0.0f, 1.0f);
    BlobTree t = open_blob(s);
    s.put(t, "a", c.stale);
    s.put(t, "b", "");
    s.flush(t);
    s.put(t, "a", "new");
    s.flush(t);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));
    auto b = t.get(S("b"), s.visible.get());
    ASSERT_TRUE(b) << b.error().debug();
    ASSERT_TRUE(*b);
    EXPECT_EQ((*b)->size(), 0u);
    EXPECT_EQ((*t.get(S("a"), s.visible.get()))->to_string(), "new");
  }
}

// Ingested values are split by the threshold; what the memtable held goes in inline.
TEST(BlobTree, IngestionSeparatesLargeValues) {
  Store s;
  s.opts = kv(4096);
  BlobTree t = open_blob(s);
  s.put(t, "m", std::string(8000, 'm'));
  auto ing = BlobIngestion::create(t);
  ASSERT_TRUE(ing);
  ASSERT_TRUE(ing->write(S("a"), S(std::string(10, 'a'))));
  ASSERT_TRUE(ing->write(S("b"), S(std::string(5000, 'b'))));
  auto refused = ing->write(S("b"), S("again"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io().message, "next key in ingestion must be greater than last key");
  ASSERT_TRUE(std::move(*ing).finish());
  EXPECT_EQ(blob_items(t.index()), 1u);  // only "b"
  const SeqNo now = s.visible.get();
  EXPECT_EQ((*t.get(S("a"), now))->to_string(), std::string(10, 'a'));
  EXPECT_EQ((*t.get(S("b"), now))->to_string(), std::string(5000, 'b'));
  EXPECT_EQ((*t.get(S("m"), now))->to_string(), std::string(8000, 'm'));

  // Without writes the finish still publishes a version, with the blob list unchanged.
  const auto before = t.index().current_version();
  auto empty = BlobIngestion::create(t);
  ASSERT_TRUE(empty && std::move(*empty).finish());
  EXPECT_EQ(t.index().current_version().id(), before.id() + 1);
  EXPECT_EQ(t.index().current_version().blob_files()->size(), before.blob_files()->size());
  EXPECT_EQ(blob_files_on_disk(t).size(), 1u);
}

// Overwrites make the old blob file stale; the next merge copies its live values into a new
// file, unlists and deletes the old one, and the blobs folder shrinks.
// Whatever the umask, the tables, blob files, versions and folders written along the way are
// the owner's alone.
TEST(BlobTree, CompactionRelocatesStaleBlobFilesAndReclaimsSpace) {
  pakri::testing::ScopedUmask mask(022);
  Store s;
  s.opts = kv(4096, 0.5f, 1.0f);
  BlobTree t = open_blob(s);
  std::map<std::string, std::string> model;
  auto put = [&](int i, int version) {
    const std::string k = "k" + std::to_string(100 + i);
    model[k] = value_of(k, version, 8192);
    s.put(t, k, model[k]);
  };
  for (int i = 0; i < 20; ++i) put(i, 0);
  s.flush(t);  // blob file 0
  for (int i = 0; i < 15; ++i) put(i, 1);
  s.flush(t);  // blob file 1
  EXPECT_EQ(blob_files_on_disk(t), (std::set<std::string>{"0", "1"}));
  const std::uint64_t before = bytes_on_disk(t.blobs_folder());

  // The first merge drops the old versions and counts them stale: file 0 is 75% stale.
  ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));
  const auto stats = t.index().current_version().gc_stats()->entries();
  ASSERT_TRUE(stats.contains(0));
  EXPECT_EQ(stats.at(0).len, 15u);
  EXPECT_FALSE(stats.contains(1));

  // The second merge relocates the five live values of file 0.
  ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));
  // Old states go once no snapshot needs them; with them the last handles of file 0.
  ASSERT_TRUE(t.index().maintenance(s.visible.get()));
  {
    const Version v = t.index().current_version();
    EXPECT_FALSE(v.blob_files()->contains(0));
    EXPECT_TRUE(v.blob_files()->contains(1));
    ASSERT_TRUE(v.blob_files()->contains(2));
    EXPECT_EQ(v.blob_files()->at(2)->file->meta().item_count, 5u);
    EXPECT_TRUE(v.gc_stats()->empty());
  }
  EXPECT_EQ(blob_files_on_disk(t), (std::set<std::string>{"1", "2"}));
  EXPECT_LT(bytes_on_disk(t.blobs_folder()), before - 14 * 8192);
  EXPECT_EQ(*drain(t.range(Bound::unbounded(), Bound::unbounded(), s.visible.get()), Dir::Forward),
            Pairs(model.begin(), model.end()));

  // A wholly stale file is not copied: the merge unlists it and its file goes.
  for (int i = 0; i < 15; ++i) put(i, 2);
  s.flush(t);  // blob file 3
  ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));
  ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));
  ASSERT_TRUE(t.index().maintenance(s.visible.get()));
  EXPECT_FALSE(t.index().current_version().blob_files()->contains(1));
  EXPECT_EQ(blob_files_on_disk(t), (std::set<std::string>{"2", "3"}));
  EXPECT_EQ(*drain(t.range(Bound::unbounded(), Bound::unbounded(), s.visible.get()), Dir::Reverse),
            Pairs(model.begin(), model.end()));
  EXPECT_EQ(pakri::testing::not_owner_only(s.dir / "tree"), std::vector<std::string>{});
}

// Always the same decision.
class Fixed final : public CompactionStrategy {
 public:
  explicit Fixed(Choice c) : c_(std::move(c)) {}
  std::string get_name() const override { return "Fixed"; }
  std::vector<std::pair<Slice, Slice>> get_config() const override { return {}; }
  Choice choose(const Version&, const Config&, const HiddenSet&, bool) const override { return c_; }

 private:
  Choice c_;
};

std::set<BlobFileId> listed_blob_files(const BlobTree& t) {
  std::set<BlobFileId> out;
  for (const auto& [id, b] : *t.index().current_version().blob_files()) out.insert(id);
  return out;
}

// Three equally stale files: the age cutoff lets through the oldest share of them.
TEST(BlobTree, AgeCutoffPicksTheOldestStaleFiles) {
  struct Case {
    float age;
    std::set<BlobFileId> after;  // listed blob files after the relocating merge
  };
  const Case cases[] = {
      {0.0f, {0, 1, 2, 3}},
      {0.5f, {1, 2, 3, 4}},  // 3 x 0.5 = 1.5 -> the oldest one
      {1.0f, {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    Store s;
    s.opts = kv(16, 0.1f, c.age);
    BlobTree t = open_blob(s);
    for (const char* p : {"a", "b", "c"}) {
      for (int i = 0; i < 4; ++i) s.put(t, p + std::to_string(i), value_of(p, i, 64));
      s.flush(t);
    }
    for (const char* p : {"a", "b", "c"}) s.put(t, p + std::string("0"), value_of(p, 9, 64));
    s.flush(t);
    ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));  // files 0..2 now 25% stale
    ASSERT_EQ(t.index().current_version().gc_stats()->entries().size(), 3u);
    ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));
    EXPECT_EQ(listed_blob_files(t), c.after);
    for (const char* p : {"a", "b", "c"}) {
      for (int i = 0; i < 4; ++i) {
        auto v = t.get(S(p + std::to_string(i)), s.visible.get());
        ASSERT_TRUE(v && *v);
        EXPECT_EQ((*v)->to_string(), value_of(p, i == 0 ? 9 : i, 64));
      }
    }
  }
}

// A stale file that a table outside the merge still points into stays where it is.
TEST(BlobTree, FileSharedWithTablesOutsideTheMergeIsNotRelocated) {
  Store s;
  s.opts = kv(16, 0.1f, 1.0f);
  s.block_size = 1;  // a block per entry, so tiny output tables roll after every key
  BlobTree t = open_blob(s);
  for (int i = 0; i < 4; ++i) s.put(t, "a" + std::to_string(i), value_of("a", i, 64));
  s.flush(t);
  s.put(t, "a0", value_of("a", 9, 64));
  s.flush(t);
  // Tiny output tables: one key each, so file 0's live values sit in three tables.
  std::set<TableId> all;
  t.index().current_version().for_each_table([&](const TablePtr& x) { all.insert(x->id); });
  ASSERT_TRUE(t.compact(Fixed(Choice::merge(CompactionInput{all, 6, 6, 1})), s.visible.get()));
  ASSERT_TRUE(t.index().current_version().gc_stats()->entries().contains(0));
  TableId holder = 0;
  t.index().current_version().for_each_table([&](const TablePtr& x) {
    if (x->key_range.min == S("a1")) holder = x->id;
  });
  ASSERT_NE(holder, 0u);
  ASSERT_TRUE(t.compact(Fixed(Choice::merge(CompactionInput{{holder}, 6, 6, 1})), s.visible.get()));
  EXPECT_EQ(listed_blob_files(t), (std::set<BlobFileId>{0, 1}));
  // Merging every table that points into it lets it go.
  ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));
  EXPECT_EQ(listed_blob_files(t), (std::set<BlobFileId>{1, 2}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*t.get(S("a" + std::to_string(i)), s.visible.get()))->to_string(),
              value_of("a", i == 0 ? 9 : i, 64));
  }
}

// A reader holding an old snapshot keeps reading a relocated file until it lets go.
TEST(BlobTree, IteratorKeepsRelocatedFileReadable) {
  Store s;
  s.opts = kv(16, 0.1f, 1.0f);
  BlobTree t = open_blob(s);
  for (int i = 0; i < 4; ++i) s.put(t, "k" + std::to_string(i), value_of("k", i, 100));
  s.flush(t);
  s.put(t, "k0", value_of("k", 9, 100));
  s.flush(t);
  ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));
  auto it = t.guard_range(Bound::unbounded(), Bound::unbounded(), s.visible.get());
  ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));  // relocates file 0
  EXPECT_FALSE(t.index().current_version().blob_files()->contains(0));
  EXPECT_TRUE(fs::exists(t.blobs_folder() / "0"));
  int n = 0;
  while (auto g = it->next()) {
    ASSERT_TRUE(*g);
    EXPECT_TRUE((*g)->is_separated());
    auto kv = (*g)->into_inner();
    ASSERT_TRUE(kv) << kv.error().debug();
    ++n;
  }
  EXPECT_EQ(n, 4);
  it.reset();
  ASSERT_TRUE(t.index().maintenance(s.visible.get()));
  EXPECT_FALSE(fs::exists(t.blobs_folder() / "0"));
}

// The blob file id counter continues past the listed files after a reopen; files of an
// unfinished ingestion (as a crash leaves them) are deleted and their ids reused safely.
TEST(BlobTree, ReopenContinuesBlobIdsAndDeletesOrphans) {
  Store s;
  s.opts = kv(64);
  {
    BlobTree t = open_blob(s);
    EXPECT_EQ(t.index().blob_file_id_counter().get(), 0u);
  }
  {
    BlobTree t = open_blob(s);  // empty tree reopened
    EXPECT_EQ(t.index().blob_file_id_counter().get(), 0u);
    for (int round = 0; round < 2; ++round) {
      s.put(t, "k" + std::to_string(round), std::string(100, 'a' + round));
      s.flush(t);
    }
    auto ing = BlobIngestion::create(t);
    ASSERT_TRUE(ing);
    ASSERT_TRUE(ing->write(S("z"), S(std::string(100, 'z'))));
    // Dropped unfinished: its blob file 2 stays behind on disk, listed nowhere.
  }
  {
    BlobTree t = open_blob(s);
    EXPECT_EQ(blob_files_on_disk(t), (std::set<std::string>{"0", "1"}));
    EXPECT_EQ(t.index().blob_file_id_counter().get(), 2u);
    s.put(t, "k2", std::string(100, 'c'));
    s.flush(t);
    EXPECT_EQ(blob_files_on_disk(t), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_FALSE(*t.get(S("z"), s.visible.get()));
    EXPECT_EQ((*t.get(S("k2"), s.visible.get()))->to_string(), std::string(100, 'c'));
  }
  BlobTree t = open_blob(s);
  EXPECT_EQ(t.index().blob_file_id_counter().get(), 3u);
  EXPECT_EQ((*t.get(S("k0"), s.visible.get()))->to_string(), std::string(100, 'a'));
}

// Damage in a blob file reaches readers and the relocating merge as an error value.
TEST(BlobTree, DamagedBlobFileIsAnError) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path&);
  };
  const Case cases[] = {
      {"flipped value byte",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(kBlobEntryHeaderSize + 3 + 50);  // inside the first value
         f.put('#');
       }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 60); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.opts = kv(64, 0.0f, 1.0f);
    BlobTree t = open_blob(s);
    for (int i = 0; i < 3; ++i) s.put(t, "k0" + std::to_string(i), value_of("k", i, 200));
    s.flush(t);
    s.put(t, "k02", value_of("k", 7, 200));
    s.flush(t);
    ASSERT_TRUE(t.compact(MergeAll(), s.visible.get()));  // file 0 now partly stale
    c.damage(t.blobs_folder() / "0");

    const SeqNo now = s.visible.get();
    EXPECT_FALSE(t.get(S("k00"), now));
    EXPECT_FALSE(drain(t.range(Bound::unbounded(), Bound::unbounded(), now), Dir::Forward));
    EXPECT_FALSE(drain(t.prefix(S("k0"), now), Dir::Reverse));
    const auto version = t.index().current_version().id();
    EXPECT_FALSE(t.compact(MergeAll(), now));
    EXPECT_EQ(t.index().current_version().id(), version);  // nothing published
    EXPECT_TRUE(t.index().hidden_tables().empty());
    EXPECT_EQ((*t.get(S("k02"), now))->to_string(), value_of("k", 7, 200));  // other file
  }
}

// A child overwrites, flushes and compacts (relocating blob files), reporting each flushed
// round; the parent kills it at a random moment and checks the reopened tree holds the last
// reported round or the one after, reads every value, and keeps no blob file it does not list.
TEST(BlobTree, ReopenAfterKillKeepsFlushedValuesAndNoStrayBlobFiles) {
  const char* env = std::getenv("LEDRA_CRASH_ROUNDS");
  const int rounds = env ? std::atoi(env) : 3;
  constexpr int kKeys = 30;
  auto model_of = [](int acked) {  // state after flushed rounds 0..acked-1
    std::map<std::string, std::string> m;
    const std::size_t sizes[] = {100, 5000, 9000};
    for (int r = 0; r < acked; ++r) {
      for (int j = 0; j < 10; ++j) {
        const std::string k = "k" + std::to_string(100 + (r * 7 + j * 3) % kKeys);
        m[k] = value_of(k, r, sizes[(r + j) % 3]);
      }
    }
    return m;
  };
  std::mt19937 rng(11);
  for (int round = 0; round < rounds; ++round) {
    Store s;
    s.opts = kv(4096, 0.2f, 1.0f, 64 * 1024);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto opened = BlobTree::open(s.config());
      if (!opened) _exit(2);
      BlobTree t = std::move(*opened);
      for (int r = 0;; ++r) {
        const auto want = model_of(r + 1);
        const auto before = model_of(r);
        for (const auto& [k, v] : want) {
          auto it = before.find(k);
          if (it == before.end() || it->second != v) s.put(t, k, v);
        }
        t.rotate_memtable();
        {
          auto lock = t.index().get_flush_lock();
          if (!t.flush(s.visible.get())) _exit(3);
        }
        const int n = r + 1;
        if (write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
        if (r % 2 == 1 && !t.compact(MergeAll(), s.visible.get())) _exit(5);
      }
    }
    close(fds[1]);
    int acked = 0;
    const int want = 1 + static_cast<int>(rng() % 12);
    for (int got = 0; got < want; ++got) {
      int n = 0;
      if (read(fds[0], &n, sizeof n) != sizeof n) break;
      acked = n;
    }
    usleep(rng() % 20000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    for (int n = 0; read(fds[0], &n, sizeof n) == sizeof n;) acked = n;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    BlobTree t = open_blob(s);
    auto got = drain(t.range(Bound::unbounded(), Bound::unbounded(), ~0ull >> 1), Dir::Forward);
    ASSERT_TRUE(got) << got.error().debug();
    const auto a = model_of(acked), b = model_of(acked + 1);
    EXPECT_TRUE(*got == Pairs(a.begin(), a.end()) || *got == Pairs(b.begin(), b.end()))
        << "round " << round << " acked " << acked;
    std::set<std::string> listed;
    BlobFileId max_id = 0;
    for (BlobFileId id : listed_blob_files(t)) {
      listed.insert(std::to_string(id));
      max_id = std::max(max_id, id);
    }
    EXPECT_EQ(blob_files_on_disk(t), listed) << "round " << round;
    if (!listed.empty()) {
      EXPECT_GT(t.index().blob_file_id_counter().get(), max_id);
    }
  }
}

// The relocator reads each file in its own order: an ingested value (blob entry at seqno 0)
// and an older flushed value of the same key in another file are both copied.
TEST(BlobRelocator, SameKeyInTwoFilesWithUnrelatedBlobSeqnos) {
  TempDir dir;
  SequenceNumberCounter ids;
  const KvSeparationOptions opts = kv(1);
  auto write_file = [&](std::vector<std::tuple<std::string, SeqNo, std::string>> entries) {
    auto w = blob::MultiWriter::create(ids, dir.path(), 0, nullptr);
    std::vector<BlobIndirection> out;
    for (const auto& [k, s, v] : entries) {
      const auto vh =
          *w->write(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()), s,
                    std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
      out.push_back({vh, static_cast<std::uint32_t>(v.size())});
    }
    auto files = std::move(*w).finish();
    return std::pair{make_version_blob_file(std::move(files->at(0))), out};
  };
  // File 0 from a flush: k@5 and a dropped older k@3, then m@4. File 1 from an ingestion: k.
  auto [flushed, fi] =
      write_file({{"k", 5, "flushed-k5"}, {"k", 3, "flushed-k3"}, {"m", 4, "flushed-m4"}});
  auto [ingested, ii] = write_file({{"k", 0, "ingested-k"}});

  auto r = BlobRelocator::create({flushed, ingested}, ids, dir.path(), 0, nullptr, opts);
  ASSERT_TRUE(r);
  // The merge's order: k@9 (ingested, global seqno 9), k@5, m@4; k@3 was dropped.
  std::vector<std::pair<std::string, BlobIndirection>> moved;
  for (const auto& [key, seqno, ind] : std::vector<std::tuple<std::string, SeqNo, BlobIndirection>>{
           {"k", 9, ii[0]}, {"k", 5, fi[0]}, {"m", 4, fi[2]}}) {
    auto m = r->relocate(S(key), seqno, ind);
    ASSERT_TRUE(m) << key << "@" << seqno << ": " << m.error().debug();
    moved.emplace_back(key, *m);
  }
  auto files = std::move(*r).finish();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  auto cache = Cache::with_capacity_bytes(1 << 20);
  const blob::BlobFileList list{{files->at(0).id(), files->at(0)}};
  const char* want[] = {"ingested-k", "flushed-k5", "flushed-m4"};
  for (std::size_t i = 0; i < moved.size(); ++i) {
    const auto item = InternalValue::from_components(
        S(moved[i].first), Slice(moved[i].second.encode_into_vec()), 1, ValueType::Indirection);
    auto got = blob::resolve_value_handle(0, dir.path(), *cache, list, 0, item);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->second.to_string(), want[i]);
  }

  // An indirection behind the file's read position is damage, reported as an error.
  auto again = BlobRelocator::create({flushed}, ids, dir.path(), 0, nullptr, opts);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->relocate(S("m"), 4, fi[2]));
  EXPECT_FALSE(again->relocate(S("k"), 5, fi[0]));
}

}  // namespace
}  // namespace ledra
