/*
 * Turns stored blob entries back into keys and values. Scanner walks one file front to back and
 * MergeScanner interleaves several scanners through a heap; both hand values on as stored. The
 * point read instead starts from an indirection, tries the cache first, and decompresses. Both
 * paths parse the same fixed entry header and check the same checksum over key and stored value
 * before they trust the bytes. Recovery reads only the meta section of each file and matches the
 * folder's contents against the ids a version expects.
 */
#include "ledra/blob/reader.h"

#include <lz4.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "ledra/coding.h"
#include "ledra/internal/helpers.h"
#include "ledra/table/block.h"
#include "ledra/table/data_block.h"
#include "pakri/archive.h"

namespace ledra::blob {

namespace {

Error eof() { return IoError::unexpected_eof("failed to fill whole buffer"); }

struct EntryHeader {
  Checksum checksum;
  SeqNo seqno = 0;
  std::uint16_t key_len = 0;
  std::uint32_t uncompressed_len = 0;
  std::uint32_t stored_len = 0;
};

// Bytes 4..38 of an entry.
EntryHeader parse_entry_header(const std::uint8_t* p) {
  // Field offsets follow from the widths: magic 0..4, checksum 4..20, seqno 20..28, key length
  // 28..30, uncompressed length 30..34, stored length 34..38. There is no bounds check, so the
  // caller must hold a whole header. Writer::append lays out the same order.
  EntryHeader h;
  h.checksum = Checksum::decode_le(p + 4);
  h.seqno = get_fixed<std::uint64_t>(p + 20);
  h.key_len = get_fixed<std::uint16_t>(p + 28);
  h.uncompressed_len = get_fixed<std::uint32_t>(p + 30);
  h.stored_len = get_fixed<std::uint32_t>(p + 34);
  return h;
}

// Covers the key and then the value as stored, in the order the writer hashes them. Header fields
// are not part of the sum, so a matching checksum says nothing about seqno or lengths; callers
// check lengths separately.
Checksum entry_checksum(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  pakri::Hasher128 h;
  h.update(key);
  h.update(value);
  return Checksum(h.digest());
}

// LZ4-decompresses a stored value whose size the indirection vouches for.
Result<Slice> decompress(std::span<const std::uint8_t> stored, std::uint32_t size) {
  // LZ4 expands at most about 255:1; a larger claim is damage and must not size a buffer.
  if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(stored.size()) * 255 + 64 ||
      size > INT32_MAX || stored.size() > static_cast<std::size_t>(INT32_MAX)) {
    // With 10 stored bytes the limit is 10 * 255 + 64 = 2614, so a claimed size of 3000 stops here
    // before any allocation. The INT32_MAX bounds keep the casts to int below from overflowing.
    return std::unexpected(Error::decompress(CompressionType::Lz4));
  }
  auto b = Slice::builder_unzeroed(size);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()),
                                    reinterpret_cast<char*>(b.data()),
                                    static_cast<int>(stored.size()), static_cast<int>(size));
  // LZ4 returns a negative number for malformed input, and may also succeed with fewer bytes than
  // asked. The buffer was not zeroed, so a short result would leave undefined bytes at its end.
  if (n < 0 || static_cast<std::uint32_t>(n) != size) {
    return std::unexpected(Error::decompress(CompressionType::Lz4));
  }
  return std::move(b).build();
}

}  // namespace

// ---- scanner ----

Result<Scanner> Scanner::open(const std::filesystem::path& path, BlobFileId id) {
  File f = LEDRA_TRY(File::open_read(path));
  const std::uint64_t len = LEDRA_TRY(f.size());
  return Scanner(pakri::FileReader(std::move(f), 0, len, 32000), id);
}

