/*
 * Builds table files from entries that arrive in key order. Writer gathers entries in memory, cuts
 * them into data blocks, and for each block writes it to the archive before registering its
 * position with the index. Its finish() then appends index, filter, linked blob files, version and
 * meta sections, and syncs the result. MultiWriter drives one Writer at a time and moves to a new
 * file at a key boundary once the target size is reached. Options belong before the first write,
 * because the partitioned variants replace the index and filter writers outright.
 */
#include "ledra/table/writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ledra/coding.h"
#include "ledra/fatal.h"
#include "ledra/internal/helpers.h"
#include "ledra/table/block.h"
#include "ledra/table/data_block.h"

namespace ledra::table {

namespace {

std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  put_fixed(out, v);
  return out;
}
std::vector<std::uint8_t> u8_bytes(std::uint8_t v) { return {v}; }
constexpr std::uint64_t kWriteBehind = 1u << 20;
}  // namespace

Result<Writer> Writer::create(const std::filesystem::path& path, TableId table_id,
                              std::uint8_t initial_level) {
  std::error_code ec;
  // The path is made absolute once, so that finish() can later remove the file or sync its folder
  // even if the working directory has changed.
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), path.string()));
  File file = LEDRA_TRY(create_private_file(abs));
  Writer w;
  FileWriter out(std::move(file));
  // A table is synced once, when it is finished: written back as it grows, its bytes reach
  // the disk while the rest is built instead of all at once in that sync.
  out.set_write_behind(kWriteBehind);
  w.archive_ = std::make_unique<ArchiveWriter>(FileSink(std::move(out)));
  LEDRA_TRY(w.archive_->start("data"));
  w.table_id_ = table_id;
  w.path_ = std::move(abs);
  w.initial_level_ = initial_level;
  w.index_writer_ = std::make_unique<FullIndexWriter>();
  w.filter_writer_ = std::make_unique<FullFilterWriter>(w.bloom_policy_);
  return w;
}

Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Writer& Writer::use_bloom_policy(BloomConstructionPolicy policy) {
  // The policy is kept as well as passed on, because use_partitioned_filter() builds a fresh
  // filter writer from the stored one.
  bloom_policy_ = policy;
  filter_writer_->set_filter_policy(policy);
  return *this;
}

Writer& Writer::use_partitioned_index() {
  // This discards the previous index writer with whatever was registered in it, so it must come
  // before the first block is spilled. Passing the stored compression on makes the order relative
  // to use_index_block_compression() irrelevant.
  index_writer_ = std::make_unique<PartitionedIndexWriter>();
  index_writer_->use_partition_size(4096).use_compression(index_compression_);
  return *this;
}

Writer& Writer::use_partitioned_filter() {
  // Keys already registered with the old filter writer are lost here, so this too must precede the
  // first write.
  filter_writer_ = std::make_unique<PartitionedFilterWriter>(bloom_policy_);
  filter_writer_->use_partition_size(4096).use_tli_compression(index_compression_);
  return *this;
}

Writer& Writer::use_index_block_compression(CompressionType compression) {
  index_compression_ = compression;
  index_writer_->use_compression(compression);
  filter_writer_->use_tli_compression(compression);
  return *this;
}

Writer& Writer::use_data_block_restart_interval(std::uint8_t interval) {
  if (interval == 0) fatal("restart interval may not be zero");
  data_restart_interval_ = interval;
  return *this;
}

// A writer whose write failed may have lost a block: it refuses everything after, so that a
// partial table is never reported as written.
namespace {
Error stopped_error() {
  return IoError{IoErrorKind::Other, 0, "table writer stopped after a failed write"};
}
}  // namespace

Result<void> Writer::write(InternalValue entry) {
  if (failed_) return std::unexpected(stopped_error());
  auto r = write_entry(std::move(entry));
  // The flag is never cleared: every later write() and finish() then returns the stopped error
  // instead of touching the archive.
  if (!r) failed_ = true;
  return r;
}

