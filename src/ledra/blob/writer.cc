/*
 * Writes values into blob files and hands back the handles that find them again. Writer appends
 * checksummed entries to the data section of one file; MultiWriter owns the current Writer, takes
 * a fresh id for each file and moves to a new one once the target size is reached. A file becomes
 * a BlobFile only when consume_writer has added its meta section, synced it and reopened it for
 * reading. Callers must therefore call finish to get the last file. Compression has to be chosen
 * before the first write.
 */
#include "ledra/blob/writer.h"

#include <lz4.h>

#include <cstring>

#include "ledra/coding.h"
#include "ledra/fatal.h"
#include "ledra/internal/helpers.h"
#include "ledra/table/block.h"
#include "ledra/table/data_block.h"

namespace ledra::blob {

namespace {

Error stopped_error() {
  return IoError{IoErrorKind::Other, 0, "blob file writer stopped after a failed write"};
}

std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  put_fixed(out, v);
  return out;
}
}  // namespace

Result<Writer> Writer::create(const std::filesystem::path& path, BlobFileId id,
                              std::uint64_t tree_id) {
  File file = LEDRA_TRY(create_private_file(path));
  Writer w;
  // The checksumming layer sits between archive and file, so the sum covers all that the archive
  // writes, not just the entries.
  w.archive_ = std::make_unique<pakri::Writer<pakri::ChecksummedWriter<FileWriter>>>(
      pakri::ChecksummedWriter<FileWriter>(FileWriter(std::move(file), 8192)));
  // "data" must be the first section: the scanner starts at file offset 0, and bytes_written
  // serves as the file offset in handles.
  LEDRA_TRY(w.archive_->start("data"));
  w.tree_id_ = tree_id;
  w.id_ = id;
  w.path_ = path;
  return w;
}

Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<std::uint32_t> Writer::write_raw(std::span<const std::uint8_t> key, SeqNo seqno,
                                        std::span<const std::uint8_t> value,
                                        std::uint32_t uncompressed_len) {
  // After a failed write the file may miss an entry: nothing more is accepted, and the file is
  // never finished as if complete.
  if (failed_) return std::unexpected(stopped_error());
  auto r = append(key, seqno, value, uncompressed_len);
  // Any failure stops the writer, even one raised before bytes went out, because append has by
  // then changed the key bounds and the uncompressed total.
  if (!r) failed_ = true;
  return r;
}

Result<std::uint32_t> Writer::append(std::span<const std::uint8_t> key, SeqNo seqno,
                                     std::span<const std::uint8_t> value,
                                     std::uint32_t uncompressed_len) {
  if (key.empty()) fatal("assertion failed: !key.is_empty()");
  // The entry header stores the key length as u16 and the value length as u32; a longer one would
  // be cut silently.
  if (key.size() > 0xFFFF) fatal("assertion failed: u16::try_from(key.len()).is_ok()");
  if (value.size() > 0xFFFFFFFFull) fatal("assertion failed: u32::try_from(value.len()).is_ok()");

  // The first and last keys become the file's minimum and maximum, which holds only if callers
  // write in key order. Nothing here checks that.
  if (!first_key_) first_key_ = Slice(key);
  last_key_ = Slice(key);
  // Taken from the caller, since with passthrough the value may already be compressed and its own
  // size would be wrong.
  uncompressed_bytes_ += uncompressed_len;

  // Refers either to the caller's value or to scratch_, which the next append overwrites.
  std::span<const std::uint8_t> stored = value;
  if (!passthrough_ && compression_ == CompressionType::Lz4) {
    // Above this size LZ4_compressBound returns 0, so the limit must be tested first.
    if (value.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
      return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "blob value too large"});
    }
    const int bound = LZ4_compressBound(static_cast<int>(value.size()));
    scratch_.resize(static_cast<std::size_t>(bound));
    const int n = value.empty() ? 0
                                : LZ4_compress_default(reinterpret_cast<const char*>(value.data()),
                                                       reinterpret_cast<char*>(scratch_.data()),
                                                       static_cast<int>(value.size()), bound);
    if (n < 0 || (n == 0 && !value.empty())) {
      return std::unexpected(Error::decompress(CompressionType::Lz4));
    }
    stored = std::span<const std::uint8_t>(scratch_.data(), static_cast<std::size_t>(n));
  }

  // Hashes the stored form, so readers can verify before they decompress and relocation can copy a
  // value unchanged.
  pakri::Hasher128 hasher;
  hasher.update(key);
  hasher.update(stored);
  std::uint8_t head[kBlobEntryHeaderSize];
  std::memcpy(head, kBlobEntryMagic, 4);
  Checksum(hasher.digest()).encode_le(head + 4);
  // 8 + 2 + 4 + 4 = 18 bytes, placed at 20 to fill the header up to 38. parse_entry_header depends
  // on this order.
  std::vector<std::uint8_t> fixed;
  put_fixed(fixed, seqno);
  put_fixed(fixed, static_cast<std::uint16_t>(key.size()));
  put_fixed(fixed, uncompressed_len);
  put_fixed(fixed, static_cast<std::uint32_t>(stored.size()));
  std::memcpy(head + 20, fixed.data(), fixed.size());
  LEDRA_TRY(archive_->write(std::span<const std::uint8_t>(head, kBlobEntryHeaderSize)));
  LEDRA_TRY(archive_->write(key));
  LEDRA_TRY(archive_->write(stored));

  // Counters move only after all three writes succeeded. A 3 byte key with 100 stored bytes adds
  // 100 to stored_bytes_ but 141 to bytes_written_, which is the next entry's offset.
  stored_bytes_ += stored.size();
  bytes_written_ += kBlobEntryHeaderSize + key.size() + stored.size();
  ++item_count_;
  return static_cast<std::uint32_t>(stored.size());
}

