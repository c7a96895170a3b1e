/*
 * Adds blob file resolution and bulk loading on top of an index tree that holds small values
 * inline and large ones as indirections. Point reads look the entry up in one version of the index
 * and follow an indirection through that same version's blob files. Range reads stack two
 * adapters: one pairs index items with a shared read context, the other opens the resulting guards
 * into key-value pairs. Ingestion writes blob files and tables side by side, and nothing of either
 * is visible until finish publishes both in a single step.
 */
#include "ledra/blob_tree.h"

#include <chrono>

#include "ledra/blob/reader.h"
#include "ledra/file.h"
#include "ledra/ingestion.h"
#include "ledra/internal/helpers.h"
#include "ledra/table/table.h"
#include "ledra/table_source.h"

namespace ledra {
namespace {

const KvSeparationOptions& kv_options(const Tree& t) {
  // Opening and recovering refuse a config without these options with an error value, so their
  // absence here is a broken invariant and is fatal.
  if (!t.config().kv_separation_opts) fatal("kv separation options should exist");
  return *t.config().kv_separation_opts;
}

class GuardAdapter final : public ItemIterator<Result<BlobGuard>> {
 public:
  GuardAdapter(std::unique_ptr<TreeIter> inner, std::shared_ptr<const BlobReadContext> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  std::optional<Result<BlobGuard>> next() override { return wrap(inner_->next()); }
  std::optional<Result<BlobGuard>> next_back() override { return wrap(inner_->next_back()); }

 private:
  // Keeps three outcomes apart: an empty optional is the end of the range, an error inside it is a
  // failed index read, and anything else becomes a guard. No blob file is read here.
  std::optional<Result<BlobGuard>> wrap(std::optional<ResultItem> it) const {
    if (!it) return std::nullopt;
    if (!*it) return Result<BlobGuard>(std::unexpected(std::move(it->error())));
    return Result<BlobGuard>(BlobGuard(std::move(**it), ctx_));
  }
  std::unique_ptr<TreeIter> inner_;
  // Shared with each guard handed out, so a guard can still be opened after the iterator is gone.
  std::shared_ptr<const BlobReadContext> ctx_;
};

class ResolvingAdapter final : public ItemIterator<Result<KvPair>> {
 public:
  explicit ResolvingAdapter(BlobGuardIter inner) : inner_(std::move(inner)) {}
  std::optional<Result<KvPair>> next() override { return open(inner_->next()); }
  std::optional<Result<KvPair>> next_back() override { return open(inner_->next_back()); }

 private:
  // Opening the guard is what reads the blob file, so a damaged value comes out as an error item
  // at its own position in the range.
  static std::optional<Result<KvPair>> open(std::optional<Result<BlobGuard>> g) {
    if (!g) return std::nullopt;
    if (!*g) return Result<KvPair>(std::unexpected(std::move(g->error())));
    return (*g)->into_inner();
  }
  BlobGuardIter inner_;
};

}  // namespace

Result<KvPair> BlobReadContext::resolve(const InternalValue& item) const {
  const BlobFileList* list = version.blob_files().get();
  return blob::resolve_value_handle_with(
      tree_id, blobs_folder, *cache,
      [&](BlobFileId id) -> const BlobFile* {
        // An id that the version doesn't list, or lists without an open file, yields null. The
        // lookup never falls back to a newer version's list.
        if (list == nullptr) return nullptr;
        auto it = list->find(id);
        if (it == list->end() || !it->second->file) return nullptr;
        return &*it->second->file;
      },
      version.id(), item);
}

Result<BlobTree> BlobTree::open(Config config) {
  // Checked before the config is handed to the index tree, so a refused call touches nothing on
  // disk.
  if (!config.kv_separation_opts) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, 0, "a blob tree needs key-value separation options"});
  }
  return finish_open(LEDRA_TRY(Tree::open(std::move(config))));
}

Result<BlobTree> BlobTree::recover(Config config) {
  if (!config.kv_separation_opts) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, 0, "a blob tree needs key-value separation options"});
  }
  return finish_open(LEDRA_TRY(Tree::recover(std::move(config))));
}