Result<void> Writer::write_entry(InternalValue entry) {
  const ValueType t = entry.key.value_type;
  // Weak tombstones are counted twice, once among all tombstones and once on their own.
  if (is_tombstone(t)) {
    ++meta_.tombstone_count;
    if (t == ValueType::WeakTombstone) ++meta_.weak_tombstone_count;
  } else if (t == ValueType::Value && prev_type_ == ValueType::WeakTombstone && prev_key_ &&
             *prev_key_ == entry.key.user_key) {
    // Only a value directly after a weak tombstone of the same key counts. Weak tombstone k, then
    // value k adds one; another version of k between them breaks the pair, since just the previous
    // entry is remembered.
    ++meta_.weak_tombstone_reclaimable;
  }

  // Versions of one key arrive next to each other, so comparing with the last key is enough to
  // count and filter each key once: a, a, b gives a key count of 2 and two filter registrations.
  if (!last_filter_key_ || !(*last_filter_key_ == entry.key.user_key)) {
    ++meta_.key_count;
    last_filter_key_ = entry.key.user_key;
    // A policy number of 0 or less writes tables without a filter.
    if (bloom_policy_.value > 0.0f)
      LEDRA_TRY(filter_writer_->register_key(entry.key.user_key.span()));
  }
  if (!meta_.first_key) meta_.first_key = entry.key.user_key;

  // The sequence number and the sizes are read before the entry is moved into the block;
  // afterwards the entry must not be used.
  const SeqNo seqno = entry.key.seqno;
  block_raw_size_ += entry.key.user_key.size() + entry.value.size();
  prev_key_ = entry.key.user_key;
  prev_type_ = t;
  block_.push_back(std::move(entry));
  // The test runs after the entry is added, so a block may overshoot its size but an entry is
  // never split. With a size of 4096, 4000 bytes held and a 200 byte entry, the block reaches 4200
  // before it can be cut.
  if (block_raw_size_ >= data_block_size_ && !keep_filling()) LEDRA_TRY(spill_block());

  if (seqno < meta_.lowest_seqno) meta_.lowest_seqno = seqno;
  if (seqno > meta_.highest_seqno) meta_.highest_seqno = seqno;
  return {};
}

// A compressed block that would come out a small fraction of the block size (entries as
// large as a block whose values compress well) pays its header, trailer and index entry for
// very few bytes, each an entry's worth: it takes entries up to a few block sizes, read and
// decompressed whole, until it is expected to store an eighth of the block size. The
// expectation is the previous block's ratio, so blocks of small entries, or of values that
// compress less than eightfold, are cut as before.
// An uncompressed block that reaches the block size with one or two entries pays about 100
// bytes (header, trailer, index entry) for them: 2.5 % of a 4 KiB value. It takes entries
// until it holds three or reaches three block sizes, which brings that under 1 %; a point
// read then views (mapped) a block a few pages long instead of one or two. Entries of three
// block sizes and more still get a block each.
bool Writer::keep_filling() const {
  // The 64-bit factor keeps the multiplication from wrapping at 32 bits. A 4 KiB block size gives
  // a cap of 16 KiB, unless the global maximum is lower.
  const std::uint64_t cap = std::min<std::uint64_t>(4ull * data_block_size_, kMaxDataBlockSize);
  if (data_compression_ == CompressionType::None) {
    return block_.size() < kLargeEntriesPerBlock &&
           block_raw_size_ < std::min<std::uint64_t>(3ull * data_block_size_, cap);
  }
  // Without a ratio from an earlier compressed block there is nothing to predict from, so the
  // block is cut at its normal size.
  if (stored_ratio_ <= 0.0) return false;
  // For a 4096 byte block size the stored target is 512 bytes. A ratio of 0.05 lets the block grow
  // to 10240 raw bytes; 0.02 would need 25600, so the cap of 16384 stops it; 0.125 already meets
  // the target at 4096.
  return block_raw_size_ < cap &&
         static_cast<double>(block_raw_size_) * stored_ratio_ < data_block_size_ / 8.0;
}

