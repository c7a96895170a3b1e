/*
 * Packs open files into the shared records that a version lists. A table's id, key range, seqnos
 * and sizes are copied out into plain fields, then the table itself moves into a reader that
 * serves lookups, ranges and scans. The reader wraps the concrete table iterators so that callers
 * see only ItemIterator.
 */
#include "ledra/table_source.h"

#include "ledra/fatal.h"

namespace ledra {
namespace {

class TableIterSource final : public ItemIterator<ResultItem> {
 public:
  explicit TableIterSource(table::Iter it) : it_(std::move(it)) {}
  std::optional<ResultItem> next() override { return it_.next(); }
  std::optional<ResultItem> next_back() override { return it_.next_back(); }

 private:
  table::Iter it_;
};

class ScannerSource final : public ItemIterator<ResultItem> {
 public:
  explicit ScannerSource(table::Scanner s) : s_(std::move(s)) {}
  std::optional<ResultItem> next() override { return s_.next(); }
  // Only scan() hands out this source. Asking it for items from the back ends in fatal, so a
  // caller that needs both ends has to go through range().
  std::optional<ResultItem> next_back() override { fatal("table scanners read forward only"); }

 private:
  table::Scanner s_;
};

class FileTableReader final : public TableReader {
 public:
  explicit FileTableReader(Table t) : table_(std::move(t)) {}
  Result<std::optional<InternalValue>> get(const Slice& key, SeqNo seqno,
                                           std::uint64_t key_hash) const override {
    return table_.get(key.span(), seqno, key_hash);
  }
  BoxedIter range(const Bound& lo, const Bound& hi) const override {
    return std::make_unique<TableIterSource>(table_.range(lo, hi));
  }
  BoxedIter range_with(const Bound& lo, const Bound& hi,
                       const ReadOptions& options) const override {
    return std::make_unique<TableIterSource>(table_.range(lo, hi, options));
  }
  Result<BoxedIter> scan() const override {
    auto s = LEDRA_TRY(table_.scan());
    return std::make_unique<ScannerSource>(std::move(s));
  }
  // Points into this reader, so it stays good only while the reader lives.
  const Table* table() const override { return &table_; }

 private:
  Table table_;
};

}  // namespace

BlobFilePtr make_version_blob_file(BlobFile file) {
  auto b = std::make_shared<VersionBlobFile>();
  b->id = file.id();
  b->checksum = file.checksum();
  b->total_uncompressed_bytes = file.meta().uncompressed_size;
  // Moved last, because the fields above are read from `file`.
  b->file = std::move(file);
  return b;
}

TablePtr make_version_table(Table table) {
  auto t = std::make_shared<VersionTable>();
  t->id = table.id();
  t->key_range = table.key_range();
  t->checksum = table.checksum();
  t->global_seqno = table.global_seqno();
  // Stored seqnos are relative to the table's global seqno: a stored maximum of 3 under global
  // seqno 40 gives 43.
  t->highest_seqno = table.metadata().seqno_max + table.global_seqno();
  t->file_size = table.metadata().file_size;
  t->created_at = table.metadata().created_at;
  t->reader = std::make_shared<FileTableReader>(std::move(table));
  return t;
}

}  // namespace ledra
