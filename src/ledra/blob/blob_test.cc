// Blob files: the indirection encoding, writers and rolling, scans and merges, point reads
// through the cache, recovery of a blobs folder, and the stale-value statistics.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "ledra/blob/blob_file.h"
#include "ledra/blob/gc_stats.h"
#include "ledra/blob/reader.h"
#include "ledra/blob/writer.h"
#include "ledra/test_util.h"
#include "pakri/test_util.h"

namespace ledra {
namespace {

using blob::MultiWriter;

using test_util::B;

// Offset 300 needs two varint bytes: its low seven bits, 0x2C, with the continuation bit give
// 0xAC, and the rest gives 0x02. File id 5, on-disk size 20 and size 40 fit in one byte each,
// which makes five bytes.
TEST(BlobIndirection, EncodingAndTruncation) {
  const BlobIndirection ind{ValueHandle{5, 300, 20}, 40};
  EXPECT_EQ(ind.encode_into_vec(), (std::vector<std::uint8_t>{0xAC, 0x02, 0x05, 0x14, 0x28}));
  auto back = BlobIndirection::decode_from(ind.encode_into_vec());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ind);
  const auto bytes = ind.encode_into_vec();
  // Tries each proper prefix, from no bytes to four. With n = 1 the cut falls inside the two-byte
  // offset, with the other lengths between fields, and both must give the same error.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto cut = BlobIndirection::decode_from(std::span(bytes.data(), n));
    ASSERT_FALSE(cut.has_value()) << n;
    EXPECT_EQ(cut.error().io().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(cut.error().io().message, "could not read byte");
  }
  EXPECT_EQ(ValueHandle({5, 300, 20}).debug(),
            "ValueHandle { blob_file_id: 5, offset: 300, on_disk_size: 20 }");
}

// The files hold the shared handles; handles[i] belongs to the i-th pair passed to write_values.
struct Written {
  std::vector<BlobFile> files;
  std::vector<std::pair<std::string, ValueHandle>> handles;
};

// Writes the pairs in the order given, all with one seqno, and finishes the writer. The counter is
// taken by value, yet the rolling test sees its own counter advance, so copies share one count.
// Checks use EXPECT because the ASSERT macros cannot be used in a function that returns a value.
Written write_values(const std::filesystem::path& folder, SequenceNumberCounter ids,
                     const std::vector<std::pair<std::string, std::string>>& kvs,
                     std::uint64_t target, CompressionType c = CompressionType::None,
                     std::shared_ptr<DescriptorTable> desc = nullptr, SeqNo seqno = 1) {
  auto w = MultiWriter::create(ids, folder, 0, desc);
  EXPECT_TRUE(w.has_value());
  w->use_target_size(target).use_compression(c);
  Written out;
  for (const auto& [k, v] : kvs) {
    auto h = w->write(B(k), seqno, B(v));
    EXPECT_TRUE(h.has_value());
    out.handles.emplace_back(k, *h);
  }
  auto files = std::move(*w).finish();
  EXPECT_TRUE(files.has_value());
  out.files = std::move(*files);
  return out;
}

TEST(BlobWriter, EntrySizesAndRollingAtTarget) {
  pakri::testing::TempDir dir;
  SequenceNumberCounter ids(1);
  // 1-byte key and empty value: 39 bytes. Target 78: the second entry fills the file exactly
  // and still lands in it; the third goes to a new file; finish deletes nothing but empties.
  auto w = write_values(dir.path(), ids, {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}, 78);
  ASSERT_EQ(w.files.size(), 2u);
  // File ids start at the counter's 1. The size in the handle is 0 because it covers the stored
  // value only, while the next entry's offset of 39 also includes the 38-byte header and the
  // one-byte key.
  EXPECT_EQ(w.handles[0].second, (ValueHandle{1, 0, 0}));
  EXPECT_EQ(w.handles[1].second, (ValueHandle{1, 39, 0}));
  EXPECT_EQ(w.handles[2].second, (ValueHandle{2, 0, 0}));
  EXPECT_EQ(w.handles[3].second, (ValueHandle{2, 39, 0}));
  // The rotation after "d" left an empty third file, which finish deleted.
  EXPECT_EQ(ids.get(), 4u);
  // Ids 1, 2 and 3 were handed out, so the counter stands at 4: deleting the empty file does not
  // give its id back.
  EXPECT_FALSE(std::filesystem::exists(dir / "3"));
  EXPECT_EQ(w.files[0].meta().item_count, 2u);
  EXPECT_EQ(w.files[1].meta().key_range.min.to_string(), "c");
  EXPECT_EQ(w.files[1].meta().key_range.max.to_string(), "d");
  // The checksum covers the whole finished file, metadata included, not just the entries.
  EXPECT_EQ(w.files[0].checksum(), Checksum(hash128(pakri::testing::read_file(dir / "1"))));
}

// Makes a real write fail through the process file size limit, then checks that the error sticks
// to the writer.
TEST(BlobWriter, FailedWriteStopsTheWriter) {
  pakri::testing::TempDir dir;
  auto w = MultiWriter::create(SequenceNumberCounter(1), dir.path(), 0, nullptr);
  ASSERT_TRUE(w.has_value());
  const std::string value(1000, 'v');
  bool failed = false;
  {
    // Exceeding the limit raises SIGXFSZ, which kills the process by default. With the signal
    // ignored, the write call returns an error instead.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered; the hard limit stays, so the old value can be put back
    // without privileges.
    rlimit l = old;
    l.rlim_cur = 100 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &l);
    // Each entry takes 38 + 6 + 1000 bytes, so 1000 of them come to about ten times the limit. The
    // loop accepts a failure at whichever write reports it, as buffering may delay it.
    for (int i = 0; i < 1000 && !failed; ++i) {
      failed = !w->write(B(fmt::format("k{:05}", i)), 1, B(value)).has_value();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  // Asserted only after the limit and the signal handler are restored: a fatal assertion returns
  // from the test at once and would leave both changed for later tests.
  ASSERT_TRUE(failed);
  // The limit is lifted by now, so this write could succeed on its own; it fails because of the
  // earlier error, and so does finish.
  EXPECT_FALSE(w->write(B("zz"), 1, B(value)).has_value());
  EXPECT_FALSE(std::move(*w).finish().has_value());
}

TEST(BlobWriter, CompressedSizesInMeta) {
  pakri::testing::TempDir dir;
  const std::string big(5000, 'x');
  for (auto c : {CompressionType::None, CompressionType::Lz4}) {
    // Different starting ids give the two passes different file names, 0 and 10.
    auto w = write_values(dir.path(), SequenceNumberCounter(c == CompressionType::Lz4 ? 10 : 0),
                          {{"k1", big}, {"k2", big}}, 1 << 20, c);
    ASSERT_EQ(w.files.size(), 1u);
    const auto& m = w.files[0].meta();
    EXPECT_EQ(m.uncompressed_size, 10000u);
    if (c == CompressionType::Lz4) {
      EXPECT_LT(m.file_size, 1000u);
    } else {
      // Two values of 5000 bytes each; entry headers and keys are not counted.
      EXPECT_EQ(m.file_size, 10000u);
    }
    // Recovery reads the same meta block back.
    auto r = blob::recover_blob_files(dir.path(), {{m.id, w.files[0].checksum()}}, 0, nullptr);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->first.size(), 1u);
    const auto& back = r->first[0].meta();
    EXPECT_EQ(back.file_size, m.file_size);
    EXPECT_EQ(back.uncompressed_size, m.uncompressed_size);
    EXPECT_EQ(back.compression, c);
    EXPECT_EQ(back.key_range, m.key_range);
    EXPECT_EQ(back.item_count, 2u);
    // Leaves the folder empty for the next pass, where this file would otherwise turn up as an
    // orphan.
    std::filesystem::remove(dir / std::to_string(m.id));
  }
}

// Both files contain "k", with seqno 7 in file 1 and seqno 9 in file 2, and only file 2 is
// compressed. That covers the tie between equal keys and a merge over mixed compression.
TEST(BlobScanner, ScansAndMergesInKeyOrder) {
  pakri::testing::TempDir dir;
  auto a = write_values(dir.path(), SequenceNumberCounter(1), {{"a", "1"}, {"k", "a7"}, {"x", "3"}},
                        1 << 20, CompressionType::None, nullptr, 7);
  auto b = write_values(dir.path(), SequenceNumberCounter(2), {{"b", "2"}, {"k", "b9"}}, 1 << 20,
                        CompressionType::Lz4, nullptr, 9);
  auto s = blob::Scanner::open(dir / "1", 1);
  ASSERT_TRUE(s.has_value());
  int n = 0;
  // An empty optional ends the scan, while a read error arrives as a present optional holding an
  // error, so both levels are checked.
  while (auto x = s->next()) {
    ASSERT_TRUE(x->has_value());
    EXPECT_EQ((*x)->second, a.handles[static_cast<std::size_t>(n)].second.offset);
    ++n;
  }
  EXPECT_EQ(n, 3);
  std::vector<blob::Scanner> scanners;
  // The id passed to open is what the merged items later report as blob_file_id.
  scanners.push_back(std::move(*blob::Scanner::open(dir / "1", 1)));
  scanners.push_back(std::move(*blob::Scanner::open(dir / "2", 2)));
  blob::MergeScanner merge(std::move(scanners));
  std::vector<std::string> order;
  while (auto x = merge.next()) {
    ASSERT_TRUE(x->has_value());
    order.push_back(fmt::format("{}:{}@{}", (*x)->entry.key.to_string(), (*x)->entry.seqno,
                                (*x)->blob_file_id));
  }
  // Keys ascend, and for equal keys the higher seqno comes first, so k:9 from file 2 precedes k:7
  // from file 1.
  EXPECT_EQ(order, (std::vector<std::string>{"a:7@1", "b:9@2", "k:9@2", "k:7@1", "x:7@1"}));
}

TEST(BlobScanner, DamagedEntryIsAnError) {
  pakri::testing::TempDir dir;
  write_values(dir.path(), SequenceNumberCounter(1), {{"a", "value-a"}, {"b", "value-b"}}, 1 << 20);
  auto bytes = pakri::testing::read_file(dir / "1");
  // The value starts at byte 39, after the 38-byte header and the one-byte key, so this flips a
  // bit in its third byte.
  bytes[38 + 1 + 2] ^= 1;  // inside the first value
  pakri::testing::write_file(dir / "1", bytes);
  auto s = blob::Scanner::open(dir / "1", 1);
  auto x = s->next();
  ASSERT_TRUE(x.has_value());
  ASSERT_FALSE(x->has_value());
  EXPECT_EQ(x->error().kind(), Error::Kind::ChecksumMismatch);
  // The scan ends after the error and does not go on to the intact second entry.
  EXPECT_FALSE(s->next().has_value());
}

// Builds the item a table would hold for a separated value. The size is the uncompressed length,
// which differs from the handle's on-disk size when the value is compressed.
InternalValue indirection_item(const std::string& key, const ValueHandle& vh, std::uint32_t size) {
  return InternalValue::new_indirection(Slice(key),
                                        Slice(BlobIndirection{vh, size}.encode_into_vec()), 5);
}

// Runs with and without a descriptor table and for both compression types, since each combination
// has to return the same bytes.
TEST(ResolveValueHandle, ReadsThroughTheCache) {
  for (bool with_desc : {false, true}) {
    for (auto c : {CompressionType::None, CompressionType::Lz4}) {
      pakri::testing::TempDir dir;
      auto desc = with_desc ? std::make_shared<DescriptorTable>(8) : nullptr;
      const std::string big(300, 'q');
      auto w = write_values(dir.path(), SequenceNumberCounter(1),
                            {{"key1", "small"}, {"key2", big}}, 1 << 20, c, desc);
      blob::BlobFileList list;
      for (auto& f : w.files) list.emplace(f.id(), f);
      Cache cache(1 << 20, 1);
      for (const auto& [k, v] :
           {std::pair<std::string, std::string>{"key1", "small"}, {"key2", big}}) {
        const ValueHandle vh = w.handles[k == "key1" ? 0 : 1].second;
        auto r = blob::resolve_value_handle(
            0, dir.path(), cache, list, 1,
            indirection_item(k, vh, static_cast<std::uint32_t>(v.size())));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->first.to_string(), k);
        EXPECT_EQ(r->second.to_string(), v);
      }
      // One cache entry for each of the two values read.
      EXPECT_EQ(cache.len(), 2u);
      // A hit needs neither the list nor the file.
      std::filesystem::remove(dir / "1");
      // An open descriptor could still read the removed file, so the empty list matters as well:
      // with no blob file to look up, only the cache can supply the value.
      auto hit = blob::resolve_value_handle(0, dir.path(), cache, {}, 1,
                                            indirection_item("key2", w.handles[1].second, 300));
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->second.to_string(), big);
      // Plain values pass through.
      auto plain = blob::resolve_value_handle(0, dir.path(), cache, {}, 1,
                                              InternalValue::new_value(Slice("k"), Slice("v"), 1));
      EXPECT_EQ(plain->second.to_string(), "v");
    }
  }
}