Result<void> Writer::spill_block() {
  // An empty block is a no-op, which lets finish() call this unconditionally, even right after a
  // spill.
  if (block_.empty()) return {};
  buffer_.clear();
  DataBlock::encode_into(buffer_, block_, data_restart_interval_, hash_ratio_);
  const Header h =
      LEDRA_TRY(Block::write_into(*archive_, buffer_, BlockType::Data, data_compression_));
  meta_.uncompressed_size += h.uncompressed_length;
  // The ratio feeds keep_filling() for the next block: 4096 raw bytes stored as 1024 give 0.25.
  // The length check avoids a division by zero.
  if (data_compression_ != CompressionType::None && h.uncompressed_length > 0) {
    stored_ratio_ = static_cast<double>(h.data_length) / h.uncompressed_length;
  }
  // This refers into the block, so the last key has to be registered and copied before the block
  // is cleared below.
  const InternalValue& last = block_.back();
  const auto size = static_cast<std::uint32_t>(Header::kSize + h.data_length);
  // The index knows a block by its last key and sequence number. The handle needs the block's
  // start, so the position advances only afterwards: a block of 800 bytes at 1000 is registered at
  // 1000 and moves the position to 1800.
  LEDRA_TRY(index_writer_->register_data_block(
      KeyedBlockHandle{last.key.user_key, last.key.seqno, BlockHandle{meta_.file_pos, size}}));
  meta_.file_pos += size;
  ++meta_.data_block_count;
  meta_.item_count += block_.size();
  meta_.last_key = last.key.user_key;
  block_.clear();
  block_raw_size_ = 0;
  return {};
}

// Encodes the table's properties as an ordinary data block of raw key-value items. It dereferences
// the first and last key, so at least one entry must have been spilled, and the index and filter
// block counts must already be set; finish() ensures both.
std::vector<std::uint8_t> Writer::meta_payload() {
  std::vector<std::uint8_t> created;
  const u128 now = unix_timestamp().as_nanos();
  // The 128-bit timestamp is stored as two 64-bit halves, the low one first.
  put_fixed(created, static_cast<std::uint64_t>(now));
  put_fixed(created, static_cast<std::uint64_t>(now >> 64));
  std::vector<std::uint8_t> ratio;
  put_f32(ratio, hash_ratio_);
  const std::string_view crate(kCrateVersion);
  // The names are listed in ascending byte order ('#' sorts before '_', so key#min precedes
  // key_count). Nothing sorts them later, so a new property must be inserted at its place.
  const std::vector<std::pair<std::string_view, std::vector<std::uint8_t>>> props = {
      {"block_count#data", u64_bytes(meta_.data_block_count)},
      {"block_count#filter", u64_bytes(filter_block_count_)},
      {"block_count#index", u64_bytes(index_block_count_)},
      {"checksum_type", u8_bytes(0)},
      {"compression#data", u8_bytes(static_cast<std::uint8_t>(data_compression_))},
      {"compression#index", u8_bytes(static_cast<std::uint8_t>(index_compression_))},
      {"crate_version", std::vector<std::uint8_t>(crate.begin(), crate.end())},
      {"created_at", created},
      {"data_block_hash_ratio", ratio},
      {"file_size", u64_bytes(meta_.file_pos)},
      {"filter_hash_type", u8_bytes(0)},
      {"index_keys_have_seqno", u8_bytes(1)},
      {"initial_level", u8_bytes(initial_level_)},
      {"item_count", u64_bytes(meta_.item_count)},
      {"key#max",
       std::vector<std::uint8_t>(meta_.last_key->span().begin(), meta_.last_key->span().end())},
      {"key#min",
       std::vector<std::uint8_t>(meta_.first_key->span().begin(), meta_.first_key->span().end())},
      {"key_count", u64_bytes(meta_.key_count)},
      {"prefix_truncation#data", u8_bytes(1)},
      {"prefix_truncation#index", u8_bytes(1)},
      {"restart_interval#data", u8_bytes(data_restart_interval_)},
      {"restart_interval#index", u8_bytes(index_restart_interval_)},
      {"seqno#max", u64_bytes(meta_.highest_seqno)},
      {"seqno#min", u64_bytes(meta_.lowest_seqno)},
      {"table_id", u64_bytes(table_id_)},
      {"table_version", u8_bytes(kTableVersion)},
      {"tombstone_count", u64_bytes(meta_.tombstone_count)},
      {"user_data_size", u64_bytes(meta_.uncompressed_size)},
      {"weak_tombstone_count", u64_bytes(meta_.weak_tombstone_count)},
      {"weak_tombstone_reclaimable", u64_bytes(meta_.weak_tombstone_reclaimable)},
  };
  std::vector<InternalValue> items;
  items.reserve(props.size());
  for (const auto& [k, v] : props) items.push_back(InternalValue::from_raw(k, v));
  std::vector<std::uint8_t> payload;
  DataBlock::encode_into(payload, items, 1, 0.0f);
  return payload;
}

