#include "storage/log/wal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/log.h"
#include "storage/crc32c.h"
#include "storage/test_util.h"
#include "storage/log/wal_test_util.h"

namespace zuruver::storage {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

using testing::bytes;
using testing::kAnyPayload;
using testing::str;

std::unique_ptr<WalWriter> open_writer(const std::string& path,
                                       WalSyncMode mode = WalSyncMode::EveryAppend,
                                       std::optional<std::uint64_t> group = {}) {
  WalWriterOptions o;
  o.sync_mode = mode;
  o.group_size = group;
  o.validator = kAnyPayload;
  auto w = WalWriter::open(path, o);
  EXPECT_TRUE(w.has_value()) << w.error().to_string();
  return w ? std::move(*w) : nullptr;
}

std::vector<std::string> read_all(const std::string& path) {
  auto r = WalReader::open(path, kAnyPayload);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<std::string> out;
  if (!r) return out;
  for (;;) {
    auto rec = (*r)->next_record();
    EXPECT_TRUE(rec.has_value());
    if (!rec || !*rec) break;
    out.push_back(str(**rec));
  }
  return out;
}

void append_all(WalWriter& w, const std::vector<std::string>& recs) {
  for (const auto& r : recs) ASSERT_TRUE(w.append(bytes(r)).has_value());
}

// Frames one record as the writer would, for hand-built files.
std::string framed(const std::string& payload, ChainHash* chain) {
  std::vector<std::uint8_t> out;
  frame_record(out, bytes(payload), chain);
  return std::string(out.begin(), out.end());
}

std::string header_bytes(std::uint16_t format) {
  auto h = WalHeader::create(format).serialize();
  return std::string(h.begin(), h.end());
}

TEST(WalHeader, GoldenBytes) {
  WalHeader h;
  h.magic = 0x4C415754;  // "TWAL"
  h.format_version = 3;
  h.serializer_version = 1;
  h.created_ms = 0x0000018C5A2B3C4Dull;
  auto b = h.serialize();
  const std::uint8_t want16[16] = {'T',  'W',  'A',  'L',  3,    0,    1, 0,
                                   0x4D, 0x3C, 0x2B, 0x5A, 0x8C, 0x01, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), want16, 16), 0);
  const std::uint32_t crc = crc32c(want16, 16);
  EXPECT_EQ(b[16], crc & 0xFF);
  EXPECT_EQ(b[19], crc >> 24);
  auto back = WalHeader::deserialize(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->created_ms, h.created_ms);
  EXPECT_EQ(back->crc, crc);
  EXPECT_EQ(back->trailer_size(), 64u);
}

TEST(WalHeader, RefusalsInOrder) {
  auto good = WalHeader::create().serialize();
  auto with = [&](int at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    // Keep the CRC right so only the field under test is wrong.
    std::uint32_t c = crc32c(b.data(), 16);
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    return b;
  };
  auto short_hdr = WalHeader::deserialize(std::span(good.data(), 19));
  EXPECT_EQ(short_hdr.error().to_string(),
            "WAL error: Invalid WAL header size: expected 20, got 19");
  auto magic = WalHeader::deserialize(with(0, 'X'));
  EXPECT_EQ(magic.error().kind(), ErrorKind::IncompatibleFormat);
  EXPECT_EQ(magic.error().to_string(),
            "Incompatible binary format: expected magic [84, 87, 65, 76], version 3, found magic "
            "[88, 87, 65, 76], version 3. Hint: WAL format: expected magic [84, 87, 65, 76], "
            "found [88, 87, 65, 76]");
  auto v4 = WalHeader::deserialize(with(4, 4));
  EXPECT_EQ(v4.error().kind(), ErrorKind::IncompatibleFormat);
  EXPECT_TRUE(v4.error().to_string().ends_with(
      "Hint: WAL format: file version 4 is newer than this software (max 3)"));
  auto v0 = WalHeader::deserialize(with(4, 0));
  EXPECT_EQ(v0.error().to_string(),
            "WAL version mismatch: expected 3, found 0. Hint: Delete WAL dir or run dump/restore "
            "before upgrading.");
  auto bad_crc = good;
  bad_crc[16] ^= 0xFF;
  auto crc = WalHeader::deserialize(bad_crc);
  EXPECT_TRUE(crc.error().to_string().starts_with("WAL error: WAL header CRC mismatch: stored=0x"));
  log::CaptureSink cap;
  EXPECT_TRUE(WalHeader::deserialize(with(6, 2)).has_value());
  EXPECT_FALSE(cap.messages("zuruver::wal", log::Level::warn).empty());
}

