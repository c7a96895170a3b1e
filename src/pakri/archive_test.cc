/*
 * Tests an archive format in which section bytes are followed by a table of contents (ToC) and a
 * 38-byte trailer, together with the 128-bit checksum it relies on. Round trips go through
 * write_archive, which stacks the archive writer on a hashing writer on a buffered file writer,
 * and come back through Reader::open and read_section. Tests of bad input patch single bytes of a
 * good file or build the ToC and trailer by hand, then check which error Reader::open reports.
 */
#include "pakri/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "pakri/checksummed.h"
#include "pakri/test_util.h"

namespace pakri {
namespace {

using testing::as_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using FileArchive = Writer<ChecksummedWriter<FileWriter>>;

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros can only return from functions that
// return void.
FileArchive new_archive(const std::filesystem::path& path) {
  auto file = File::create(path);
  EXPECT_TRUE(file.has_value());
  return FileArchive(ChecksummedWriter<FileWriter>(FileWriter(std::move(*file))));
}

// Writes the given (name, contents) sections and returns the whole-file checksum.
Checksum write_archive(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, std::string>>& sections) {
  auto w = new_archive(path);
  for (const auto& [name, body] : sections) {
    EXPECT_TRUE(w.start(name).has_value());
    EXPECT_TRUE(w.write(as_bytes(body)).has_value());
  }
  // Has to come before the checksum is read: the ToC and trailer are written by now, so the digest
  // takes them in as well.
  auto inner = std::move(w).into_inner();
  EXPECT_TRUE(inner.has_value());
  // FileWriter does not flush when destroyed, so without this call a small archive would stay in
  // its buffer and the file would lack those bytes.
  EXPECT_TRUE(inner->inner().sync_all().has_value());
  return inner->checksum();
}

// Collects a section through repeated reads until one returns 0, which marks the end of the
// section.
std::string read_section(const std::filesystem::path& path, const TocEntry& e) {
  auto r = e.buf_reader(path);
  EXPECT_TRUE(r.has_value());
  std::string out;
  std::uint8_t buf[7];
  for (;;) {
    auto n = r->read(buf);
    EXPECT_TRUE(n.has_value());
    // A failed EXPECT does not leave the function, so an error has to end the loop here before *n
    // is used.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

TEST(PakriArchive, EmptyArchiveIsTocAndTrailerOnly) {
  TempDir dir;
  auto path = dir / "empty";
  write_archive(path, {});
  auto bytes = read_file(path);
  // 8 bytes of ToC (magic and a 4-byte count) plus 38 of trailer.
  ASSERT_EQ(bytes.size(), 46u);
  // "TOC!", count 0, then the trailer.
  const std::uint8_t toc[8] = {'T', 'O', 'C', '!', 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes.data(), toc, 8));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 8, "PKR!", 4));
  EXPECT_EQ(bytes[12], 1);  // version
  EXPECT_EQ(bytes[13], 0);  // checksum type
  // The trailer's checksum covers the ToC bytes alone, unlike the whole-file checksum that
  // write_archive returns.
  Checksum toc_sum(hash128(std::span(bytes.data(), 8)));
  EXPECT_EQ(Checksum::decode_le(bytes.data() + 14), toc_sum);
  const std::uint8_t offsets[16] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes.data() + 30, offsets, 16));  // ToC offset 0, length 8

  auto reader = Reader::open(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().debug();
  EXPECT_TRUE(reader->toc().empty());
}

TEST(PakriArchive, SectionsRoundTripWithPositions) {
  TempDir dir;
  auto path = dir / "a";
  auto file_sum = write_archive(path, {{"data", "hello"}, {"meta", ""}, {"tli", "xyz"}});
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().debug();
  const auto& entries = reader->toc().entries();
  ASSERT_EQ(entries.size(), 3u);
  // The fields are name, start and length. "hello" fills bytes 0 to 4, so whatever follows starts
  // at 5.
  EXPECT_EQ(entries[0], (TocEntry{"data", 0, 5}));
  EXPECT_EQ(entries[1], (TocEntry{"meta", 5, 0}));  // empty, but started above offset 0
  // Shares start 5 with "meta", since an empty section does not move the position.
  EXPECT_EQ(entries[2], (TocEntry{"tli", 5, 3}));
  EXPECT_EQ(read_section(path, *reader->toc().section("data")), "hello");
  EXPECT_EQ(read_section(path, *reader->toc().section("tli")), "xyz");
  EXPECT_EQ(read_section(path, *reader->toc().section("meta")), "");
  EXPECT_FALSE(reader->toc().section("filter").has_value());
  // The whole-file checksum covers ToC and trailer too.
  EXPECT_EQ(file_sum, Checksum(hash128(read_file(path))));
}

