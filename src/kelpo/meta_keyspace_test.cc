/*
 * Checks the meta tree's configuration, and that names and options put into it come back through
 * the lookup methods. Each test builds its own database folder and supervisor, and the lookup
 * tests write pairs directly into the tree with store() instead of calling create_keyspaces.
 * Absent entries are expected as empty results, damaged names and options of unknown ids as
 * errors.
 */
#include "kelpo/meta_keyspace.h"

#include <gtest/gtest.h>

#include "pakri/test_util.h"

namespace kelpo {
namespace {

using pakri::testing::TempDir;

// The folder is declared before the supervisor, so it is destroyed after it and outlasts the
// journal file inside.
struct MetaDb {
  TempDir dir;
  Supervisor sup;
  MetaDb() {
    auto w = journal::Writer::create_new(dir / "0.jnl");
    EXPECT_TRUE(w);
    sup = std::make_shared<SupervisorInner>(Config::make_new(dir.path()),
                                            std::make_shared<Journal>(std::move(*w)));
  }
};

// Stores the pairs straight into the meta tree at one sequence number (what the bulk
// ingestion does for a new keyspace).
void store(MetaKeyspace& meta, const std::vector<std::pair<Bytes, Bytes>>& kvs,
           ledra::SeqNo seqno) {
  // The sequence numbers are picked by hand and the supervisor's counters are not advanced; the
  // lookups still find the pairs because they read at the highest number.
  for (const auto& [k, v] : kvs) {
    meta.tree().insert(ledra::Slice(std::span<const std::uint8_t>(k)),
                       ledra::Slice(std::span<const std::uint8_t>(v)), seqno);
  }
}

TEST(MetaKeyspace, TreeConfiguration) {
  MetaDb db;
  const ledra::Config c = meta_tree_config(*db.sup);
  EXPECT_EQ(c.path, db.dir / "keyspaces" / "0");
  EXPECT_EQ(c.data_block_hash_ratio_policy, ledra::HashRatioPolicy{8.0f});
  EXPECT_EQ(c.data_block_restart_interval_policy, ledra::RestartIntervalPolicy{1});
  // Asked at level 6 to show that the single policy entry also covers deep levels.
  EXPECT_EQ(c.data_block_compression_policy.get(6), ledra::CompressionType::None);
  EXPECT_TRUE(c.expect_point_read_hits);
  EXPECT_FALSE(c.kv_separation_opts);
  EXPECT_EQ(c.cache, db.sup->config.cache);
}

TEST(MetaKeyspace, ResolvesNamesAndReadsOptionsBack) {
  MetaDb db;
  auto meta = MetaKeyspace::create_new(db.sup);
  ASSERT_TRUE(meta);
  // On an empty tree a lookup succeeds with no name.
  EXPECT_FALSE(meta->resolve_id(1).value());

  CreateOptions o;
  o.max_memtable_size = 1 << 20;
  o.compaction_strategy = FifoStrategy{1 << 30, 60};
  store(*meta, o.to_kvs(1, "items"), 0);
  store(*meta, CreateOptions{}.to_kvs(2, "other"), 1);

  EXPECT_EQ(meta->resolve_id(1).value(), "items");
  EXPECT_EQ(meta->resolve_id(2).value(), "other");
  EXPECT_FALSE(meta->resolve_id(3).value());
  auto v = meta->get_kv_for_config(1, "max_memtable_size");
  // Two checks in one: the read succeeded, and the option is present.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->size(), 8u);
  EXPECT_FALSE(meta->get_kv_for_config(1, "no_such_option").value());

  auto back = meta->read_options(1);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(back->max_memtable_size, 1u << 20);
  EXPECT_EQ(back->compaction_strategy, o.compaction_strategy);
  // An id that was never stored has no options: an error, not a stop.
  EXPECT_FALSE(meta->read_options(9));
}

TEST(MetaKeyspace, NameThatIsNotUtf8IsAnError) {
  MetaDb db;
  auto meta = MetaKeyspace::create_new(db.sup);
  ASSERT_TRUE(meta);
  // The key is a proper name key, so the lookup itself succeeds; 0xFF can never occur in UTF-8, so
  // only the check of the value can fail.
  store(*meta, {{encode_name_key(4), Bytes{0xFF, 0xFE}}}, 0);
  auto r = meta->resolve_id(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io().kind, IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace kelpo