// Consumes the writer. A table without items yields no value and leaves no file behind; otherwise
// the result is the table id with the checksum of the written file.
Result<std::optional<std::pair<TableId, Checksum>>> Writer::finish() && {
  if (failed_) return std::unexpected(stopped_error());
  LEDRA_TRY(spill_block());
  if (meta_.item_count == 0) {
    // The archive, which owns the open file, is released before the file is removed.
    archive_.reset();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value(), path_.string()));
    return std::nullopt;
  }
  table_writer_log()->trace("Finishing index writer");
  // Both block counts end up in the meta section, so index and filter must be finished before the
  // payload is built.
  index_block_count_ = LEDRA_TRY(index_writer_->finish(*archive_));
  table_writer_log()->trace("Finishing filter writer");
  filter_block_count_ = LEDRA_TRY(filter_writer_->finish(*archive_));

  // Tables that reference no blob files have no such section at all. Otherwise it holds a 32-bit
  // count followed by four fixed-width fields per file.
  if (!linked_.empty()) {
    LEDRA_TRY(archive_->start("linked_blob_files"));
    std::vector<std::uint8_t> buf;
    put_fixed(buf, static_cast<std::uint32_t>(linked_.size()));
    for (const auto& f : linked_) {
      put_fixed(buf, f.blob_file_id);
      put_fixed(buf, f.len);
      put_fixed(buf, f.bytes);
      put_fixed(buf, f.on_disk_bytes);
    }
    LEDRA_TRY(archive_->write(buf));
  }

  LEDRA_TRY(archive_->start("table_version"));
  const std::uint8_t version = kTableVersion;
  LEDRA_TRY(archive_->write(std::span(&version, 1)));

  LEDRA_TRY(archive_->start("meta"));
  const auto payload = meta_payload();
  LEDRA_TRY(Block::write_into(*archive_, payload, BlockType::Meta, CompressionType::None));

  // The archive must be closed before the sync and the checksum, so that both cover everything it
  // writes.
  FileSink sink = LEDRA_TRY(std::move(*archive_).into_inner());
  archive_.reset();
  LEDRA_TRY(sink.inner().sync_all());
  const Checksum checksum = sink.checksum();

  const auto folder = path_.parent_path();
  if (folder.empty()) fatal("should have folder");
  // Syncing a file does not by itself make its directory entry durable, so the folder is synced as
  // well, after the contents.
  LEDRA_TRY(fsync_directory(folder));

  table_writer_log()->debug("Written {} items in {} blocks into new table file #{}, written {} MiB",
                            meta_.item_count, meta_.data_block_count, table_id_,
                            meta_.file_pos / (1024 * 1024));
  return std::pair{table_id_, checksum};
}

Result<MultiWriter> MultiWriter::create(std::filesystem::path folder,
                                        SequenceNumberCounter id_counter, std::uint64_t target_size,
                                        std::uint8_t initial_level) {
  MultiWriter m;
  m.folder_ = std::move(folder);
  m.id_counter_ = std::move(id_counter);
  m.target_size_ = target_size;
  m.initial_level_ = initial_level;
  // The id doubles as the file name. This first writer starts with default options; the setters
  // below reach it directly.
  const TableId id = m.id_counter_.next();
  m.writer_.emplace(LEDRA_TRY(Writer::create(m.folder_ / std::to_string(id), id, initial_level)));
  return m;
}

