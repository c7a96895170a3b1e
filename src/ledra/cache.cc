/*
 * Maps typed lookups and inserts onto two sharded caches by building a key and choosing a weight.
 * Blocks and blob values share one cache and compete for its bytes, kept apart by the kind that
 * leads the key. Open files weigh 1 each, so there the capacity counts files. A miss comes back
 * empty and loads nothing.
 */
#include "ledra/cache.h"

#include <thread>

namespace ledra {

namespace cache_detail {

// Rounds up, so 16 processors and 1000 entries start at 64 shards (16 entries each) and stop at 32
// (32 each).
std::size_t shard_count_for(std::size_t processors, std::size_t estimated_items) {
  if (processors == 0) return 1;
  std::size_t n = 1;
  while (n < 4 * processors) n <<= 1;
  while (n > 1 && (estimated_items + n - 1) / n < 32) n >>= 1;
  return n;
}

std::size_t online_processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace cache_detail

namespace {
// Counts the header so that the weight compares with the stored size holds_stored_block_well()
// takes.
std::uint64_t block_weight(const Block& b) { return b.data.size() + Header::kSize; }
}  // namespace

std::shared_ptr<Cache> Cache::with_capacity_bytes(std::uint64_t bytes) {
  return std::make_shared<Cache>(bytes);
}

// The 10000 entries are an estimate that sizes shards and ghost lists, not a limit.
Cache::Cache(std::uint64_t bytes, std::size_t processors)
    : inner_({bytes, 10000, 0.8}, processors) {}

std::optional<Block> Cache::get_block(std::uint64_t tree_id, std::uint64_t table_id,
                                      std::uint64_t offset) {
  auto item = inner_.get(CacheKey{0, tree_id, table_id, offset});
  if (!item) return std::nullopt;
  // Moves out of the copy get() returned; the cached entry stays intact.
  if (auto* b = std::get_if<Block>(&*item)) return std::move(*b);
  return std::nullopt;  // the kind keeps blocks and values apart
}

void Cache::insert_block(std::uint64_t tree_id, std::uint64_t table_id, std::uint64_t offset,
                         const Block& block) {
  inner_.insert(CacheKey{0, tree_id, table_id, offset}, Item(block), block_weight(block));
}

bool Cache::keeps_block(const Block& block) const {
  return block_weight(block) <= inner_.max_entry_weight();
}

bool Cache::holds_block_well(const Block& block) const {
  return holds_stored_block_well(block_weight(block));
}

bool Cache::holds_stored_block_well(std::uint64_t stored_bytes) const {
  return stored_bytes <= inner_.max_entry_weight() / 4;
}

std::optional<Slice> Cache::get_blob(std::uint64_t tree_id, std::uint64_t blob_file_id,
                                     std::uint64_t offset) {
  auto item = inner_.get(CacheKey{1, tree_id, blob_file_id, offset});
  if (!item) return std::nullopt;
  if (auto* s = std::get_if<Slice>(&*item)) return std::move(*s);
  return std::nullopt;
}

void Cache::insert_blob(std::uint64_t tree_id, std::pair<std::uint64_t, std::uint64_t> vhandle,
                        const Slice& value) {
  inner_.insert(CacheKey{1, tree_id, vhandle.first, vhandle.second}, Item(value), value.size());
}

// With 1000 files on 8 processors, 32 shards hold 31 or 32 each, of which 30 or 31 may be hot.
DescriptorTable::DescriptorTable(std::size_t capacity, std::size_t processors)
    : inner_({capacity, 1000, 0.97}, processors) {}

SharedFile DescriptorTable::get(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id) {
  auto f = inner_.get(DescriptorKey{kind, tree_id, file_id});
  return f ? std::move(*f) : nullptr;
}

void DescriptorTable::insert(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id,
                             SharedFile file) {
  inner_.insert(DescriptorKey{kind, tree_id, file_id}, std::move(file), 1);
}

void DescriptorTable::remove(FileKind kind, std::uint64_t tree_id, std::uint64_t file_id) {
  // Removing a file that is not in the table does nothing.
  inner_.remove(DescriptorKey{kind, tree_id, file_id});
}

}  // namespace ledra
