// Opening a tree folder: creation of a new tree, or recovery of the version "current" names.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>
#include <tuple>

#include "fmt/ranges.h"
#include "ledra/blob/reader.h"
#include "ledra/cache.h"
#include "ledra/internal/helpers.h"
#include "ledra/table/table.h"
#include "ledra/table_source.h"
#include "ledra/tree.h"
#include "ledra/version/version_file.h"

namespace ledra {
namespace {

IoError io_error(const std::error_code& ec, const std::filesystem::path& p) {
  return IoError::from_errno(ec.value(), p.string());
}

Result<bool> entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(p, ec);
  if (ec) return std::unexpected(io_error(ec, p));
  return exists;
}

Result<void> create_synced_folder(const std::filesystem::path& p) {
  if (auto r = create_private_dirs(p); !r) return std::unexpected(std::move(r.error()));
  if (auto r = fsync_directory(p); !r) return std::unexpected(std::move(r.error()));
  return {};
}

// "v" followed by a decimal id, as persist_version names version files.
std::optional<std::uint64_t> parse_version_file_name(const std::string& name) {
  if (name.size() < 2 || name[0] != 'v') return std::nullopt;
  std::uint64_t id = 0;
  const char* b = name.data() + 1;
  const char* e = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(b, e, id);
  if (ec != std::errc() || ptr != e) return std::nullopt;
  return id;
}

// Table file names are decimal ids; a leading "+" is accepted.
std::optional<TableId> parse_table_file_name(std::string_view name) {
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  TableId id = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || ptr != name.data() + name.size()) return std::nullopt;
  return id;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

const char* tree_type_name(TreeType t) { return t == TreeType::Blob ? "Blob" : "Standard"; }

}  // namespace

Result<Tree> Tree::open(Config config) {
  tree_log()->debug("Opening LSM-tree at {}", config.path.string());
  if (LEDRA_TRY(entry_exists(config.path / "version"))) {
    tree_log()->error(
        "It looks like you are trying to open a V1 database - the database needs a manual "
        "migration, however a migration tool is not provided, as V1 is extremely outdated.");
    return std::unexpected(Error::invalid_version(1));
  }
  if (LEDRA_TRY(entry_exists(config.path / kCurrentFileName))) return recover(std::move(config));
  tree_log()->trace("Creating LSM-tree at {}", config.path.string());
  // The empty "tables" folder needs no sync of its own (each table file syncs it), and its
  // entry is made durable by the folder sync that follows the first version file, before
  // "current" can name that version.
  if (auto r = create_private_dirs(config.path / "tables"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return create_new(std::move(config));
}

Result<void> Tree::cleanup_orphaned_version(const std::filesystem::path& folder, std::uint64_t id) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error(ec, folder));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec, folder));
    const bool is_dir = it->is_directory(ec);
    if (ec) return std::unexpected(io_error(ec, it->path()));
    if (is_dir) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] != 'v') continue;
    const auto vid = parse_version_file_name(name);
    if (!vid) {
      // Not a version file this tree wrote: someone else's data, never ours to delete.
      tree_log()->warn("Leaving unknown file {} in tree folder", it->path().string());
      continue;
    }
    if (*vid == id) continue;
    tree_log()->trace("Cleanup orphaned version {}", name);
    std::filesystem::remove(it->path(), ec);
    if (ec) return std::unexpected(io_error(ec, it->path()));
  }
  return {};
}

namespace {

// Loads the filters and block indexes of the tables, so that the first reads after an open do
// not each pay for them: into the cache up to half of it (less what the cache holds already,
// when other trees share it), and those too heavy for the cache, which each table keeps for
// its life from its first lookup on anyway, up to kWarmKeptBytes (the first lookup of a big
// table would otherwise read and check a filter and an index of a megabyte or more).
// Every lookup probes a filter on each level it passes, but an index only where a filter says
// maybe: the filters of all tables are loaded first, then the indexes, newest tables first. A
// table that cannot be warmed is left to its first read, which reports the error.
constexpr std::uint64_t kWarmKeptBytes = 64ull << 20;

// Returns the newest table, or null when there is none.
const Table* warm_recent_tables(const std::unordered_map<TableId, TablePtr>& tables,
                                const Cache& cache) {
  std::vector<const Table*> newest_first;
  for (const auto& [id, t] : tables) {
    if (t->reader && t->reader->table() != nullptr) newest_first.push_back(t->reader->table());
  }
  std::sort(newest_first.begin(), newest_first.end(),
            [](const Table* a, const Table* b) { return a->id() > b->id(); });
  const std::uint64_t half = cache.capacity() / 2;
  Table::WarmBudget budget{half > cache.size() ? half - cache.size() : 0, kWarmKeptBytes};
  for (auto part : {&Table::warm_filter, &Table::warm_index}) {
    for (const Table* t : newest_first) {
      if (budget.cached == 0 && budget.kept == 0) break;
      if (auto r = (t->*part)(budget); !r) {
        tree_log()->debug("Could not warm table {}: {}", t->id(), r.error().debug());
      }
    }
  }
  return newest_first.empty() ? nullptr : newest_first.front();
}

}  // namespace

