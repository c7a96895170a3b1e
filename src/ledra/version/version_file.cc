/*
 * Encodes a version as a sectioned archive, writes it to disk, and parses it back into a Recovery.
 * version_sections fixes the byte layout for both encode_version and persist_version, so the
 * in-memory and on-disk forms cannot drift apart. Reading starts from read_current_version_id,
 * whose id names the file that check_version_header and recover_version open. Those two are
 * independent passes: the first judges the header sections, the second parses the contents. A
 * layout change has to be made in version_sections and in the matching reader together.
 */
#include "ledra/version/version_file.h"

#include <algorithm>

#include "ledra/coding.h"
#include "ledra/file.h"
#include "ledra/internal/helpers.h"
#include "pakri/archive.h"

namespace ledra {
namespace {

constexpr std::uint8_t kChecksumTypeXxh3 = 0;
// Exactly six characters: version_sections copies six bytes to leave out the terminating NUL, so a
// string of another length needs that number changed too.
constexpr char kCrateVersion[] = "3.1.10";

// Takes 17 bytes: the type tag, then the 16-byte little-endian digest. read_checksum expects the
// same order.
void put_checksum(std::vector<std::uint8_t>& out, const Checksum& c) {
  out.push_back(kChecksumTypeXxh3);
  std::uint8_t b[16];
  c.encode_le(b);
  out.insert(out.end(), b, b + 16);
}

// Rejects an unknown type tag before it reads the digest, since the 16 bytes have a meaning here
// for XXH3 alone.
Result<Checksum> read_checksum(Cursor& in) {
  const std::uint8_t type = LEDRA_TRY(in.read_u8());
  if (type != kChecksumTypeXxh3) return std::unexpected(Error::invalid_tag("ChecksumType", type));
  auto bytes = LEDRA_TRY(in.read_bytes(16));
  return Checksum::decode_le(bytes.data());
}

// A list rather than a map, so that sections reach the archive in the order they were added.
struct Sections {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> list;
  void add(std::string name, std::vector<std::uint8_t> bytes) {
    list.emplace_back(std::move(name), std::move(bytes));
  }
};

Sections version_sections(const Version& v) {
  Sections s;
  s.add("format_version", {kVersionFormat});
  s.add("crate_version", std::vector<std::uint8_t>(kCrateVersion, kCrateVersion + 6));
  s.add("tree_type", {static_cast<std::uint8_t>(v.tree_type())});
  s.add("level_count", {static_cast<std::uint8_t>(v.levels().size())});
  // check_version_header accepts nothing but a single zero byte here.
  s.add("filter_hash_type", {0});

  // Nested counts with no padding: level count (1 byte), then per level a run count (1), then per
  // run a table count (4) and 33 bytes per table: id 8, checksum 17, global seqno 8. With seven
  // levels and a single table in level 0, that is 1 + 1 + 4 + 33, plus one zero run count for each
  // of the six empty levels, 45 bytes in all.
  std::vector<std::uint8_t> tables;
  tables.push_back(static_cast<std::uint8_t>(v.levels().size()));
  for (const auto& level : v.levels()) {
    // The format gives the run count one byte, so a level can record at most 255 runs.
    tables.push_back(static_cast<std::uint8_t>(level->runs.size()));
    for (const auto& run : level->runs) {
      put_fixed(tables, static_cast<std::uint32_t>(run->tables.size()));
      for (const auto& t : run->tables) {
        put_fixed(tables, t->id);
        put_checksum(tables, t->checksum);
        put_fixed(tables, t->global_seqno);
      }
    }
  }
  s.add("tables", std::move(tables));

  std::vector<std::uint8_t> blobs;
  put_fixed(blobs, static_cast<std::uint32_t>(v.blob_files()->size()));
  // The map has no defined order, so equal versions may list their blob files differently;
  // recover_version sorts them by id after reading.
  for (const auto& [id, b] : *v.blob_files()) {
    put_fixed(blobs, id);
    put_checksum(blobs, b->checksum);
  }
  s.add("blob_files", std::move(blobs));

  std::vector<std::uint8_t> stats;
  v.gc_stats()->encode_into(stats);
  s.add("blob_gc_stats", std::move(stats));
  return s;
}

// Stops at the first failure and leaves the archive open; the caller ends it by taking the sink
// back with into_inner.
template <class W>
IoResult<void> write_sections(pakri::Writer<W>& w, const Sections& s) {
  for (const auto& [name, bytes] : s.list) {
    if (auto r = w.start(name); !r) return r;
    if (auto r = w.write(bytes); !r) return r;
  }
  return {};
}

// Reads one section whole. The length comes from the verified table of contents and is
// checked against the file before it sizes anything.
Result<Slice> read_section(const std::filesystem::path& path, const pakri::TocEntry& e) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  return read_exact(*file, e.pos, static_cast<std::size_t>(e.len));
}

Result<pakri::Toc> open_toc(const std::filesystem::path& path) {
  auto reader = pakri::Reader::open(path);
  if (!reader) return std::unexpected(Error(reader.error()));
  return reader->toc();
}

// Logs which section is absent, because the returned Unrecoverable error does not carry its name.
Error missing(const char* section, std::uint64_t id) {
  version_log()->error("{} section not found in version #{} - maybe the file is corrupted?",
                       section, id);
  return Error::unrecoverable();
}

Error refusal(const char* text) {
  version_log()->error("{}", text);
  return Error(IoError::invalid_data(text));
}

}  // namespace