// The outer Result carries errors; an empty optional inside it means the data section ended
// normally. On success the second member is the offset of the entry's magic, which is the offset a
// ValueHandle holds.
Result<std::optional<std::pair<ScanEntry, std::uint64_t>>> Scanner::read_entry() {
  const std::uint64_t offset = pos_;
  std::uint8_t head[kBlobEntryHeaderSize];
  // The magic is read alone because it decides what follows: another entry, or the meta section,
  // which has no entry header to read.
  LEDRA_TRY(reader_.read_exact(std::span(head, 4)));
  if (std::memcmp(head, kBlobMetaMagic, 4) == 0) return std::nullopt;
  if (std::memcmp(head, kBlobEntryMagic, 4) != 0) {
    return std::unexpected(Error::invalid_header("Blob"));
  }
  LEDRA_TRY(reader_.read_exact(std::span(head + 4, kBlobEntryHeaderSize - 4)));
  const EntryHeader h = parse_entry_header(head);
  // Lengths from the file are checked against what is left before they size anything.
  if (std::uint64_t{h.key_len} + h.stored_len > reader_.remaining()) {
    // The sum is taken in 64 bits, since a 65535 byte key plus a stored length near the u32 limit
    // would wrap in 32 and pass the test.
    return std::unexpected(eof());
  }
  auto key = Slice::builder_unzeroed(h.key_len);
  LEDRA_TRY(reader_.read_exact(std::span(key.data(), h.key_len)));
  auto value = Slice::builder_unzeroed(h.stored_len);
  LEDRA_TRY(reader_.read_exact(std::span(value.data(), h.stored_len)));
  Slice k = std::move(key).build();
  Slice v = std::move(value).build();
  // Computed on the stored bytes, so a scan can verify compressed values without decompressing
  // them.
  const Checksum got = entry_checksum(k.span(), v.span());
  if (!(got == h.checksum)) {
    vlog_log()->error("Checksum mismatch for blob>{}@{}, got={}, expected={}", id_, offset,
                      got.debug(), h.checksum.debug());
    return std::unexpected(Error::checksum_mismatch(got, h.checksum));
  }
  // Moves only after the whole entry was read and verified. A 3 byte key with 100 stored bytes at
  // offset 0 puts the next entry at 38 + 3 + 100 = 141.
  pos_ += kBlobEntryHeaderSize + h.key_len + h.stored_len;
  return std::pair{ScanEntry{std::move(k), h.seqno, std::move(v), h.uncompressed_len}, offset};
}

std::optional<Result<std::pair<ScanEntry, std::uint64_t>>> Scanner::next() {
  if (done_) return std::nullopt;
  auto r = read_entry();
  if (!r) {
    // After a failure the reader may stand in the middle of an entry, so going on could take value
    // bytes for a header.
    done_ = true;
    return Result<std::pair<ScanEntry, std::uint64_t>>(std::unexpected(std::move(r).error()));
  }
  if (!*r) {
    done_ = true;
    return std::nullopt;
  }
  return Result<std::pair<ScanEntry, std::uint64_t>>(std::move(**r));
}

// ---- merge ----

bool MergeScanner::Later::operator()(const Queued& a, const Queued& b) const {
  // std::priority_queue puts the greatest element on top, so this answers whether `a` should come
  // out after `b`. Keys "a" and "b" give "a" first; for one key at seqno 7 and 9, the 9 comes
  // first.
  const int c = Slice::compare(a.item.entry.key, b.item.entry.key);
  if (c != 0) return c > 0;
  return a.item.entry.seqno < b.item.entry.seqno;  // higher seqno first
}

// Queues the next entry of scanner i; a scanner at its end adds nothing. The heap holds at most
// one entry per scanner, which gives a correct merge only if each file is itself in key order,
// newest first within a key.
Result<void> MergeScanner::advance_reader(std::size_t i) {
  auto x = scanners_[i].next();
  if (!x) return {};
  if (!*x) return std::unexpected(std::move(*x).error());
  auto [entry, offset] = std::move(**x);
  heap_.push(Queued{i, MergedEntry{std::move(entry), offset, scanners_[i].id()}});
  return {};
}

std::optional<Result<MergedEntry>> MergeScanner::next() {
  if (done_) return std::nullopt;
  auto fail = [&](Error e) {
    done_ = true;
    return std::optional<Result<MergedEntry>>(std::unexpected(std::move(e)));
  };
  // The first entries are loaded here and not in the constructor, which has no way to return a
  // read error.
  if (!started_) {
    started_ = true;
    for (std::size_t i = 0; i < scanners_.size(); ++i) {
      if (auto r = advance_reader(i); !r) return fail(std::move(r).error());
    }
  }
  if (heap_.empty()) {
    done_ = true;
    return std::nullopt;
  }
  // Copied out because top() gives only const access, and pop() destroys the element.
  Queued top = heap_.top();
  heap_.pop();
  // The scanner that supplied the entry must be refilled before the next pop, or its following
  // entry could be passed over by larger keys of other files. If the refill fails, the error is
  // returned in place of the popped entry and the merge ends.
  if (auto r = advance_reader(top.scanner); !r) return fail(std::move(r).error());
  return Result<MergedEntry>(std::move(top.item));
}