// An empty section started at position 0 leaves no entry, while the same thing at a later position
// is kept, as "meta" is in the test above.
TEST(PakriArchive, EmptySectionAtOffsetZeroIsForgotten) {
  TempDir dir;
  auto path = dir / "a";
  write_archive(path, {{"ghost", ""}, {"data", "abc"}});
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader.has_value());
  ASSERT_EQ(reader->toc().size(), 1u);
  EXPECT_EQ(reader->toc().entries()[0], (TocEntry{"data", 0, 3}));
}

// Both sections are written under one name, and looking it up by name has to return the earlier
// one.
TEST(PakriArchive, DuplicateNamesFindTheFirst) {
  TempDir dir;
  auto path = dir / "a";
  write_archive(path, {{"x", "one"}, {"x", "two"}});
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(read_section(path, *reader->toc().section("x")), "one");
}

TEST(PakriArchive, DamagedTrailerAndShortFiles) {
  TempDir dir;
  auto good = dir / "good";
  write_archive(good, {{"data", "hello"}});
  const auto bytes = read_file(good);
  // Start of the trailer. From there: magic at 0, version at 4, checksum type at 5, checksum at 6
  // to 21, ToC offset at 22 to 29, ToC length at 30 to 37.
  const std::size_t t = bytes.size() - kTrailerSize;
  // Here the offset is 5, the length of "hello". The shortcut holds only while the sections total
  // less than 256 bytes.
  const std::size_t toc_at = bytes[t + 22];  // small file: the low byte is the whole offset

  // One damaged byte: `value` is stored at file offset `at`, and opening the result must fail with
  // `kind`. The value has to differ from the byte it replaces, or nothing is damaged.
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
    Error::Kind kind;
  };
  // Damaging the ToC magic also breaks the ToC checksum, yet InvalidHeader is expected, so this
  // pins the order of the checks as well: magic first, checksum after.
  const Case cases[] = {
      {"magic", t + 0, 'X', Error::Kind::InvalidHeader},
      {"version 2", t + 4, 2, Error::Kind::InvalidVersion},
      {"checksum type", t + 5, 1, Error::Kind::UnsupportedChecksumType},
      {"stored checksum", t + 10, 0xAB, Error::Kind::ChecksumMismatch},
      {"ToC magic", toc_at, 'x', Error::Kind::InvalidHeader},
  };
  for (const auto& c : cases) {
    // Starts from the good bytes again, so that the damage of one case does not carry into the
    // next.
    auto copy = bytes;
    copy[c.at] = c.value;
    auto path = dir / "bad";
    write_file(path, copy);
    auto r = Reader::open(path);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().debug();
  }
  // 37 is one byte less than a trailer, the longest file that cannot hold one.
  for (std::size_t len : {0u, 1u, 37u}) {
    auto path = dir / "short";
    write_file(path, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + len));
    auto r = Reader::open(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
    EXPECT_EQ(r.error().io().kind, IoErrorKind::UnexpectedEof);
  }
  auto missing = Reader::open(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io().kind, IoErrorKind::NotFound);
}

TEST(PakriArchive, AnyFlippedTocEntryByteIsAChecksumMismatch) {
  TempDir dir;
  auto good = dir / "good";
  write_archive(good, {{"data", "hello world"}, {"meta", "m"}});
  const auto bytes = read_file(good);
  const std::size_t toc_end = bytes.size() - kTrailerSize;
  // "hello world" takes 11 bytes and "m" takes 1, so the ToC starts at 12.
  const std::size_t toc_start = 11 + 1;  // two sections: 11 + 1 bytes
  ASSERT_EQ(0, std::memcmp(bytes.data() + toc_start, "TOC!", 4));
  // Skips the magic and the entry count, 4 bytes each. Damage to the magic gives a different
  // error, and a changed count alters how many entries are parsed.
  for (std::size_t i = toc_start + 8; i < toc_end; ++i) {
    // Name-length bytes move the parse and may end in an early EOF instead.
    const std::size_t rel = i - (toc_start + 8);
    // An entry is an 8-byte start, an 8-byte length, a 2-byte name length and then the name. With
    // 4-letter names each entry takes 22 bytes, so the name lengths sit at 16 and 17, and at 38
    // and 39.
    const bool name_len_of_first = rel == 16 || rel == 17;
    const bool name_len_of_second = rel == 18 + 4 + 16 || rel == 18 + 4 + 17;
    if (name_len_of_first || name_len_of_second) continue;
    auto copy = bytes;
    // XOR with 1 changes the byte whatever it held, so no iteration tests an undamaged file.
    copy[i] ^= 0x01;
    auto path = dir / "bad";
    write_file(path, copy);
    auto r = Reader::open(path);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    // Some flips push a start or length far past the file, and still the mismatch must be
    // reported. The checksum therefore has to be compared before the ranges are judged.
    EXPECT_EQ(r.error().kind(), Error::Kind::ChecksumMismatch) << "byte " << i;
  }
  // Section contents are not the archive's business.
  auto copy = bytes;
  copy[3] ^= 0xFF;
  write_file(dir / "content", copy);
  EXPECT_TRUE(Reader::open(dir / "content").has_value());
}

