// Bulk loading of sorted key-value pairs straight into new tables, bypassing the memtable.
// The ingested pairs read as written at one sequence number drawn when the load finishes.
#pragma once

#include <optional>

#include "ledra/table/writer.h"
#include "ledra/tree.h"

namespace ledra {

// The table writer of a bulk load into `tree`: tables destined for the last level, written
// with the level-1 settings.
Result<table::MultiWriter> ingestion_table_writer(const Tree& tree);

class Ingestion {
 public:
  static Result<Ingestion> create(Tree tree);

  // Keys must be strictly increasing and 1 to 65535 bytes. A key not above the previous one
  // is refused (InvalidInput I/O error) and not written.
  Result<void> write(const Slice& key, const Slice& value);
  // Flushes what the tree holds in memtables first, then publishes the written tables as the
  // newest level-0 run. Without any write it publishes nothing.
  Result<void> finish() &&;

 private:
  Ingestion(Tree tree, table::MultiWriter writer)
      : tree_(std::move(tree)), writer_(std::move(writer)) {}

  Tree tree_;
  table::MultiWriter writer_;
  std::optional<UserKey> last_key_;
};

}  // namespace ledra