MultiWriter& MultiWriter::use_data_block_size(std::uint32_t size) {
  if (size > kMaxDataBlockSize) fatal("data block size must be <= 4 MiB");
  // Like the other setters, this one stores the value for writers opened by later rotations and
  // also applies it to the current one.
  data_block_size_ = size;
  writer_->use_data_block_size(size);
  return *this;
}
MultiWriter& MultiWriter::use_bloom_policy(BloomConstructionPolicy policy) {
  bloom_policy_ = policy;
  writer_->use_bloom_policy(policy);
  return *this;
}
MultiWriter& MultiWriter::use_partitioned_index() {
  partitioned_index_ = true;
  writer_->use_partitioned_index();
  return *this;
}
MultiWriter& MultiWriter::use_partitioned_filter() {
  partitioned_filter_ = true;
  writer_->use_partitioned_filter();
  return *this;
}
MultiWriter& MultiWriter::use_index_block_compression(CompressionType compression) {
  index_compression_ = compression;
  writer_->use_index_block_compression(compression);
  return *this;
}
MultiWriter& MultiWriter::use_data_block_compression(CompressionType compression) {
  data_compression_ = compression;
  writer_->use_data_block_compression(compression);
  return *this;
}
MultiWriter& MultiWriter::use_data_block_restart_interval(std::uint8_t interval) {
  data_restart_interval_ = interval;
  writer_->use_data_block_restart_interval(interval);
  return *this;
}
MultiWriter& MultiWriter::use_index_block_restart_interval(std::uint8_t interval) {
  index_restart_interval_ = interval;
  writer_->use_index_block_restart_interval(interval);
  return *this;
}
MultiWriter& MultiWriter::use_data_block_hash_ratio(float ratio) {
  hash_ratio_ = ratio;
  writer_->use_data_block_hash_ratio(ratio);
  return *this;
}

Result<Writer> MultiWriter::new_writer() {
  const TableId id = id_counter_.next();
  Writer w = LEDRA_TRY(Writer::create(folder_ / std::to_string(id), id, initial_level_));
  w.use_data_block_compression(data_compression_)
      .use_index_block_compression(index_compression_)
      .use_data_block_size(data_block_size_)
      .use_data_block_restart_interval(data_restart_interval_)
      .use_index_block_restart_interval(index_restart_interval_)
      .use_bloom_policy(bloom_policy_)
      .use_data_block_hash_ratio(hash_ratio_);
  // Partitioning comes last, so the replacement index and filter writers are built with the
  // compression and bloom policy set above.
  if (partitioned_index_) w.use_partitioned_index();
  if (partitioned_filter_) w.use_partitioned_filter();
  return w;
}

std::vector<LinkedFile> MultiWriter::take_linked() {
  std::vector<LinkedFile> out;
  out.reserve(linked_.size());
  for (auto& [id, f] : linked_) out.push_back(f);
  // Clearing makes the next table start its blob counts afresh, so no reference is credited to two
  // tables.
  linked_.clear();
  return out;
}

Result<void> MultiWriter::rotate() {
  table_writer_log()->debug("Rotating table writer");
  // The successor is opened before the current writer is touched: if that fails, the current
  // writer and its blob links stay in place.
  Writer next = LEDRA_TRY(new_writer());
  Writer old = std::move(*writer_);
  writer_.emplace(std::move(next));
  // The links must be handed over before finish(), which writes them into the old table.
  old.link_blob_files(take_linked());
  auto done = LEDRA_TRY(std::move(old).finish());
  if (done) results_.push_back(*done);
  return {};
}

Result<void> MultiWriter::write(InternalValue entry) {
  // Rotation is considered only when a greater key arrives, so all versions of a key stay in one
  // table, even if that exceeds the target. If key a passes the target, its remaining versions
  // still follow it and key b opens the next file.
  if (!current_key_ || entry.key.user_key > *current_key_) {
    current_key_ = entry.key.user_key;
    if (writer_->data_bytes_written() >= target_size_) LEDRA_TRY(rotate());
  }
  return writer_->write(std::move(entry));
}

void MultiWriter::register_blob(const BlobReference& ref) {
  // The first reference to a blob file creates its entry, later ones add to it: values of 100 and
  // 50 bytes give a length of 2 and 150 bytes. Register a reference after writing its entry,
  // because a write that rotates gives everything registered so far to the table it closes.
  LinkedFile& f = linked_[ref.blob_file_id];
  f.blob_file_id = ref.blob_file_id;
  f.len += 1;
  f.bytes += ref.value_size;
  f.on_disk_bytes += ref.on_disk_size;
}

Result<std::vector<std::pair<TableId, Checksum>>> MultiWriter::finish() && {
  // The last table takes the links gathered since the latest rotation.
  writer_->link_blob_files(take_linked());
  auto done = LEDRA_TRY(std::move(*writer_).finish());
  writer_.reset();
  // Results are in the order the tables were opened; an empty last table adds none, so the list
  // may be empty.
  if (done) results_.push_back(*done);
  return std::move(results_);
}

}  // namespace ledra::table