TEST(ResolveValueHandle, DamageAndUnknownFilesAreErrorsWithNothingCached) {
  pakri::testing::TempDir dir;
  auto w = write_values(dir.path(), SequenceNumberCounter(1), {{"key1", "value-one"}}, 1 << 20);
  blob::BlobFileList list;
  for (auto& f : w.files) list.emplace(f.id(), f);
  const ValueHandle vh = w.handles[0].second;
  Cache cache(1 << 20, 1);

  // Not a listed blob file.
  auto unknown = blob::resolve_value_handle(0, dir.path(), cache, list, 1,
                                            indirection_item("key1", ValueHandle{77, 0, 9}, 9));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), Error::Kind::Unrecoverable);
  // Not an indirection at all.
  auto garbage = blob::resolve_value_handle(
      0, dir.path(), cache, list, 1,
      InternalValue::new_indirection(Slice("key1"), Slice(std::string("\xff\xff", 2)), 1));
  // Both bytes have the varint continuation bit set, so the first field never ends and decoding
  // runs out of input. That surfaces as an I/O error, not as Unrecoverable.
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind(), Error::Kind::Io);
  // Damaged on disk.
  auto bytes = pakri::testing::read_file(dir / "1");
  // Skips the 38-byte header and the four-byte key to reach the fourth byte of the value.
  bytes[vh.offset + 38 + 4 + 3] ^= 0x10;
  pakri::testing::write_file(dir / "1", bytes);
  auto damaged =
      blob::resolve_value_handle(0, dir.path(), cache, list, 1, indirection_item("key1", vh, 9));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), Error::Kind::ChecksumMismatch);
  // None of the three failures may leave an entry, or a later read would be answered from the
  // cache instead of reporting the error.
  EXPECT_EQ(cache.len(), 0u);
}