TEST(PakriArchive, CraftedTocPointingPastItselfIsRefused) {
  // A ToC with a valid checksum whose only section runs into the ToC.
  std::vector<std::uint8_t> toc = {'T', 'O', 'C', '!', 1, 0, 0, 0};
  // Appends the low w bytes of v, lowest first: put(1000, 8) adds 0xE8, 0x03 and six zeros.
  auto put = [&](std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) toc.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(0, 8);
  put(1000, 8);  // len far beyond the 4 content bytes
  put(1, 2);
  toc.push_back('d');
  std::vector<std::uint8_t> file = {1, 2, 3, 4};
  file.insert(file.end(), toc.begin(), toc.end());
  std::uint8_t trailer[kTrailerSize];
  // The checksum is computed over the crafted ToC, so it matches and only the range check can
  // refuse the file. The ToC offset is 4, right after the content bytes.
  detail::encode_trailer(trailer, Checksum(hash128(toc)), 4, toc.size());
  file.insert(file.end(), trailer, trailer + kTrailerSize);
  TempDir dir;
  write_file(dir / "crafted", file);
  auto r = Reader::open(dir / "crafted");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().io().kind, IoErrorKind::InvalidData);
}

// A damaged entry count is read before the checksum can be checked. It must not size anything
// by itself: a large (sparse) file with a tiny ToC and a count of 2^32 - 1 fails cleanly.
TEST(PakriArchive, DamagedEntryCountSizesNothing) {
  TempDir dir;
  const auto path = dir / "huge";
  // 64 GiB, so a count limited only by the size of the file would still allow a huge allocation.
  const std::uint64_t toc_at = std::uint64_t{64} << 30;
  std::vector<std::uint8_t> toc = {'T', 'O', 'C', '!', 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint8_t trailer[kTrailerSize];
  detail::encode_trailer(trailer, Checksum(hash128(toc)), toc_at, toc.size());
  {
    auto f = File::create(path);
    ASSERT_TRUE(f.has_value());
    // Extends the file with a hole, which takes no disk space on filesystems with sparse files.
    // ftruncate leaves the file offset at 0, so the lseek below is needed for write_all to land
    // after the hole.
    ASSERT_EQ(::ftruncate(f->fd(), static_cast<off_t>(toc_at)), 0);
    ASSERT_EQ(::lseek(f->fd(), static_cast<off_t>(toc_at), SEEK_SET), static_cast<off_t>(toc_at));
    ASSERT_TRUE(f->write_all(toc).has_value());
    ASSERT_TRUE(f->write_all(std::span<const std::uint8_t>(trailer, kTrailerSize)).has_value());
  }
  auto r = Reader::open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  // The count promises 4294967295 entries, but no bytes follow it in the 8-byte ToC, so the first
  // entry already runs out of input.
  EXPECT_EQ(r.error().io().kind, IoErrorKind::UnexpectedEof);
  // A ToC offset inside the trailer or past it is refused the same way.
  for (std::uint64_t at : {toc_at + toc.size() + 1, toc_at + 1000}) {
    std::uint8_t t2[kTrailerSize];
    detail::encode_trailer(t2, Checksum(hash128(toc)), at, toc.size());
    // Opened without O_TRUNC, so that just the trailer is replaced and the hole and the ToC stay
    // in place.
    auto f = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::pwrite(f, t2, kTrailerSize, static_cast<off_t>(toc_at + toc.size())),
              static_cast<ssize_t>(kTrailerSize));
    ::close(f);
    auto bad = Reader::open(path);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().io().kind, IoErrorKind::UnexpectedEof);
  }
}

// Three writes of 100 bytes must hash like one call over all 300, and the inner sink must receive
// the same bytes unchanged.
TEST(PakriChecksum, StreamingEqualsOneShot) {
  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ChecksummedWriter<VecSink> w{VecSink()};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(w.write(std::span(data).subspan(i * 100, 100)).has_value());
  }
  EXPECT_EQ(w.checksum(), Checksum(hash128(data)));
  EXPECT_EQ(w.inner().bytes(), data);
  EXPECT_EQ(Checksum(5).debug(), "Checksum(5)");
  // The largest 128-bit value has 39 digits, the longest text that u128_to_decimal has to produce.
  EXPECT_EQ(Checksum(~u128{0}).debug(), "Checksum(340282366920938463463374607431768211455)");
  std::uint8_t le[16];
  // The halves differ so that swapping them would show: byte 0 is 0x18 from the low half, and byte
  // 8 is 0x08 from the high half.
  Checksum c((u128{0x0102030405060708ull} << 64) | 0x1112131415161718ull);
  c.encode_le(le);
  EXPECT_EQ(le[0], 0x18);  // low 64 bits first
  EXPECT_EQ(le[8], 0x08);
  EXPECT_EQ(Checksum::decode_le(le), c);
}

}  // namespace
}  // namespace pakri