// What reached stable storage, as reported by the sync hook: (path, size) in sync order.
std::vector<std::pair<std::string, std::uint64_t>>& synced() {
  static std::vector<std::pair<std::string, std::uint64_t>> v;
  return v;
}

class SyncWatch {
 public:
  SyncWatch() {
    synced().clear();
    set_sync_observer([](int fd) {
      char buf[4096];
      ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
      struct stat st {};
      ::fstat(fd, &st);
      synced().emplace_back(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
                            static_cast<std::uint64_t>(st.st_size));
    });
  }
  ~SyncWatch() { set_sync_observer(nullptr); }
  // Position of the first sync of `path` at `size` (any size when none), or -1.
  static int find(const std::string& path, std::optional<std::uint64_t> size = {}) {
    const std::string want =
        fs::canonical(fs::path(path).parent_path()) / fs::path(path).filename();
    for (std::size_t i = 0; i < synced().size(); ++i) {
      if (synced()[i].first == want && (!size || synced()[i].second == *size)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

TEST(WalWriter, NewFileHeaderAndFolderAreSynced) {
  TempDir dir;
  SyncWatch watch;
  auto w = open_writer(dir.file("a.wal"), WalSyncMode::Never);
  ASSERT_TRUE(w);
  EXPECT_EQ(fs::file_size(dir.file("a.wal")), 20u);
  EXPECT_EQ(w->records(), 0u);
  const int header = SyncWatch::find(dir.file("a.wal"), 20);
  EXPECT_GE(header, 0);
  EXPECT_GT(SyncWatch::find(dir.path().string()), header);
  // A rotation syncs the fresh file's header and then the folder holding both names.
  w->set_rotation_threshold(0);
  synced().clear();
  ASSERT_TRUE(w->append(bytes("x")).has_value());
  const int fresh = SyncWatch::find(dir.file("a.wal"), 20);
  EXPECT_GE(fresh, 0);
  EXPECT_GT(SyncWatch::find(dir.path().string()), fresh);
}

// A crash before the first sync can leave a torn or zero-filled header. Such a file holds no
// record: it is started afresh, not a reason to refuse the log.
TEST(WalWriter, ShortOrZeroFilledFileIsStartedAfresh) {
  TempDir dir;
  const std::string path = dir.file("b.wal");
  const std::vector<std::string> blanks = {header_bytes(3).substr(0, 1),
                                           header_bytes(3).substr(0, 19), std::string(20, '\0'),
                                           std::string(4096, '\0')};
  for (const auto& blank : blanks) {
    write_file(path, blank);
    EXPECT_TRUE(wal_file_is_blank(path).value());
    auto w = open_writer(path);
    ASSERT_TRUE(w) << blank.size();
    EXPECT_EQ(w->records(), 0u);
    EXPECT_EQ(fs::file_size(path), 20u);
    EXPECT_EQ(read_file(path + ".corrupt"), blank);
    fs::remove(path + ".corrupt");
    append_all(*w, {"rec"});
    w.reset();
    EXPECT_EQ(read_all(path), (std::vector<std::string>{"rec"}));
  }
  // A whole header that is damaged may belong to a log with records: still refused.
  std::string bad = header_bytes(3);
  bad[16] ^= 1;
  write_file(path, bad);
  EXPECT_FALSE(wal_file_is_blank(path).value());
  EXPECT_FALSE(WalWriter::open(path, {}).has_value());
  write_file(dir.file("c.wal"), "0123456789");
  auto rd = WalReader::open(dir.file("c.wal"));
  EXPECT_EQ(rd.error().to_string(), "WAL error: WAL file is truncated or too small for header");
}

TEST(WalWriter, ChainStartsAtZeroAndContinuesAfterReopen) {
  TempDir dir;
  const std::string path = dir.file("t.wal");
  {
    auto w = open_writer(path);
    append_all(*w, {"one", "two"});
  }
  ChainHash chain{};
  std::string file = read_file(path);
  // First record: L, payload, CRC, 32 zero bytes, then its own hash.
  std::string rec1 = framed("one", &chain);
  EXPECT_EQ(file.substr(20, rec1.size()), rec1);
  EXPECT_EQ(file.substr(20 + 4 + 3 + 4, 32), std::string(32, '\0'));
  ChainHash after_two = chain;
  framed("two", &after_two);
  {
    auto w = open_writer(path);
    EXPECT_EQ(w->records(), 2u);
    EXPECT_EQ(w->last_hash(), after_two);
    append_all(*w, {"three"});
  }
  file = read_file(path);
  const std::size_t third = 20 + (3 + 72) * 2;
  EXPECT_EQ(file.substr(third + 4 + 5 + 4, 32), std::string(after_two.begin(), after_two.end()));
  EXPECT_EQ(read_all(path), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(WalWriter, TornTailIsCutAndQuarantinedWithNumberedBackups) {
  TempDir dir;
  const std::string path = dir.file("t.wal");
  auto tear_last_byte = [&] {
    std::string f = read_file(path);
    write_file(path, f.substr(0, f.size() - 1));
    return f;
  };
  {
    auto w = open_writer(path);
    append_all(*w, {"keep", "torn"});
  }
  std::string full = tear_last_byte();
  const std::size_t good_len = 20 + 4 + 72;
  {
    auto w = open_writer(path);
    EXPECT_EQ(w->records(), 1u);
    EXPECT_EQ(w->bytes(), good_len);
  }
  EXPECT_EQ(fs::file_size(path), good_len);
  EXPECT_EQ(read_file(path + ".corrupt"), full.substr(good_len, full.size() - 1 - good_len));
  // Next damage goes to ".corrupt.1"; with ".corrupt.1" taken too, to ".corrupt.2".
  write_file(path + ".corrupt.1", "taken");
  {
    auto w = open_writer(path);
    append_all(*w, {"x"});
  }
  tear_last_byte();
  open_writer(path);
  EXPECT_TRUE(fs::exists(path + ".corrupt.2"));
  EXPECT_EQ(read_file(path + ".corrupt.1"), "taken");
  EXPECT_EQ(read_all(path), (std::vector<std::string>{"keep"}));
}

TEST(WalWriter, QuarantinedTailIsSyncedBeforeTheCut) {
  TempDir dir;
  const std::string path = dir.file("q.wal");
  {
    auto w = open_writer(path);
    append_all(*w, {"one", "two"});
  }
  std::string f = read_file(path);
  write_file(path, f.substr(0, f.size() - 3));
  SyncWatch watch;
  auto w = open_writer(path);
  EXPECT_EQ(w->records(), 1u);
  const int copy = SyncWatch::find(path + ".corrupt", f.size() - 3 - (20 + 4 + 3 + 4 + 64));
  EXPECT_GE(copy, 0);
  EXPECT_GT(SyncWatch::find(dir.path().string()), copy);
}

// Rotated names carry the time in milliseconds; a name already taken (two rotations within one
// millisecond) must never be replaced.
TEST(WalWriter, RotatedNamesNeverReplaceEarlierOnes) {
  TempDir dir;
  const std::string path = dir.file("r.wal");
  const std::uint64_t now = unix_millis_now();
  for (std::uint64_t ms = now; ms < now + 2000; ++ms) {
    write_file(path + "." + std::to_string(ms), "taken");
  }
  auto w = open_writer(path);
  w->set_rotation_threshold(0);
  append_all(*w, {"a", "b"});  // each append rotates
  int taken = 0, rotated = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("r.wal.")) continue;
    EXPECT_TRUE(std::all_of(name.begin() + 6, name.end(), ::isdigit)) << name;
    (read_file(e.path().string()) == "taken" ? taken : rotated) += 1;
  }
  EXPECT_EQ(taken, 2000);
  EXPECT_EQ(rotated, 2);
}

TEST(WalWriter, LengthBoundsAreNeverAccepted) {
  TempDir dir;
  for (std::uint32_t bad_len : {0u, 10'000'001u}) {
    const std::string path = dir.file("b" + std::to_string(bad_len) + ".wal");
    ChainHash chain{};
    std::string f = header_bytes(3) + framed("good", &chain);
    std::string bogus(4, '\0');
    for (int i = 0; i < 4; ++i) bogus[i] = static_cast<char>(bad_len >> (8 * i));
    f += bogus + std::string(200, 'z');
    write_file(path, f);
    EXPECT_EQ(read_all(path), (std::vector<std::string>{"good"}));
    auto w = open_writer(path);
    EXPECT_EQ(w->records(), 1u);
    EXPECT_EQ(w->bytes(), 20u + 76u);
  }
}

TEST(WalWriter, DamagedMiddleRecordIsSteppedOverOnlyThroughTheChain) {
  TempDir dir;
  const std::string path = dir.file("m.wal");
  {
    auto w = open_writer(path);
    append_all(*w, {"alpha", "bravo", "charlie", "delta"});
  }
  std::string f = read_file(path);
  // Flip one payload byte of "bravo": its CRC fails, its trailer still links to "alpha".
  const std::size_t bravo = 20 + (4 + 5 + 4 + 64);
  f[bravo + 4] ^= 0x01;
  write_file(path, f);
  log::CaptureSink cap;
  EXPECT_EQ(read_all(path), (std::vector<std::string>{"alpha", "charlie", "delta"}));
  EXPECT_TRUE(cap.contains("Scan-forward bypassed corrupt bytes and recovered next transaction."));
  auto w = open_writer(path);
  EXPECT_EQ(w->records(), 3u);
  EXPECT_EQ(w->bytes(), f.size());  // nothing cut: the damage lies between good records
  EXPECT_FALSE(fs::exists(path + ".corrupt"));
}

// A caller controls payload bytes, so a payload can hold a complete frame of its own. After the
// record around it is damaged, that frame must not be taken for a record.
TEST(WalWriter, FramePlantedInsideAPayloadIsNeverReplayed) {
  for (std::uint16_t format : {std::uint16_t{3}, std::uint16_t{1}}) {
    TempDir dir;
    const std::string path = dir.file("p.wal");
    ChainHash chain{};
    ChainHash* c = format >= 3 ? &chain : nullptr;
    // The planted frame carries a well-formed trailer of its own (chained from zero).
    ChainHash planted_chain{};
    std::string planted = framed("DELETE-EVERYTHING", format >= 3 ? &planted_chain : nullptr);
    std::string f = header_bytes(format) + framed("first", c);
    const std::size_t victim = f.size();
    f += framed("value:" + planted + ":end", c);
    f += framed("after", c);
    // Tear the victim's length field, as a torn write of the record header would.
    f[victim] = '\xff';
    f[victim + 1] = '\xff';
    f[victim + 2] = '\xff';
    f[victim + 3] = '\x7f';
    write_file(path, f);
    auto got = read_all(path);
    for (const auto& r : got) EXPECT_NE(r, "DELETE-EVERYTHING") << "format " << format;
    EXPECT_EQ(got.front(), "first");
    auto w = open_writer(path);
    EXPECT_EQ(w->records(), got.size());
    // The cut tail was saved, not lost.
    EXPECT_TRUE(fs::exists(path + ".corrupt"));
  }
}

// Damage inside the first record whose length is intact loses that record only: its trailer
// still links to the zero start of the chain and vouches for the hash the next record carries.
// A frame planted inside its payload can only link to zero, and zero alone is never a link.
TEST(WalWriter, DamagedFirstRecordLosesOnlyThatRecord) {
  ChainHash planted_chain{};
  const std::string planted = framed("DELETE-EVERYTHING", &planted_chain);
  const std::string first = "value:" + planted + ":end";
  const std::size_t crc_at = 20 + 4 + first.size();
  struct Case {
    const char* name;
    std::size_t at;
  };
  for (const Case& c : {Case{"crc byte", crc_at + 2}, Case{"payload byte", 20 + 4 + 2},
                        Case{"planted payload byte", 20 + 4 + 6 + 4 + 3}}) {
    TempDir dir;
    const std::string path = dir.file("first.wal");
    {
      auto w = open_writer(path);
      append_all(*w, {first, "second", "third"});
    }
    std::string f = read_file(path);
    f[c.at] ^= 0x20;
    write_file(path, f);
    EXPECT_EQ(read_all(path), (std::vector<std::string>{"second", "third"})) << c.name;
    auto w = open_writer(path);
    EXPECT_EQ(w->records(), 2u) << c.name;
    EXPECT_EQ(w->contiguous_records(), 0u) << c.name;
    EXPECT_EQ(fs::file_size(path), f.size()) << c.name;  // nothing after the damage is cut
    append_all(*w, {"fourth"});
    w.reset();
    EXPECT_EQ(read_all(path), (std::vector<std::string>{"second", "third", "fourth"})) << c.name;
  }
}

// Before a file's first verified record the chain offers only its all-zero start, which a
// caller can forge inside a payload. Damage to the first record that leaves no intact link to
// that start (a torn length, a zeroed trailer) must not let such a frame in.
TEST(WalWriter, NoResyncBeforeTheFirstVerifiedRecord) {
  ChainHash planted_chain{};
  const std::string planted = framed("DELETE-EVERYTHING", &planted_chain);
  enum Damage { kTornLength, kZeroedTrailer };
  for (Damage d : {kTornLength, kZeroedTrailer}) {
    TempDir dir;
    const std::string path = dir.file("first.wal");
    ChainHash chain{};
    std::string f = header_bytes(3);
    const std::string first = "value:" + planted + ":end";
    f += framed(first, &chain);
    f += framed("after", &chain);
    if (d == kTornLength) {
      f[20] = '\x10';  // the length now ends inside the payload
      f[21] = f[22] = f[23] = '\0';
    } else {
      // A zero trailer links to zero and "vouches" for zero: neither may become a link.
      f[20 + 4 + 2] ^= 0x20;
      std::fill(f.begin() + 20 + 4 + first.size() + 4, f.begin() + 20 + 4 + first.size() + 68,
                '\0');
    }
    write_file(path, f);
    EXPECT_EQ(read_all(path), std::vector<std::string>{}) << d;
    auto w = open_writer(path);
    EXPECT_EQ(w->records(), 0u) << d;
    EXPECT_EQ(fs::file_size(path), 20u) << d;
    EXPECT_EQ(read_file(path + ".corrupt"), f.substr(20)) << d;
    // The writer starts a fresh chain there.
    append_all(*w, {"new"});
    w.reset();
    EXPECT_EQ(read_all(path), (std::vector<std::string>{"new"})) << d;
  }
}

TEST(WalWriter, RecordsAfterAGapAreCountedApart) {
  TempDir dir;
  const std::string path = dir.file("gap.wal");
  {
    auto w = open_writer(path);
    append_all(*w, {"a0", "a1", "a2", "a3", "a4"});
    EXPECT_EQ(w->contiguous_records(), 5u);
  }
  std::string f = read_file(path);
  f[20 + 2 * (4 + 2 + 4 + 64) + 4] ^= 0x01;  // damage a2's payload
  write_file(path, f);
  auto r = WalReader::open(path, kAnyPayload);
  ASSERT_TRUE(r.has_value());
  int n = 0;
  while ((*r)->next_record().value()) ++n;
  EXPECT_EQ(n, 4);
  EXPECT_EQ((*r)->contiguous_records(), 2u);
  auto w = open_writer(path);
  EXPECT_EQ(w->records(), 4u);
  EXPECT_EQ(w->contiguous_records(), 2u);
  const auto syncs = w->sync_count();
  ASSERT_TRUE(w->truncate_to_records(2).has_value());
  EXPECT_EQ(w->sync_count(), syncs + 1) << "the cut must be durable before new appends";
  EXPECT_EQ(w->contiguous_records(), 2u);
  append_all(*w, {"b2"});
  EXPECT_EQ(w->contiguous_records(), 3u);
}

TEST(WalWriter, ResyncNeverReadsPastTheTail) {
  TempDir dir;
  const std::string path = dir.file("e.wal");
  {
    auto w = open_writer(path);
    append_all(*w, {"aaaa", "bbbb"});
  }
  std::string f = read_file(path);
  // Damage the second record and drop its last trailer byte: nothing after it can be whole.
  f[20 + 76 + 5] ^= 0x40;
  write_file(path, f.substr(0, f.size() - 1));
  EXPECT_EQ(read_all(path), (std::vector<std::string>{"aaaa"}));
  auto w = open_writer(path);
  EXPECT_EQ(w->records(), 1u);
  EXPECT_EQ(fs::file_size(path), 20u + 76u);
}

TEST(WalWriter, GroupCommitSyncsEveryNAppends) {
  TempDir dir;
  auto w = open_writer(dir.file("g.wal"), WalSyncMode::GroupCommit, 3);
  std::vector<std::uint64_t> syncs;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(w->append(bytes("r")).has_value());
    syncs.push_back(w->sync_count());
  }
  EXPECT_EQ(syncs, (std::vector<std::uint64_t>{0, 0, 1, 1, 1, 2, 2}));
  auto b = open_writer(dir.file("b.wal"), WalSyncMode::GroupCommit, 3);
  ASSERT_TRUE(b->batch_append({bytes("1"), bytes("2"), bytes("3"), bytes("4"), bytes("5")}));
  EXPECT_EQ(b->sync_count(), 1u);
  EXPECT_EQ(b->records(), 5u);
  EXPECT_TRUE(b->batch_append(std::vector<Payload>{}).has_value());
  auto n = open_writer(dir.file("n.wal"), WalSyncMode::Never);
  append_all(*n, {"a", "b"});
  EXPECT_EQ(n->sync_count(), 0u);
  auto e = open_writer(dir.file("e.wal"), WalSyncMode::GroupCommit);  // no size: every append
  append_all(*e, {"a", "b"});
  EXPECT_EQ(e->sync_count(), 2u);
}

TEST(WalWriter, RotationAtThresholdStartsAFreshFormat3File) {
  TempDir dir;
  const std::string path = dir.file("r.wal");
  // A format-1 file keeps its own format until it rotates.
  write_file(path, header_bytes(1));
  WalWriterOptions o;
  o.validator = kAnyPayload;
  o.rotation_threshold = 20 + 2 * 13;
  auto w = WalWriter::open(path, o);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->append(bytes("12345")).has_value());
  EXPECT_EQ((*w)->format_version(), 1);
  EXPECT_EQ((*w)->bytes(), 20u + 13u);
  ASSERT_TRUE((*w)->append(bytes("67890")).has_value());  // reaches the threshold
  EXPECT_EQ((*w)->format_version(), 3);
  EXPECT_EQ((*w)->records(), 0u);
  EXPECT_EQ(fs::file_size(path), 20u);
  int rotated = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("r.wal.")) {
      ++rotated;
      EXPECT_EQ(fs::file_size(e.path()), 20u + 26u);
      EXPECT_TRUE(std::all_of(name.begin() + 6, name.end(), ::isdigit)) << name;
    }
  }
  EXPECT_EQ(rotated, 1);
  (*w)->set_rotation_threshold(kWalRotationThreshold);
  ASSERT_TRUE((*w)->append(bytes("new")).has_value());
  EXPECT_EQ(read_all(path), (std::vector<std::string>{"new"}));
}