Result<MultiWriter> MultiWriter::create(SequenceNumberCounter ids, std::filesystem::path folder,
                                        std::uint64_t tree_id,
                                        std::shared_ptr<DescriptorTable> descriptors) {
  MultiWriter m;
  m.ids_ = std::move(ids);
  m.folder_ = std::move(folder);
  m.tree_id_ = tree_id;
  m.descriptors_ = std::move(descriptors);
  // Comes last because new_writer reads the id counter, folder and tree id set above.
  m.writer_.emplace(LEDRA_TRY(m.new_writer()));
  return m;
}

Result<Writer> MultiWriter::new_writer() {
  const BlobFileId id = ids_.next();
  // The decimal id is the file name, which recovery parses back into the id.
  Writer w = LEDRA_TRY(Writer::create(folder_ / std::to_string(id), id, tree_id_));
  w.use_compression(compression_).use_passthrough_compression(passthrough_);
  return w;
}

MultiWriter& MultiWriter::use_compression(CompressionType c) {
  // Kept for later files and also applied to the open one. The meta section records a single
  // compression for the whole file, so a change after the first entry would make earlier entries
  // unreadable.
  compression_ = c;
  writer_->use_compression(c);
  return *this;
}

MultiWriter& MultiWriter::use_passthrough_compression(bool on) {
  passthrough_ = on;
  writer_->use_passthrough_compression(on);
  return *this;
}

Result<ValueHandle> MultiWriter::write(std::span<const std::uint8_t> key, SeqNo seqno,
                                       std::span<const std::uint8_t> value) {
  // Both are read before the write, which advances the offset and may rotate to another file.
  const std::uint64_t offset = writer_->bytes_written();
  const BlobFileId id = writer_->id();
  if (value.size() > 0xFFFFFFFFull) fatal("assertion failed: u32::try_from(value.len()).is_ok()");
  const std::uint32_t stored =
      LEDRA_TRY(writer_->write_raw(key, seqno, value, static_cast<std::uint32_t>(value.size())));
  // Tested after the write, so a file may pass the target by part of its last entry: at 990 of
  // 1000, a 141 byte entry ends at 1131 and then rotates. A value larger than the target still
  // gets written.
  if (writer_->bytes_written() >= target_size_) LEDRA_TRY(rotate());
  return ValueHandle{id, offset, stored};
}

Result<void> MultiWriter::rotate() {
  blob_writer_log()->debug("Rotating blob file writer");
  // Created before the old writer is given up, so if this fails the current one stays in place.
  Writer next = LEDRA_TRY(new_writer());
  Writer old = std::move(*writer_);
  writer_.emplace(std::move(next));
  auto file = LEDRA_TRY(consume_writer(std::move(old)));
  if (file) finished_.push_back(std::move(*file));
  return {};
}

