// Helpers shared by the kelpo tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelpo/database.h"
#include "ledra/compaction/strategy.h"
#include "ledra/slice.h"

namespace kelpo::test_util {

inline ledra::Slice S(std::string_view s) { return ledra::Slice(s); }

// Opens or creates the database at `path` with one worker; null (after a failed expectation)
// when that fails.
inline std::shared_ptr<Database> open_db(const std::filesystem::path& path,
                                         const std::vector<std::string>& names,
                                         const CreateOptions& options = {}) {
  Config c = Config::make_new(path);
  c.worker_thread_count = 1;
  auto db = Database::open(c, names, options);
  EXPECT_TRUE(db) << (db ? "" : db.error().debug());
  return db ? *db : nullptr;
}

// Merges every table into the last level.
class MergeAll final : public ledra::CompactionStrategy {
 public:
  std::string get_name() const override { return "MergeAll"; }
  std::vector<std::pair<ledra::Slice, ledra::Slice>> get_config() const override { return {}; }
  ledra::Choice choose(const ledra::Version& v, const ledra::Config&, const ledra::HiddenSet&,
                       bool) const override {
    std::set<ledra::TableId> ids;
    v.for_each_table([&](const ledra::TablePtr& t) { ids.insert(t->id); });
    if (ids.empty()) return ledra::Choice::nothing();
    return ledra::Choice::merge(ledra::CompactionInput{ids, 6, 6, 64ull << 20});
  }
};

}  // namespace kelpo::test_util