TEST(WalWriter, OversizeRecordsAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string path = dir.file("o.wal");
  auto w = open_writer(path);
  append_all(*w, {"ok"});
  Payload big(10'000'001, 'x');
  auto r = w->append(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ResourceLimit);
  auto rb = w->batch_append({bytes("fine"), big});
  ASSERT_FALSE(rb.has_value());
  EXPECT_EQ(w->records(), 1u);
  // The largest readable size is still accepted and reads back.
  Payload max(10'000'000, 'y');
  ASSERT_TRUE(w->append(max).has_value());
  w.reset();
  auto got = read_all(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].size(), 10'000'000u);
}

// A write that fails part-way (here: the file-size limit) leaves the file as before the call,
// so the next append does not land behind a torn frame.
TEST(WalWriter, FailedAppendIsRolledBack) {
  TempDir dir;
  const std::string path = dir.file("f.wal");
  WalWriterOptions o;
  o.validator = kAnyPayload;
  o.buffer_size = 1024;
  auto w = WalWriter::open(path, o);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->append(bytes("before")).has_value());
  const auto size_before = fs::file_size(path);
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit lim = saved;
  lim.rlim_cur = size_before + 100;
  setrlimit(RLIMIT_FSIZE, &lim);
  auto r = (*w)->append(Payload(2000, 'x'));
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fs::file_size(path), size_before);
  EXPECT_EQ((*w)->records(), 1u);
  EXPECT_FALSE((*w)->broken());
  ASSERT_TRUE((*w)->append(bytes("after")).has_value());
  w->reset();
  EXPECT_EQ(read_all(path), (std::vector<std::string>{"before", "after"}));
}

TEST(WalWriter, TruncateToRecordsKeepsAPrefixAndItsChain) {
  TempDir dir;
  const std::string path = dir.file("k.wal");
  ChainHash after_b{};
  {
    auto w = open_writer(path);
    append_all(*w, {"a", "b"});
    after_b = w->last_hash();
    append_all(*w, {"c", "d"});
  }
  auto w = open_writer(path);
  ASSERT_TRUE(w->truncate_to_records(2).has_value());
  EXPECT_EQ(w->records(), 2u);
  EXPECT_EQ(w->last_hash(), after_b);
  append_all(*w, {"e"});
  w.reset();
  EXPECT_EQ(read_all(path), (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_TRUE(fs::exists(path + ".corrupt"));
}

}  // namespace
}  // namespace zuruver::storage