TEST(RecoverBlobFiles, ReportsOrphansAndMissingFilesAndDeletesNothing) {
  pakri::testing::TempDir dir;
  auto w = write_values(dir.path(), SequenceNumberCounter(1), {{"a", "1"}}, 1 << 20);
  auto orphan = write_values(dir.path(), SequenceNumberCounter(99), {{"b", "2"}}, 1 << 20);
  pakri::testing::write_file(dir / ".DS_Store", {1});
  pakri::testing::write_file(dir / "._1", {1});
  // File 1 is listed and present, file 2 is listed but absent, and file 99 is present but not
  // listed. The dot files must count neither as orphans nor as bad names.
  const std::vector<std::pair<BlobFileId, Checksum>> expected = {{1, w.files[0].checksum()},
                                                                 {2, Checksum(5)}};
  auto scan = blob::scan_blob_folder(dir.path(), expected, 0, nullptr);
  ASSERT_TRUE(scan.has_value()) << scan.error().display();
  ASSERT_EQ(scan->files.size(), 1u);
  EXPECT_EQ(scan->files[0].id(), 1u);
  EXPECT_EQ(scan->files[0].checksum(), w.files[0].checksum());
  EXPECT_EQ(scan->orphans, std::vector<std::filesystem::path>{dir / "99"});
  EXPECT_EQ(scan->missing, std::vector<BlobFileId>{2});

  // scan_blob_folder returns missing files as data, whereas recover_blob_files turns a missing
  // file into an error.
  auto strict = blob::recover_blob_files(dir.path(), expected, 0, nullptr);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind(), Error::Kind::Unrecoverable);
  for (const char* name : {"1", "99", ".DS_Store", "._1"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }

  // With only file 1 expected, the orphan 99 is no error; it comes back in the second part of the
  // result.
  auto ok = blob::recover_blob_files(dir.path(), {{1, w.files[0].checksum()}}, 0,
                                     std::make_shared<DescriptorTable>(4));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first.size(), 1u);
  EXPECT_EQ(ok->second.size(), 1u);

  // A name that is not a number and does not start with a dot fails the recovery, even though the
  // listed file is intact.
  pakri::testing::write_file(dir / "notanumber", {1});
  auto bad = blob::recover_blob_files(dir.path(), {{1, w.files[0].checksum()}}, 0, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Unrecoverable);
}

