// Reading the namespaces' document-length tables (TextStatsCache::DocTable) from the text-index
// partition: by a lexical search that needs one, and by the open, which reads them beside the
// vector-index load so that the first search does not.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/index_store.h"

namespace zuruver::memory {

// Every document length of namespace `ns` from `docs`, an ascending scan of the keys under
// doc_stats_key(ns, ""); `expected` (the namespace's document count) only sizes the buffers.
// Null when a statistics value is unreadable or a node id repeats: the key-by-key reads then
// report it.
Result<std::shared_ptr<const TextStatsCache::DocTable>> read_doc_table(storage::ScanIterator& docs,
                                                                       std::string_view ns,
                                                                       u64 expected);

// The namespaces the namespace statistics name with documents, and their document counts.
Result<std::vector<std::pair<std::string, u64>>> text_namespaces(storage::StorageBackend& backend);

// Reads the table of each namespace the namespace statistics name into `cache`, as long as they
// stay within its bound, each under the postings stamp taken before its scan (a text-index
// write meanwhile drops it). Reads only.
Status load_doc_tables(storage::StorageBackend& backend, TextStatsCache& cache);

}  // namespace zuruver::memory