Result<std::vector<BlobFile>> MultiWriter::finish() && {
  // The last writer may be empty, for instance right after a rotation; it then yields no BlobFile.
  auto file = LEDRA_TRY(consume_writer(std::move(*writer_)));
  writer_.reset();
  if (file) finished_.push_back(std::move(*file));
  return std::move(finished_);
}

Result<std::optional<BlobFile>> MultiWriter::consume_writer(Writer w) {
  if (w.failed_) return std::unexpected(stopped_error());
  if (w.item_count_ == 0) {
    blob_writer_log()->debug("Blob file writer at {} has written no data, deleting empty blob file",
                             w.path_.string());
    // Closes the file before it is removed. A failed removal is only logged: no version will name
    // the file, so a later scan reports it as an orphan.
    w.archive_.reset();
    std::error_code ec;
    std::filesystem::remove(w.path_, ec);
    if (ec)
      blob_writer_log()->warn("Could not delete empty blob file at {}: {}", w.path_.string(),
                              ec.message());
    return std::nullopt;
  }
  blob_writer_log()->debug("Created blob file #{} ({} items, {} userdata bytes)", w.id_,
                           w.item_count_, w.uncompressed_bytes_);
  auto& archive = *w.archive_;
  LEDRA_TRY(archive.start("meta"));
  // This magic right after the last entry is what ends a sequential scan.
  LEDRA_TRY(archive.write(std::span<const std::uint8_t>(kBlobMetaMagic, 4)));

  std::vector<std::uint8_t> created;
  const u128 now = unix_timestamp().as_nanos();
  put_fixed(created, static_cast<std::uint64_t>(now));
  put_fixed(created, static_cast<std::uint64_t>(now >> 64));
  const std::string_view crate(kCrateVersion);
  // Names stand in ascending byte order, as keys do in a sorted block; a new property belongs in
  // its sorted place. "file_size" is the sum of stored value bytes, not the length of the file.
  // The key bounds are set here because item_count_ is above zero.
  const std::vector<std::pair<std::string_view, std::vector<std::uint8_t>>> props = {
      {"blob_file_version", {kBlobFileVersion}},
      {"checksum_type", {0}},
      {"compression", {static_cast<std::uint8_t>(w.compression_)}},
      {"crate_version", std::vector<std::uint8_t>(crate.begin(), crate.end())},
      {"created_at", created},
      {"file_size", u64_bytes(w.stored_bytes_)},
      {"id", u64_bytes(w.id_)},
      {"item_count", u64_bytes(w.item_count_)},
      {"key#max",
       std::vector<std::uint8_t>(w.last_key_->span().begin(), w.last_key_->span().end())},
      {"key#min",
       std::vector<std::uint8_t>(w.first_key_->span().begin(), w.first_key_->span().end())},
      {"uncompressed_size", u64_bytes(w.uncompressed_bytes_)},
  };
  std::vector<InternalValue> items;
  for (const auto& [k, v] : props) items.push_back(InternalValue::from_raw(k, v));
  std::vector<std::uint8_t> payload;
  DataBlock::encode_into(payload, items, 1, 0.0f);
  LEDRA_TRY(Block::write_into(archive, payload, BlockType::Meta, CompressionType::None));

  auto sink = LEDRA_TRY(std::move(archive).into_inner());
  w.archive_.reset();
  // Synced before a BlobFile exists, so a caller cannot record a file whose contents are still
  // unwritten.
  LEDRA_TRY(sink.inner().sync_all());
  const Checksum checksum = sink.checksum();

  // The write handle belongs to the sink, so reads get a handle of their own. It goes into the
  // descriptor table if there is one; otherwise the accessor owns it.
  File reopened = LEDRA_TRY(File::open_read(w.path_));
  auto shared = std::make_shared<const File>(std::move(reopened));
  FileAccessor accessor = FileAccessor::own(shared);
  if (descriptors_) {
    descriptors_->insert(FileKind::Blob, tree_id_, w.id_, shared);
    accessor = FileAccessor::shared(descriptors_);
  }
  BlobFileMeta meta;
  meta.id = w.id_;
  meta.created_at = unix_timestamp().as_nanos();
  meta.item_count = w.item_count_;
  meta.file_size = w.stored_bytes_;
  meta.uncompressed_size = w.uncompressed_bytes_;
  meta.compression = w.compression_;
  meta.key_range = KeyRange{*w.first_key_, *w.last_key_};
  return BlobFile(std::move(accessor), std::move(meta), checksum, w.path_, tree_id_);
}

}  // namespace ledra::blob
