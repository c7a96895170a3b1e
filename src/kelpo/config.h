// Database configuration. Every field is set by Config::make_new and never changed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "ledra/compression.h"

namespace ledra {
class Cache;
class DescriptorTable;
}  // namespace ledra

namespace kelpo {

struct Config {
  static constexpr std::uint64_t kDefaultCacheBytes = 32 * 1024 * 1024;
  static constexpr std::size_t kDefaultOpenFiles = 150;
  static constexpr std::uint64_t kDefaultJournalSizeLimit = 512ull * 1024 * 1024;
  static constexpr std::uint64_t kDefaultJournalCompressionThreshold = 4096;
  static constexpr std::size_t kMaxWorkerThreads = 4;
  static constexpr std::uint64_t kDefaultMaxWriteBufferSize = 128ull * 1024 * 1024;
  // Below the 64 MiB a journal file is preallocated to.
  static constexpr std::uint64_t kDefaultJournalRotationThreshold = 64'000'000;

  // The database folder, absolute.
  std::filesystem::path path;
  // Shared by every tree of the database; copies of the configuration share them too.
  std::shared_ptr<ledra::Cache> cache;
  std::shared_ptr<ledra::DescriptorTable> descriptor_table;  // may be none
  // Whether tables of compressed blocks are mapped: fewer system calls per read, but what
  // reads touch stays in the process's memory (see ledra::Table::recover).
  bool map_compressed_tables = true;
  // The active memtables of all keyspaces together: past this, the largest is sealed and
  // flushed. Without it every keyspace a load writes would fill a memtable of its own maximum
  // size before any is flushed. The sealed memtables of all keyspaces, waiting for their
  // flushes, may hold twice as much: past that, writers wait for the flushes.
  std::uint64_t max_write_buffer_size = kDefaultMaxWriteBufferSize;
  // When the journals on disk reach this, lagging keyspaces are asked to rotate.
  std::uint64_t journal_size_limit = kDefaultJournalSizeLimit;
  // 0: no background threads. A writer that fills a memtable then seals and flushes it itself,
  // and nothing compacts: level-0 runs pile up (reads check each) and halt no writer.
  std::size_t worker_thread_count = 1;
  // The active journal is sealed on the flush path once its write position exceeds this.
  std::uint64_t journal_rotation_threshold = kDefaultJournalRotationThreshold;
  // Journal values of at least this many bytes are compressed.
  std::uint64_t journal_compression_threshold = kDefaultJournalCompressionThreshold;
  // When true, the folder is deleted at shutdown.
  bool temporary = false;
  // When true, the adapter's batches skip their buffer persist.
  bool manual_journal_persist = false;
  // When true, shutdown flushes every memtable and deletes the journals the tables then hold,
  // so the next open replays nothing. False leaves the journals as a crash would.
  bool flush_on_close = true;
  ledra::CompressionType journal_compression = ledra::CompressionType::Lz4;

  // The defaults (a new 32 MiB cache and a new table of 150 open files), with `path` made
  // absolute against the current folder. An empty path is a
  // programming error ("should be absolute path").
  static Config make_new(const std::filesystem::path& path);

  // min(processors, 4); 1 when the count is unknown (none or 0).
  static std::size_t worker_threads_for(std::optional<unsigned> processors);
};

}  // namespace kelpo
