// Helpers shared by the kelpo tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelpo/database.h"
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

}  // namespace kelpo::test_util
