#include "kelpo/database.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kelpo/test_util.h"
#include "pakri/test_util.h"

namespace kelpo {
namespace {

namespace fs = std::filesystem;
using pakri::testing::TempDir;

using test_util::S;

std::shared_ptr<Database> open_db(const fs::path& path, const std::vector<std::string>& names,
                                  const CreateOptions& options = {}) {
  Config c = Config::make_new(path);
  c.worker_thread_count = 1;
  auto db = Database::open(c, names, options);
  EXPECT_TRUE(db) << (db ? "" : db.error().debug());
  return db ? *db : nullptr;
}

std::string get(Database& db, const std::string& ks, std::string_view key) {
  Keyspace k = db.keyspace(ks);
  if (!k) return "<no keyspace>";
  auto v = k->get(S(key));
  if (!v) return "<error>";
  return *v ? (*v)->to_string() : "<none>";
}

// Keyspaces are named in the meta keyspace with their options: a reopen finds them by name
// whatever names (if any) the caller passes, with the options they were created with.
TEST(Database, KeyspaceNamesAndOptionsAreStoredInTheMetaKeyspace) {
  TempDir dir;
  const fs::path path = dir / "db";
  CreateOptions small;
  small.max_memtable_size = 12345;
  {
    auto db = open_db(path, {"a", "b"}, small);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->keyspace("a")->id(), 1u);
    EXPECT_EQ(db->keyspace("b")->id(), 2u);
    ASSERT_TRUE(db->keyspace("a")->insert(S("k"), S("in a")));
    ASSERT_TRUE(db->keyspace("b")->insert(S("k"), S("in b")));
    // Lookup-or-create: known names keep their keyspace, a new one takes the next id.
    auto more = db->create_keyspaces({"b", "c", "c"});
    ASSERT_TRUE(more);
    EXPECT_EQ((*more)[0], db->keyspace("b"));
    EXPECT_EQ((*more)[1]->id(), 3u);
    EXPECT_EQ((*more)[1], (*more)[2]);
    ASSERT_TRUE((*more)[1]->insert(S("k"), S("in c")));
  }
  struct Case {
    const char* label;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"no names", {}}, Case{"other order", {"c", "b", "a"}}}) {
    SCOPED_TRACE(c.label);
    auto db = open_db(path, c.names);
    ASSERT_TRUE(db);
    EXPECT_EQ(get(*db, "a", "k"), "in a");
    EXPECT_EQ(get(*db, "b", "k"), "in b");
    EXPECT_EQ(get(*db, "c", "k"), "in c");
    EXPECT_EQ(db->keyspace("c")->id(), 3u);
    EXPECT_EQ(db->keyspace("a")->options().max_memtable_size, 12345u);
    EXPECT_EQ(db->keyspace("c")->options().max_memtable_size, CreateOptions{}.max_memtable_size);
  }
}

// A database of the first layout named no keyspace: its keyspaces are adopted in the order
// the caller names them, and named from then on.
TEST(Database, FirstLayoutKeyspacesAreAdoptedByPosition) {
  TempDir dir;
  const fs::path path = dir / "db";
  {
    auto db = open_db(path, {"a", "b"});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->keyspace("b")->insert(S("k"), S("in b")));
  }
  {
    // A meta keyspace without names, as the first layout left it.
    auto empty = open_db(dir / "empty", {});
    ASSERT_TRUE(empty);
  }
  fs::remove_all(path / "keyspaces" / "0");
  fs::copy(dir / "empty" / "keyspaces" / "0", path / "keyspaces" / "0",
           fs::copy_options::recursive);
  {
    auto db = open_db(path, {"a", "b"});
    ASSERT_TRUE(db);
    EXPECT_EQ(get(*db, "b", "k"), "in b");
  }
  auto db = open_db(path, {});
  ASSERT_TRUE(db);
  EXPECT_EQ(get(*db, "b", "k"), "in b");
  EXPECT_FALSE(fs::exists(path / "quarantine"));
}

}  // namespace
}  // namespace kelpo