// ---- point read ----

Result<std::pair<UserKey, UserValue>> resolve_value_handle(
    std::uint64_t tree_id, const std::filesystem::path& blobs_folder, Cache& cache,
    const BlobFileList& blob_files, std::uint64_t version_id, const InternalValue& item) {
  // Wraps the map lookup as a callback, so both entry points share one read path. The pointer it
  // returns refers into blob_files, which outlives the call.
  return resolve_value_handle_with(
      tree_id, blobs_folder, cache,
      [&](BlobFileId id) -> const BlobFile* {
        auto it = blob_files.find(id);
        return it == blob_files.end() ? nullptr : &it->second;
      },
      version_id, item);
}

Result<std::pair<UserKey, UserValue>> resolve_value_handle_with(
    std::uint64_t tree_id, const std::filesystem::path& blobs_folder, Cache& cache,
    const std::function<const BlobFile*(BlobFileId)>& find_file, std::uint64_t version_id,
    const InternalValue& item) {
  if (item.key.value_type != ValueType::Indirection)
    return std::pair{item.key.user_key, item.value};
  const BlobIndirection ind = LEDRA_TRY(BlobIndirection::decode_from(item.value.span()));
  const ValueHandle& vh = ind.vhandle;
  // The cache holds values already decompressed, keyed by tree, file and offset. A hit returns
  // before the file lookup, so neither find_file nor the checksum is consulted.
  if (auto hit = cache.get_blob(tree_id, vh.blob_file_id, vh.offset)) {
    return std::pair{item.key.user_key, std::move(*hit)};
  }
  const BlobFile* found = find_file(vh.blob_file_id);
  if (found == nullptr) {
    vlog_log()->error("value handle ({} => {}) did not match any blob - this is a bug; version={}",
                      item.key.user_key.debug(), vh.debug(), version_id);
    return std::unexpected(Error::unrecoverable());
  }
  const BlobFile& bf = *found;
  const auto opened = LEDRA_TRY(bf.accessor().get(FileKind::Blob, tree_id, vh.blob_file_id,
                                                  blobs_folder / std::to_string(vh.blob_file_id)));
  const std::size_t key_len = item.key.user_key.size();
  // One read covers header, key and value. Its length comes from the item's key and the
  // indirection, as the header is not known yet: 38 + 3 + 100 = 141 bytes for a 3 byte key and 100
  // stored bytes.
  const Slice raw = LEDRA_TRY(
      read_exact(*opened.file, vh.offset, kBlobEntryHeaderSize + key_len + vh.on_disk_size));
  if (std::memcmp(raw.data(), kBlobEntryMagic, 4) != 0) {
    return std::unexpected(Error::invalid_header("Blob"));
  }
  const EntryHeader h = parse_entry_header(raw.data());
  const auto key = raw.span().subspan(kBlobEntryHeaderSize, key_len);
  const auto stored = raw.span().subspan(kBlobEntryHeaderSize + key_len);
  const Checksum got = entry_checksum(key, stored);
  if (!(got == h.checksum)) {
    vlog_log()->error("Checksum mismatch for blob {}, got={}, expected={}", vh.debug(), got.debug(),
                      h.checksum.debug());
    return std::unexpected(Error::checksum_mismatch(got, h.checksum));
  }
  // An entry of another key or size means the indirection points at the wrong place.
  if (h.key_len != key_len || h.stored_len != vh.on_disk_size ||
      !std::equal(key.begin(), key.end(), item.key.user_key.span().begin())) {
    // The checksum alone cannot show this: an intact entry of another key with equal lengths
    // passes it.
    vlog_log()->error("Blob entry at {} does not belong to key {}", vh.debug(),
                      item.key.user_key.debug());
    return std::unexpected(Error::unrecoverable());
  }
  Slice value;
  if (bf.meta().compression == CompressionType::Lz4) {
    // Compression is a property of the whole file, recorded in its meta, and not of the entry. The
    // uncompressed length is outside the checksum, but decompress fails unless the output has
    // exactly that size.
    value = LEDRA_TRY(decompress(stored, h.uncompressed_len));
  } else {
    value = raw.sub(kBlobEntryHeaderSize + key_len, vh.on_disk_size);
  }
  // Done after every check, so neither the cache nor the accessor is given anything from a read
  // that failed.
  cache.insert_blob(tree_id, {vh.blob_file_id, vh.offset}, value);
  bf.accessor().remember(FileKind::Blob, tree_id, vh.blob_file_id, opened);
  return std::pair{item.key.user_key, std::move(value)};
}