Result<Tree> Tree::recover(Config config) {
  const auto& folder = config.path;
  tree_log()->info("Recovering LSM-tree at {}", folder.string());
  const std::uint64_t tree_id = get_next_tree_id();

  const std::uint64_t version_id = LEDRA_TRY(read_current_version_id(folder));
  Recovery recovery = LEDRA_TRY(recover_version(folder, version_id));
  // Refuse a foreign or mismatched tree before anything in its folder is touched.
  LEDRA_TRY(check_version_header(folder, version_id));
  if (recovery.tree_type != config.tree_type()) {
    tree_log()->error(
        "Tried to open a {}Tree, but the existing tree is of type {}Tree. This indicates a "
        "misconfiguration or corruption.",
        tree_type_name(config.tree_type()), tree_type_name(recovery.tree_type));
    return std::unexpected(Error::unrecoverable());
  }

  // table id -> (checksum, level, global seqno)
  std::map<TableId, std::tuple<Checksum, std::size_t, SeqNo>> listed;
  std::vector<TableId> all_ids;
  for (std::size_t level = 0; level < recovery.levels.size(); ++level) {
    for (const auto& run : recovery.levels[level]) {
      if (run.empty()) {
        tree_log()->error("persisted runs should not be empty");
        return std::unexpected(Error::unrecoverable());
      }
      for (const auto& t : run) {
        listed[t.id] = {t.checksum, level, t.global_seqno};
        all_ids.push_back(t.id);
      }
    }
  }
  tree_log()->debug("Recovering {} tables from {}", listed.size(), folder.string());
  const std::size_t progress = listed.size() < 21 ? 1 : listed.size() > 100 ? 100 : 10;

  const auto tables_folder = folder / "tables";
  if (!LEDRA_TRY(entry_exists(tables_folder))) LEDRA_TRY(create_synced_folder(tables_folder));

  std::unordered_map<TableId, TablePtr> tables;
  std::vector<std::filesystem::path> orphans;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(tables_folder, ec);
    if (ec) return std::unexpected(io_error(ec, tables_folder));
    std::size_t count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec), ++count) {
      if (ec) return std::unexpected(io_error(ec, tables_folder));
      const std::string name = it->path().filename().string();
      if (name == ".DS_Store" || name.starts_with("._")) continue;
      if (!valid_utf8(name)) {
        tree_log()->error("invalid table file name {}", name);
        return std::unexpected(Error::unrecoverable());
      }
      const bool is_dir = it->is_directory(ec);
      if (ec) return std::unexpected(io_error(ec, it->path()));
      if (is_dir) {
        tree_log()->error("unexpected folder {} among table files", it->path().string());
        return std::unexpected(Error::unrecoverable());
      }
      const auto id = parse_table_file_name(name);
      if (!id) {
        tree_log()->error("invalid table file name {}: {}", name, "not a decimal table id");
        return std::unexpected(Error::unrecoverable());
      }
      auto found = listed.find(*id);
      if (found == listed.end()) {
        orphans.push_back(it->path());
        continue;
      }
      const auto& [checksum, level, global_seqno] = found->second;
      Table t = LEDRA_TRY(Table::recover(it->path(), checksum, global_seqno, tree_id, config.cache,
                                         config.descriptor_table,
                                         config.filter_block_pinning_policy.get(level),
                                         config.index_block_pinning_policy.get(level),
                                         config.map_compressed_tables));
      tables.emplace(*id, make_version_table(std::move(t)));
      if (count % progress == 0) {
        tree_log()->debug("Recovered {}/{} tables", count, listed.size());
      }
    }
  }
  if (tables.size() < listed.size()) {
    tree_log()->error("Recovered less tables than expected: {}", fmt::join(all_ids, ", "));
    return std::unexpected(Error::unrecoverable());
  }
  tree_log()->debug("Successfully recovered {} tables", tables.size());

  std::vector<BlobFilePtr> blob_files;
  std::vector<std::filesystem::path> blob_orphans;
  const auto blobs_folder = folder / "blobs";
  if (!recovery.blob_files.empty() || LEDRA_TRY(entry_exists(blobs_folder))) {
    auto [files, orph] = LEDRA_TRY(blob::recover_blob_files(blobs_folder, recovery.blob_files,
                                                            tree_id, config.descriptor_table));
    for (auto& f : files) blob_files.push_back(make_version_blob_file(std::move(f)));
    blob_orphans = std::move(orph);
  }

  Version version = LEDRA_TRY(Version::from_recovery(recovery, tables, blob_files));
  LEDRA_TRY(cleanup_orphaned_version(folder, version_id));

  // Files named like ours that the current version does not list were written by a flush or
  // compaction that never became current.
  for (const auto& p : orphans) {
    tree_log()->debug("Deleting orphaned table {}", p.string());
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec) return std::unexpected(io_error(ec, p));
  }
  for (const auto& p : blob_orphans) {
    tree_log()->debug("Deleting orphaned blob file {}", p.string());
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec) return std::unexpected(io_error(ec, p));
  }

  const Table* newest = warm_recent_tables(tables, *config.cache);

  TableId max_id = 0;
  bool any = false;
  for (const auto& [id, _] : tables) {
    max_id = std::max(max_id, id);
    any = true;
  }
  config.level_count = 7;
  BlobFileId next_blob = 0;
  for (const auto& b : blob_files) next_blob = std::max(next_blob, b->id + 1);
  auto inner = std::make_shared<Inner>(std::move(config), std::move(version), tree_id);
  inner->blob_file_id_counter = SequenceNumberCounter(next_blob);
  inner->table_id_counter = SequenceNumberCounter(any ? max_id + 1 : 1);
  Tree tree(std::move(inner));
  // One lookup of a key the newest table holds, so that the first read after the open does
  // not pay for the first touches of the read path (the version, the memtable, a block
  // buffer of the data block size), each a page fault that on virtual machines costs tens
  // of microseconds. Its errors are left to the first read.
  if (newest != nullptr) {
    const SeqNo after = newest->global_seqno() + newest->metadata().seqno_max + 1;
    (void)tree.get_internal_entry(newest->key_range().min, after);
  }
  return tree;
}

}  // namespace ledra
