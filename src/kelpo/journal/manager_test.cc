#include "kelpo/journal/manager.h"

#include <gtest/gtest.h>

#include "pakri/test_util.h"

namespace kelpo {
namespace {

using pakri::testing::TempDir;
using pakri::testing::write_file;

struct FakeProgress : FlushProgress {
  explicit FakeProgress(std::string n) : name_(std::move(n)) {}
  const std::string& name() const override { return name_; }
  std::optional<ledra::SeqNo> highest_persisted_seqno() const override { return persisted; }
  std::string name_;
  std::optional<ledra::SeqNo> persisted;
};

TEST(JournalManager, DeletesOldestFirstOnceEveryKeyspaceFlushed) {
  TempDir dir;
  auto a = std::make_shared<FakeProgress>("a");
  auto b = std::make_shared<FakeProgress>("b");
  JournalManager m;
  for (int i = 0; i < 3; ++i) {
    const auto path = dir / (std::to_string(i) + ".jnl");
    write_file(path, std::vector<std::uint8_t>(10, 1));
    // Journal i holds a up to 10 * (i + 1), and b up to 5 in the oldest only.
    std::vector<EvictionWatermark> w = {{a, 10u * (i + 1)}};
    if (i == 0) w.push_back({b, 5});
    m.enqueue({path, w, 100});
  }
  EXPECT_EQ(m.disk_space_used(), 300u);

  // Nothing flushed: nothing goes.
  ASSERT_TRUE(m.maintenance());
  EXPECT_EQ(m.sealed_journal_count(), 3u);

  // a has flushed everything, b not enough: the oldest stays, so the newer ones stay too.
  a->persisted = 100;
  b->persisted = 4;
  ASSERT_TRUE(m.maintenance());
  EXPECT_EQ(m.sealed_journal_count(), 3u);
  EXPECT_TRUE(std::filesystem::exists(dir / "2.jnl"));

  b->persisted = 5;
  ASSERT_TRUE(m.maintenance());
  EXPECT_EQ(m.sealed_journal_count(), 0u);
  EXPECT_EQ(m.disk_space_used(), 0u);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(std::filesystem::exists(dir / (std::to_string(i) + ".jnl")));
}

TEST(JournalManager, FailedDeleteIsReturnedAndKeepsTheEntry) {
  TempDir dir;
  auto a = std::make_shared<FakeProgress>("a");
  a->persisted = 10;
  JournalManager m;
  m.enqueue({dir / "missing.jnl", {{a, 1}}, 50});
  auto r = m.maintenance();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io().kind, IoErrorKind::NotFound);
  EXPECT_EQ(m.sealed_journal_count(), 1u);
}

// A cleanup deletes outside the supervisor's lock while a journal may be sealed: a failed
// delete puts that journal and the ones after it back ahead of the newly sealed one.
TEST(JournalManager, FailedDeleteOutsideTheLockPutsTheRestBackInOrder) {
  TempDir dir;
  auto a = std::make_shared<FakeProgress>("a");
  a->persisted = 10;
  JournalManager m;
  for (int i = 0; i < 3; ++i) {
    const auto path = dir / (std::to_string(i) + ".jnl");
    if (i != 1) write_file(path, std::vector<std::uint8_t>(10, 1));
    m.enqueue({path, {{a, 1}}, 100});
  }
  auto gone = m.take_flushed();
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(m.disk_space_used(), 0u);
  m.enqueue({dir / "3.jnl", {{a, 20}}, 100});

  auto r = JournalManager::delete_in_order(gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io().kind, IoErrorKind::NotFound);
  ASSERT_EQ(gone.size(), 2u);
  m.put_back(std::move(gone));

  EXPECT_FALSE(std::filesystem::exists(dir / "0.jnl"));
  EXPECT_TRUE(std::filesystem::exists(dir / "2.jnl"));
  ASSERT_EQ(m.sealed_journal_count(), 3u);
  EXPECT_EQ(m.items()[0].path, dir / "1.jnl");
  EXPECT_EQ(m.items()[1].path, dir / "2.jnl");
  EXPECT_EQ(m.items()[2].path, dir / "3.jnl");
  EXPECT_EQ(m.disk_space_used(), 300u);
}

}  // namespace
}  // namespace kelpo