// ---- recovery ----

namespace {

// The section is the "META" magic, then one uncompressed block whose items are the named
// properties written by MultiWriter::consume_writer.
Result<BlobFileMeta> read_blob_meta(const File& file, const pakri::TocEntry& section) {
  const Slice bytes = LEDRA_TRY(read_exact(file, section.pos, section.len));
  if (bytes.size() < 4 || std::memcmp(bytes.data(), kBlobMetaMagic, 4) != 0) {
    return std::unexpected(Error::invalid_header("BlobFileMeta"));
  }
  const Slice block_bytes = bytes.sub(4, bytes.size() - 4);
  const Header header = LEDRA_TRY(Header::decode_from(block_bytes.span()));
  // Checked before the block is cut out, because data_length comes from the file and may claim
  // more than the section holds.
  if (std::uint64_t{header.data_length} + Header::kSize > block_bytes.size()) {
    return std::unexpected(eof());
  }
  const Block block = LEDRA_TRY(Block::from_bytes(
      block_bytes.sub(0, Header::kSize + header.data_length), CompressionType::None));
  const DataBlock db = LEDRA_TRY(DataBlock::open(block.data));
  // Looks up one property. `width` is the least length accepted, so the get_fixed calls below
  // cannot read past a short value. A width of 0 asks only that the property exists, as for the
  // key bounds.
  auto prop = [&](std::string_view k, std::size_t width) -> Result<Slice> {
    auto v = LEDRA_TRY(
        db.point_read(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()), ~0ull));
    if (!v || v->value.size() < width) return std::unexpected(eof());
    return std::move(v->value);
  };
  BlobFileMeta m;
  m.id = get_fixed<std::uint64_t>(LEDRA_TRY(prop("id", 8)).data());
  {
    const Slice v = LEDRA_TRY(prop("created_at", 16));
    // Stored as two u64 halves, low half first, to match the writer.
    m.created_at = static_cast<u128>(get_fixed<std::uint64_t>(v.data())) |
                   (static_cast<u128>(get_fixed<std::uint64_t>(v.data() + 8)) << 64);
  }
  m.item_count = get_fixed<std::uint64_t>(LEDRA_TRY(prop("item_count", 8)).data());
  m.file_size = get_fixed<std::uint64_t>(LEDRA_TRY(prop("file_size", 8)).data());
  m.uncompressed_size = get_fixed<std::uint64_t>(LEDRA_TRY(prop("uncompressed_size", 8)).data());
  m.compression = LEDRA_TRY(compression_type_from_byte(LEDRA_TRY(prop("compression", 1))[0]));
  m.key_range.min = LEDRA_TRY(prop("key#min", 0));
  m.key_range.max = LEDRA_TRY(prop("key#max", 0));
  return m;
}

