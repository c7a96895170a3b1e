/*
 * Runs the in-memory backend through the shared conformance suite, then checks how the registry
 * picks, replaces and reports factories. The last test checks that a prefix iterator stays a
 * snapshot while its backend changes or goes away. Registry tests mostly use local registries; the
 * one that writes the process-wide defaults leaves Kelpo without a usable factory again, so later
 * tests see it fail as before.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "storage/backend_conformance.h"
#include "storage/backend_registry.h"
#include "storage/in_memory_backend.h"

namespace zuruver::storage {
namespace {

// The factory ignores its path argument, since this backend is built without one. The final lambda
// names the case after the parameter, so the name may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(InMemory, BackendConformance,
                         ::testing::Values(BackendConformanceParam{
                             "in_memory", 0x00020000u,
                             [](const std::string&) {
                               return std::make_shared<InMemoryBackend>();
                             }}),
                         [](const auto& info) { return info.param.name; });

TEST(BackendRegistry, DefaultKindsAndMessages) {
  Config cfg;
  auto reg = BackendRegistry::default_registry();
  // Kind 0 does have a factory here, so the error comes from that factory and names
  // backend_feature, not backend_kind.
  auto rocks = reg.create(BackendKind::RocksDb, "/nowhere", cfg);
  ASSERT_FALSE(rocks.has_value());
  EXPECT_EQ(rocks.error().to_string(),
            "Validation error on backend_feature: RocksDB backend requires the 'rocksdb' feature");

  auto mem = reg.create(BackendKind::InMemory, "/nowhere", cfg);
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ((*mem)->capabilities(), 0x00020000u);
  auto all = (*mem)->scan(BackendPartition::Default);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());

  // Until the Kelpo component registers its factory, kind 1 has none.
  BackendRegistry empty;
  auto kelpo = empty.create(BackendKind::Kelpo, "/nowhere", cfg);
  ASSERT_FALSE(kelpo.has_value());
  EXPECT_EQ(kelpo.error().to_string(),
            "Validation error on backend_kind: no factory registered for backend 'kelpo'");
  // A default-constructed registry holds no factories, not even those default_registry() adds, so
  // RocksDb now fails on backend_kind.
  EXPECT_EQ(empty.create(BackendKind::RocksDb, "", cfg).error().to_string(),
            "Validation error on backend_kind: no factory registered for backend 'rocksdb'");
}

TEST(BackendRegistry, RegisteredFactoryGetsPathAndErrorsPassThrough) {
  Config cfg;
  auto reg = BackendRegistry::default_registry();
  std::string seen;
  // The lambda holds a reference to the local `seen`, so it goes into this registry only and not
  // into the process-wide defaults, where it would outlive the test.
  reg.register_factory(BackendKind::Kelpo, [&](const std::string& path, const Config&) {
    seen = path;
    return Result<std::shared_ptr<StorageBackend>>(
        std::unexpected(Error::io(IoError::other("KelpoError: Locked"))));
  });
  auto r = reg.create(BackendKind::Kelpo, "/db/path", cfg);
  EXPECT_EQ(seen, "/db/path");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "IO error: KelpoError: Locked");

  // Registering again replaces the factory.
  reg.register_factory(BackendKind::Kelpo, in_memory_factory);
  EXPECT_TRUE(reg.create(BackendKind::Kelpo, "/db/path", cfg).has_value());
}

TEST(BackendRegistry, DefaultFactoriesReachLaterRegistries) {
  Config cfg;
  BackendRegistry::register_default_factory(BackendKind::Kelpo, in_memory_factory);
  auto r = BackendRegistry::default_registry().create(BackendKind::Kelpo, "", cfg);
  EXPECT_TRUE(r.has_value());
  // A null factory becomes an empty std::function, which would throw if called; create must report
  // an error instead. This also withdraws the in-memory factory set above from registries built
  // later in the process.
  BackendRegistry::register_default_factory(BackendKind::Kelpo, nullptr);
  EXPECT_FALSE(BackendRegistry::default_registry().create(BackendKind::Kelpo, "", cfg));
}

TEST(BackendPartition, NamesInKeyspaceOrder) {
  // The index in this table is the enum's numeric value, so renumbering a partition fails here.
  const char* want[] = {"default",    "tombstone_storage", "compressed_archive",
                        "tombstones", "namespace_index",   "payload_index",
                        "text_index", "sparse_index",      "internal_metadata",
                        "versions"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(partition_name(static_cast<BackendPartition>(i)), want[i]);
}

// Prefix iterators copy lazily; changes and the backend's end must not show through.
TEST(InMemoryBackendScan, LongPrefixStaysASnapshotAcrossChangesAndTeardown) {
  using P = BackendPartition;
  auto b = std::make_unique<InMemoryBackend>();
  std::vector<Bytes> keys;
  // Zero padding makes byte order equal numeric order: "p/00002" sorts before "p/00010", while
  // "p/2" would sort after "p/10". The scans can then be compared with `keys` directly.
  for (int i = 0; i < 5000; ++i) keys.push_back(fmt::format("p/{:05}", i));
  for (const auto& k : keys) ASSERT_TRUE(b->put(P::Default, k, "v" + k).has_value());
  // Sorts just after the last "p/" key, so an iterator that runs past its prefix picks it up and
  // fails.
  ASSERT_TRUE(b->put(P::Default, "q/0", "other").has_value());

  // Reads at most n items and stops early at the end, so SIZE_MAX means the rest. An ASSERT in
  // here leaves only the lambda, not the test.
  auto drain = [](ScanIterator& it, std::vector<Bytes>& out, std::size_t n) {
    while (n-- > 0) {
      auto item = it.next();
      if (!item) return;
      ASSERT_TRUE(item->has_value());
      EXPECT_EQ((*item)->second, "v" + (*item)->first);
      out.push_back((*item)->first);
    }
  };
  struct Case {
    const char* name;
    std::size_t read_before;
    std::function<void(InMemoryBackend&)> change;
  };
  // The first number is how many items are read before the change. After 10 reads, "p/04000x"
  // lands ahead of the iterator, between 04000 and 04001; the batch deletes a key ahead of
  // position 1000 and adds "p/", which sorts before everything already read.
  const std::vector<Case> cases = {
      {"put ahead", 10, [](auto& m) { (void)m.put(P::Default, "p/04000x", "late"); }},
      {"remove ahead", 300, [](auto& m) { (void)m.remove(P::Default, "p/04999"); }},
      {"batch", 1000,
       [](auto& m) {
         (void)m.write_batch({BackendWriteOp::del(P::Default, "p/01500"),
                              BackendWriteOp::put(P::Default, "p/", "x")});
       }},
      {"nothing", 0, [](auto&) {}},
  };
  for (const auto& c : cases) {
    auto it = b->scan_prefix_iter(P::Default, "p/");
    ASSERT_TRUE(it.has_value());
    std::vector<Bytes> seen;
    drain(**it, seen, c.read_before);
    c.change(*b);
    drain(**it, seen, SIZE_MAX);
    EXPECT_EQ(seen, keys) << c.name;
    // Restore the set for the next case.
    auto all = b->scan_prefix(P::Default, "p/");
    ASSERT_TRUE(all.has_value());
    // Removing whatever the scan found also clears the extra keys a case added, which putting
    // `keys` back alone would leave behind.
    for (auto& [k, v] : *all) (void)b->remove(P::Default, k);
    for (const auto& k : keys) (void)b->put(P::Default, k, "v" + k);
  }

  auto it = b->scan_prefix_iter(P::Default, "p/");
  ASSERT_TRUE(it.has_value());
  std::vector<Bytes> seen;
  // 200 items are read while the backend lives and the other 4800 after it is gone, so the
  // iterator has to keep its data alive itself.
  drain(**it, seen, 200);
  b.reset();  // the iterator outlives its backend
  drain(**it, seen, SIZE_MAX);
  EXPECT_EQ(seen, keys);
}

}  // namespace
}  // namespace zuruver::storage