std::filesystem::path version_file_path(const std::filesystem::path& folder, std::uint64_t id) {
  return folder / ("v" + std::to_string(id));
}

std::vector<std::uint8_t> encode_version(const Version& version) {
  pakri::Writer<pakri::VecSink> w{pakri::VecSink()};
  const auto s = version_sections(version);
  (void)write_sections(w, s);  // an in-memory sink does not fail
  auto sink = std::move(w).into_inner();
  return std::move(sink->bytes());
}

Result<void> persist_version(const std::filesystem::path& folder, const Version& version) {
  version_log()->trace("Persisting version {} in {}", version.id(), folder.string());
  auto file = create_private_file(version_file_path(folder, version.id()));
  if (!file) return std::unexpected(file.error());
  pakri::Writer<FileSink> w{FileSink(FileWriter(std::move(*file), 8192))};
  if (auto r = write_sections(w, version_sections(version)); !r) {
    return std::unexpected(r.error());
  }
  // The digest is taken once the writer has given the sink back, so it covers the whole archive
  // and not just the sections written so far.
  auto sink = std::move(w).into_inner();
  if (!sink) return std::unexpected(sink.error());
  const Checksum digest = sink->checksum();
  // File contents first, then the directory entry, and "current" last. In another order a crash
  // could leave "current" naming a file that is incomplete or not in the folder.
  if (auto r = sink->inner().sync_all(); !r) return std::unexpected(r.error());
  if (auto r = fsync_directory(folder); !r) return std::unexpected(r.error());

  // 8 bytes of id, 16 of digest and 1 of type make the 25 of kCurrentFileSize. The type comes last
  // here, while put_checksum writes it first, so the two are not interchangeable.
  std::vector<std::uint8_t> current;
  put_fixed(current, version.id());
  std::uint8_t b[16];
  digest.encode_le(b);
  current.insert(current.end(), b, b + 16);
  current.push_back(kChecksumTypeXxh3);
  if (auto r = rewrite_atomic(folder / kCurrentFileName, current); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

Result<std::uint64_t> read_current_version_id(const std::filesystem::path& folder) {
  auto file = File::open_read(folder / kCurrentFileName);
  if (!file) return std::unexpected(file.error());
  std::uint8_t buf[8];
  auto n = file->pread_full(std::span(buf, 8), 0);
  if (!n) return std::unexpected(n.error());
  // A file shorter than the id is an error; a partly filled buffer must not be decoded as an id.
  if (*n < 8) return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  return get_fixed<std::uint64_t>(buf);
}

Result<Recovery> recover_version(const std::filesystem::path& folder, std::uint64_t id) {
  const auto path = version_file_path(folder, id);
  version_log()->info("Recovering current manifest at {}", path.string());
  const pakri::Toc toc = LEDRA_TRY(open_toc(path));
  Recovery rec;
  rec.version_id = id;

  auto tables_entry = toc.section("tables");
  if (!tables_entry) return std::unexpected(missing("tables", id));
  {
    const Slice bytes = LEDRA_TRY(read_section(path, *tables_entry));
    Cursor in(bytes.span());
    // Taken from the tables section itself; the comparison with kLevelCount is made in
    // check_version_header, from the separate level_count section.
    const std::uint8_t level_count = LEDRA_TRY(in.read_u8());
    for (std::uint8_t l = 0; l < level_count; ++l) {
      auto& level = rec.levels.emplace_back();
      const std::uint8_t run_count = LEDRA_TRY(in.read_u8());
      for (std::uint8_t r = 0; r < run_count; ++r) {
        auto& run = level.emplace_back();
        // The count is not trusted: tables are read one by one until the section ends.
        const std::uint32_t table_count = LEDRA_TRY(in.read_fixed<std::uint32_t>());
        for (std::uint32_t t = 0; t < table_count; ++t) {
          RecoveredTable rt;
          rt.id = LEDRA_TRY(in.read_fixed<std::uint64_t>());
          rt.checksum = LEDRA_TRY(read_checksum(in));
          rt.global_seqno = LEDRA_TRY(in.read_fixed<std::uint64_t>());
          run.push_back(rt);
        }
      }
    }
  }

  auto blobs_entry = toc.section("blob_files");
  if (!blobs_entry) return std::unexpected(missing("blob_files", id));
  {
    const Slice bytes = LEDRA_TRY(read_section(path, *blobs_entry));
    Cursor in(bytes.span());
    const std::uint32_t count = LEDRA_TRY(in.read_fixed<std::uint32_t>());
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto bid = LEDRA_TRY(in.read_fixed<std::uint64_t>());
      const Checksum c = LEDRA_TRY(read_checksum(in));
      rec.blob_files.emplace_back(bid, c);
    }
    // Restores the by-id order that Recovery promises, whatever order the writer's map produced.
    std::sort(rec.blob_files.begin(), rec.blob_files.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  auto stats_entry = toc.section("blob_gc_stats");
  if (!stats_entry) return std::unexpected(missing("blob_gc_stats", id));
  {
    const Slice bytes = LEDRA_TRY(read_section(path, *stats_entry));
    rec.gc_stats = LEDRA_TRY(FragmentationMap::decode_from(bytes.span()));
  }

  auto type_entry = toc.section("tree_type");
  if (!type_entry) return std::unexpected(missing("tree_type", id));
  {
    const Slice bytes = LEDRA_TRY(read_section(path, *type_entry));
    Cursor in(bytes.span());
    const std::uint8_t t = LEDRA_TRY(in.read_u8());
    // Checked before the cast, so that no value outside 0 and 1 becomes a TreeType. The same byte
    // is reported as InvalidTag by check_version_header.
    if (t > 1) return std::unexpected(Error::invalid_header("TreeType"));
    rec.tree_type = static_cast<TreeType>(t);
  }
  return rec;
}

Result<std::uint8_t> check_version_header(const std::filesystem::path& folder, std::uint64_t id) {
  const auto path = version_file_path(folder, id);
  const pakri::Toc toc = LEDRA_TRY(open_toc(path));
  auto one_byte = [&](const pakri::TocEntry& e) -> Result<Slice> { return read_section(path, e); };

  auto fv = toc.section("format_version");
  if (!fv) return std::unexpected(refusal("format_version section should exist in manifest"));
  const Slice fv_bytes = LEDRA_TRY(one_byte(*fv));
  Cursor fv_in(fv_bytes.span());
  const std::uint8_t format = LEDRA_TRY(fv_in.read_u8());
  // Formats 1 to 3 pass this first test, and the last check narrows them to kVersionFormat. So a
  // format 2 file with a bad tree type reports InvalidTag, and one with a sound header reports
  // InvalidVersion(2).
  if (format < 1 || format > 3) return std::unexpected(Error::invalid_version(format));

  auto tt = toc.section("tree_type");
  if (!tt) return std::unexpected(refusal("tree_type section should exist in manifest"));
  const Slice tt_bytes = LEDRA_TRY(one_byte(*tt));
  Cursor tt_in(tt_bytes.span());
  const std::uint8_t type = LEDRA_TRY(tt_in.read_u8());
  if (type > 1) return std::unexpected(Error::invalid_tag("TreeType", type));

  auto lc = toc.section("level_count");
  if (!lc) return std::unexpected(refusal("level_count section should exist in manifest"));
  const Slice lc_bytes = LEDRA_TRY(one_byte(*lc));
  Cursor lc_in(lc_bytes.span());
  if (LEDRA_TRY(lc_in.read_u8()) != Version::kLevelCount) {
    return std::unexpected(refusal("level count should be 7"));
  }

  auto fh = toc.section("filter_hash_type");
  if (!fh) return std::unexpected(refusal("filter_hash_type section should exist in manifest"));
  const Slice fh_bytes = LEDRA_TRY(one_byte(*fh));
  // Tests the size first, so an empty section is refused before its first byte is looked at.
  if (fh_bytes.size() != 1 || fh_bytes[0] != 0) {
    return std::unexpected(refusal("filter_hash_type should be XXH3"));
  }

  if (format != kVersionFormat) return std::unexpected(Error::invalid_version(format));
  return format;
}

}  // namespace ledra