// A decimal u64, with an optional leading "+".
std::optional<std::uint64_t> parse_id(std::string_view name) {
  // Only one "+" is taken off, so "+7" gives 7 while "+" and "++7" give nothing. from_chars
  // accepts no sign for an unsigned type, which rejects "-7"; "12a" fails because parsing stops
  // early, and a number above the u64 range fails through ec.
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<RecoveredBlobFiles> scan_blob_folder(
    const std::filesystem::path& folder,
    const std::vector<std::pair<BlobFileId, Checksum>>& expected, std::uint64_t tree_id,
    std::shared_ptr<DescriptorTable> descriptors) {
  vlog_log()->debug("Recovering {} blob files from {}", expected.size(), folder.string());
  const std::map<BlobFileId, Checksum> wanted(expected.begin(), expected.end());
  // Thins out the progress log: with 50 expected files a line is due at index 0, 10, 20 and so on.
  // The index also counts entries that are skipped.
  const std::size_t interval = expected.size() < 21 ? 1 : expected.size() < 101 ? 10 : 100;
  RecoveredBlobFiles out;
  std::set<BlobFileId> found;
  std::error_code ec;
  // The error_code form makes a folder that cannot be opened an I/O error result instead of an
  // exception.
  std::filesystem::directory_iterator dir(folder, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), folder.string()));
  std::size_t index = 0;
  for (const auto& entry : dir) {
    const std::string name = entry.path().filename().string();
    // macOS leaves these files in folders it has displayed or copied. Without the skip their names
    // would fail the id parse below and stop recovery.
    if (name == ".DS_Store" || name.starts_with("._")) {
      ++index;
      continue;
    }
    const auto id = parse_id(name);
    if (!id) {
      vlog_log()->error("invalid table file name {}: invalid digit found in string", name);
      // The name is tested before the entry's type, so a name that is no id ends recovery for a
      // folder as well as for a file.
      return std::unexpected(Error::unrecoverable());
    }
    if (entry.is_directory(ec)) {
      // Not ours to judge, and never a blob file: left alone.
      vlog_log()->warn("Ignoring folder {} among blob files", entry.path().string());
      ++index;
      continue;
    }
    auto want = wanted.find(*id);
    if (want == wanted.end()) {
      // Only the path is recorded; an orphan is not opened, so a damaged one cannot fail recovery.
      out.orphans.push_back(entry.path());
      ++index;
      continue;
    }
    vlog_log()->trace("Recovering blob file #{} from {}", *id, entry.path().string());
    File opened = LEDRA_TRY(File::open_read(entry.path()));
    const pakri::Reader archive = LEDRA_TRY(pakri::Reader::open(entry.path()));
    const auto meta_section = archive.toc().section("meta");
    if (!meta_section) {
      vlog_log()->error("meta section in blob file #{} is missing - maybe the file is corrupted?",
                        *id);
      return std::unexpected(Error::unrecoverable());
    }
    BlobFileMeta meta = LEDRA_TRY(read_blob_meta(opened, *meta_section));
    // Without a descriptor table the accessor keeps this handle open. With one, the handle closes
    // at the end of the iteration, so a large folder does not hold every file open at once.
    auto shared = std::make_shared<const File>(std::move(opened));
    FileAccessor accessor =
        descriptors ? FileAccessor::shared(descriptors) : FileAccessor::own(std::move(shared));
    // The checksum is the one the version recorded; this loop does not compare it with the file's
    // bytes.
    out.files.emplace_back(std::move(accessor), std::move(meta), want->second, entry.path(),
                           tree_id);
    found.insert(*id);
    if (index % interval == 0)
      vlog_log()->debug("Recovered {}/{} blob files", index, expected.size());
    ++index;
  }
  // Walks the sorted map, so missing ids come out in ascending order.
  for (const auto& [id, sum] : wanted) {
    if (!found.contains(id)) out.missing.push_back(id);
  }
  return out;
}

Result<std::pair<std::vector<BlobFile>, std::vector<std::filesystem::path>>> recover_blob_files(
    const std::filesystem::path& folder,
    const std::vector<std::pair<BlobFileId, Checksum>>& expected, std::uint64_t tree_id,
    std::shared_ptr<DescriptorTable> descriptors) {
  RecoveredBlobFiles r = LEDRA_TRY(scan_blob_folder(folder, expected, tree_id, descriptors));
  if (!r.missing.empty()) {
    for (BlobFileId id : r.missing) {
      vlog_log()->error("blob file #{} named by the version is missing from {}", id,
                        folder.string());
    }
    return std::unexpected(Error::unrecoverable());
  }
  vlog_log()->debug("Successfully recovered {} blob files", r.files.size());
  return std::pair{std::move(r.files), std::move(r.orphans)};
}

}  // namespace ledra::blob