// Shared last step of open and recover. A failure at any sync returns an error and drops the index
// tree instead of handing out a blob tree.
Result<BlobTree> BlobTree::finish_open(Tree index) {
  const auto folder = index.blobs_folder();
  if (auto r = create_private_dirs(folder); !r) return std::unexpected(std::move(r.error()));
  if (auto r = fsync_directory(folder); !r) return std::unexpected(std::move(r.error()));
  // The folder's own entry must survive a crash too.
  if (auto r = fsync_directory(index.config().path); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Recovery already continued the id counter past the listed files and removed orphans, so
  // a new blob file never takes the name of one a crashed writer left behind.
  blob_tree_log()->debug("Opened blob tree at {}, next blob file id {}",
                         index.config().path.string(), index.blob_file_id_counter().get());
  return BlobTree(std::move(index));
}

std::shared_ptr<const BlobReadContext> BlobTree::context(Version v) const {
  return std::make_shared<const BlobReadContext>(
      BlobReadContext{std::move(v), index_.config().cache, blobs_folder(), index_.id()});
}

Result<std::optional<UserValue>> BlobTree::get(const Slice& key, SeqNo seqno) const {
  return index_.read_view(
      seqno, [&](const SuperVersion& sv, SeqNo at) -> Result<std::optional<UserValue>> {
        // Uses the sequence number passed in by the view, not the caller's, so that it matches the
        // super version being searched.
        auto e = LEDRA_TRY(Tree::get_internal_entry_from_version(sv, key, at));
        if (!e) return std::nullopt;
        if (e->key.value_type != ValueType::Indirection) return std::move(e->value);
        // A context on the stack is enough: the value is read before the callback returns, whereas
        // range guards need a shared one.
        BlobReadContext ctx{sv.version, index_.config().cache, blobs_folder(), index_.id()};
        auto kv = LEDRA_TRY(ctx.resolve(*e));
        return std::move(kv.second);
      });
}

BlobGuardIter BlobTree::guard_range(const Bound& lo, const Bound& hi, SeqNo seqno,
                                    ReadOptions options) const {
  auto [sv, at] = index_.get_view_for_snapshot(seqno);
  // Must come before the next statement, which moves the super version into the index iterator.
  auto ctx = context(sv.version);
  return std::make_unique<GuardAdapter>(
      Tree::create_internal_range(std::move(sv), lo, hi, at, options), std::move(ctx));
}

KvIter BlobTree::range(const Bound& lo, const Bound& hi, SeqNo seqno, ReadOptions options) const {
  return std::make_unique<ResolvingAdapter>(guard_range(lo, hi, seqno, options));
}

KvIter BlobTree::prefix(const Slice& prefix, SeqNo seqno, ReadOptions options) const {
  auto [lo, hi] = prefix_bounds(prefix);
  return range(lo, hi, seqno, options);
}

// ---- ingestion ----

Result<BlobIngestion> BlobIngestion::create(BlobTree tree) {
  const KvSeparationOptions& kv = kv_options(tree.index());
  auto tables = LEDRA_TRY(ingestion_table_writer(tree.index()));
  const Tree& index = tree.index();
  auto blobs =
      LEDRA_TRY(blob::MultiWriter::create(index.blob_file_id_counter(), tree.blobs_folder(),
                                          index.id(), index.config().descriptor_table));
  blobs.use_target_size(kv.file_target_size).use_compression(kv.compression);
  return BlobIngestion(std::move(tree), std::move(tables), std::move(blobs),
                       kv.separation_threshold);
}

Result<void> BlobIngestion::write(const Slice& key, const Slice& value) {
  // The first key has nothing to be compared with and passes. After "b", a second "b" compares as
  // 0 and is refused before either writer sees it.
  if (last_key_ && !(Slice::compare(key, *last_key_) > 0)) {
    return std::unexpected(Error(IoError{IoErrorKind::InvalidInput, 0,
                                         "next key in ingestion must be greater than last key"}));
  }
  // With a threshold of 4096, a value of 4095 bytes stays inline and one of 4096 is separated.
  // With 0 even an empty value goes to a blob file.
  if (value.size() < threshold_) {
    LEDRA_TRY(tables_.write(InternalValue::from_components(key, value, 0, ValueType::Value)));
  } else {
    // The blob goes first because the indirection stored in the table needs the handle this write
    // returns. Entries carry sequence number 0 until finish supplies the real one.
    const ValueHandle vh = LEDRA_TRY(blobs_.write(key.span(), 0, value.span()));
    const BlobIndirection ind{vh, static_cast<std::uint32_t>(value.size())};
    LEDRA_TRY(tables_.write(InternalValue::from_components(key, Slice(ind.encode_into_vec()), 0,
                                                           ValueType::Indirection)));
    tables_.register_blob(ind.reference());
  }
  // Reached only when the writes succeeded, so a failed pair doesn't move the order check forward.
  last_key_ = UserKey(key);
  return {};
}

Result<void> BlobIngestion::finish() && {
  Tree& index = tree_.index();
  // Held until return, covering the flush below, which needs it, as well as the publication.
  auto flush_lock = index.get_flush_lock();
  // Everything written before the ingestion must sit in older tables than the ingested ones.
  index.rotate_memtable();
  // Inline keeps memtable values whole in the tables whatever their size: an 8000-byte value stays
  // out of blob files even with a threshold of 4096.
  LEDRA_TRY(index.flush(0, Tree::FlushValues::Inline));

  // Both writers finish before anything is published, so an error here leaves the current version
  // without the ingested data.
  auto files = LEDRA_TRY(std::move(blobs_).finish());
  auto written = LEDRA_TRY(std::move(tables_).finish());
  std::vector<BlobFilePtr> blob_files;
  for (auto& f : files) blob_files.push_back(make_version_blob_file(std::move(f)));

  // Locked only once the files are complete, then held across the publication.
  auto state = index.lock_compaction_state();
  const Config& c = index.config();
  const auto folder = index.tables_folder();
  auto published =
      index.publish_with_seqno([&](const SuperVersion& latest, SeqNo s) -> Result<SuperVersion> {
        std::vector<TablePtr> tables;
        for (const auto& [id, checksum] : written) {
          // Tables are opened inside the callback because the sequence number that applies to
          // their entries is known only here. An error leaves the callback and surfaces in the
          // check after it.
          Table t = LEDRA_TRY(Table::recover(folder / std::to_string(id), checksum, s, index.id(),
                                             c.cache, c.descriptor_table, false, false,
                                             c.map_compressed_tables));
          tables.push_back(make_version_table(std::move(t)));
        }
        return SuperVersion{latest.active_memtable, latest.sealed_memtables,
                            latest.version.with_new_l0_run(std::move(tables), blob_files), 0};
      });
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

}  // namespace ledra