TEST(BlobFile, DeletedFileGoesWithItsLastHandle) {
  pakri::testing::TempDir dir;
  auto desc = std::make_shared<DescriptorTable>(8);
  auto w = write_values(dir.path(), SequenceNumberCounter(1), {{"a", "1"}}, 1 << 20,
                        CompressionType::None, desc);
  // The writer has left an open descriptor in the table, under tree id 0 and file id 1; the last
  // check needs it to be there first.
  EXPECT_NE(desc->get(FileKind::Blob, 0, 1), nullptr);
  BlobFile f = w.files[0];
  // Drops the other handle, so that f is the sole owner. The mark alone removes nothing, as the
  // next check shows.
  w.files.clear();
  f.mark_as_deleted();
  EXPECT_TRUE(std::filesystem::exists(dir / "1"));
  { BlobFile last = std::move(f); }
  EXPECT_FALSE(std::filesystem::exists(dir / "1"));
  // Inner's destructor also makes the accessor forget the file, so the table no longer keeps its
  // descriptor.
  EXPECT_EQ(desc->get(FileKind::Blob, 0, 1), nullptr);
}

// Each entry reads as item count, uncompressed bytes, on-disk bytes, keyed by blob file id.
TEST(FragmentationMap, EncodingMergePruneAndDrops) {
  std::vector<std::uint8_t> empty;
  FragmentationMap().encode_into(empty);
  EXPECT_EQ(empty, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(FragmentationMap::decode_from(empty)->map().empty());

  FragmentationMap one({{7, {2, 100, 60}}});
  std::vector<std::uint8_t> bytes;
  one.encode_into(bytes);
  // A four-byte little-endian entry count, then 28 bytes per entry: an eight-byte id, a four-byte
  // item count and two eight-byte totals.
  std::vector<std::uint8_t> want = {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
  for (std::uint64_t v : {100ull, 60ull}) {
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(*FragmentationMap::decode_from(bytes), one);

  FragmentationMap target({{7, {2, 20, 10}}, {8, {1, 1, 1}}});
  // Merging adds field by field: 2 + 1, 20 + 10 and 10 + 5 for file 7, while file 8 is left as it
  // was.
  FragmentationMap({{7, {1, 10, 5}}}).merge_into(target);
  EXPECT_EQ(target, FragmentationMap({{7, {3, 30, 15}}, {8, {1, 1, 1}}}));

  pakri::testing::TempDir dir;
  auto w = write_values(dir.path(), SequenceNumberCounter(7), {{"a", "1"}}, 1 << 20);
  blob::BlobFileList list{{7, w.files[0]}};
  // Pruning keeps only ids present in the list. It works on a copy, so the next line starts again
  // from the full target.
  EXPECT_EQ(FragmentationMap(target).prune(list), FragmentationMap({{7, {3, 30, 15}}}));
  EXPECT_TRUE(FragmentationMap(target).prune({}).map().empty());

  FragmentationMap drops;
  // Plain values and tombstones refer to no blob file, so dropping them succeeds without adding an
  // entry.
  ASSERT_TRUE(drops.on_dropped(InternalValue::new_value(Slice("k"), Slice("v"), 1)));
  ASSERT_TRUE(drops.on_dropped(
      InternalValue::from_components(Slice("k"), Slice(), 1, ValueType::Tombstone)));
  EXPECT_TRUE(drops.map().empty());
  ASSERT_TRUE(drops.on_dropped(indirection_item("k", ValueHandle{4, 0, 30}, 50)));
  ASSERT_TRUE(drops.on_dropped(indirection_item("k", ValueHandle{4, 90, 10}, 20)));
  // Two drops from file 4 add up to 50 + 20 uncompressed and 30 + 10 on-disk bytes.
  EXPECT_EQ(drops, FragmentationMap({{4, {2, 70, 40}}}));
  // A lone byte with the continuation bit set is a truncated varint; here it is reported as
  // Unrecoverable, unlike in resolve_value_handle.
  auto bad = drops.on_dropped(InternalValue::new_indirection(Slice("k"), Slice("\x80"), 1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Unrecoverable);

  // Ends inside the third entry.
  std::vector<std::uint8_t> three;
  FragmentationMap({{1, {1, 1, 1}}, {2, {2, 2, 2}}, {3, {3, 3, 3}}}).encode_into(three);
  // Keeps the count, two whole entries and 10 of the third entry's 28 bytes, so the cut falls
  // inside its item count.
  three.resize(4 + 28 * 2 + 10);
  auto cut = FragmentationMap::decode_from(three);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().io().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace ledra
