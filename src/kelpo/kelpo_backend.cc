#include "kelpo/kelpo_backend.h"

#include "kelpo/batch.h"
#include "kelpo/internal/helpers.h"
#include "storage/backend_registry.h"

namespace kelpo {

namespace st = zuruver::storage;
template <class T>
using ZResult = zuruver::Result<T>;
using zuruver::Status;

namespace {

using Partition = KelpoBackend::Partition;

// Partitions whose table data blocks are LZ4-compressed when the keyspace is created.
bool compresses(Partition p) {
  switch (p) {
    case Partition::Default:
    case Partition::NamespaceIndex:
    case Partition::PayloadIndex:
    case Partition::TextIndex:
    case Partition::SparseIndex:
    case Partition::InternalMetadata:
    case Partition::Versions:
      return true;
    default:
      return false;
  }
}

ledra::Slice slice_of(std::string_view s) { return ledra::Slice(s); }
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keys outside 1..65535 bytes are refused before the journal is touched.
Status check_key(std::string_view key) {
  if (key.empty() || key.size() > 65535) {
    return std::unexpected(to_engine_error(
        Error(IoError{IoErrorKind::InvalidInput, 0,
                      "key must be 1 to 65535 bytes, got " + std::to_string(key.size())})));
  }
  return {};
}

// Prefix scans read the state visible when the scan starts: a batch being applied is never
// seen in part.
class PrefixIterator final : public st::ScanIterator {
 public:
  PrefixIterator(ledra::KvViewIterPtr it, std::string prefix)
      : it_(std::move(it)), prefix_(std::move(prefix)) {}
  std::optional<ZResult<st::KvPair>> next() override {
    auto item = next_view();
    if (!item) return std::nullopt;
    if (!*item) return ZResult<st::KvPair>(std::unexpected(std::move(*item).error()));
    return ZResult<st::KvPair>(st::KvPair{std::string((*item)->key), std::string((*item)->value)});
  }
  // The engine's views into its blocks and memtables, valid until the next call.
  std::optional<ZResult<st::KvView>> next_view() override {
    if (done_) return std::nullopt;
    auto item = it_->next();
    if (!item) {
      done_ = true;
      return std::nullopt;
    }
    if (!*item) return ZResult<st::KvView>(std::unexpected(to_engine_error(Error(item->error()))));
    const auto key = (*item)->key_view();
    if (!key.starts_with(prefix_)) {
      done_ = true;
      return std::nullopt;
    }
    return ZResult<st::KvView>(st::KvView{key, (*item)->value_view()});
  }

 private:
  ledra::KvViewIterPtr it_;
  std::string prefix_;
  bool done_ = false;
};

// Creation options of a new partition keyspace; stored keyspaces keep the options they were
// created with.
CreateOptions partition_options(Partition p) {
  CreateOptions o;
  // Text postings, index keys and record snapshots repeat ids, field names and words, so their
  // data blocks are LZ4-compressed at every level.
  if (compresses(p)) {
    o.data_block_compression_policy = ledra::CompressionPolicy::all(ledra::CompressionType::Lz4);
  }
  if (p == Partition::TextIndex) {
    // Postings are read by prefix scans; the point reads (statistics of words, documents and
    // namespaces) mostly find their key. A last-level filter, where nearly every key lies, took
    // a tenth of the keyspace to spare one block read per miss.
    o.expect_point_read_hits = true;
  }
  // Larger blocks compress better and need fewer index entries. Postings are read in runs by
  // prefix scans; records are read a few per query, and a point read decodes a whole block, so
  // theirs grow less.
  if (p == Partition::TextIndex)
    o.data_block_size_policy = ledra::BlockSizePolicy{kTextDataBlockSize};
  if (p == Partition::Default)
    o.data_block_size_policy = ledra::BlockSizePolicy{kRecordDataBlockSize};
  return o;
}
}  // namespace

zuruver::Error to_engine_error(const Error& e) {
  return zuruver::Error::io(zuruver::IoError::other(e.display()));
}

ZResult<std::shared_ptr<KelpoBackend>> KelpoBackend::open(const std::string& path) {
  return open(Config::make_new(path));
}

ZResult<std::shared_ptr<KelpoBackend>> KelpoBackend::open(Config config) {
  const std::string path = config.path.string();
  // The engine's tables are compressed and its callers are memory-bound: mapped, the record
  // and text tables would become resident through scans and scattered reads.
  config.map_compressed_tables = false;
  std::vector<std::string> names;
  std::vector<CreateOptions> options;
  for (std::size_t p = 0; p < st::kPartitionCount; ++p) {
    names.emplace_back(st::partition_name(static_cast<Partition>(p)));
    options.push_back(partition_options(static_cast<Partition>(p)));
  }
  auto db = Database::open_with_options_per_name(std::move(config), names, options);
  if (!db) return std::unexpected(to_engine_error(db.error()));
  std::array<Keyspace, 10> ks;
  for (std::size_t p = 0; p < names.size(); ++p) ks[p] = (*db)->keyspace(names[p]);
  backend_log()->info("Kelpo database opened at '{}'", path);
  return std::shared_ptr<KelpoBackend>(new KelpoBackend(std::move(*db), std::move(ks)));
}

ZResult<const Keyspace*> KelpoBackend::keyspace(Partition p) const {
  const auto i = static_cast<std::size_t>(p);
  if (i >= keyspaces_.size()) {
    return std::unexpected(zuruver::Error::io(
        zuruver::IoError::custom(zuruver::IoErrorKind::InvalidInput, "unknown partition")));
  }
  return &keyspaces_[i];
}

ZResult<std::vector<st::KvPair>> KelpoBackend::scan(Partition partition) {
  return scan_prefix(partition, "");
}

ZResult<std::unique_ptr<st::ScanIterator>> KelpoBackend::scan_prefix_iter(Partition partition,
                                                                          std::string_view prefix) {
  const Keyspace* ks = ZR_TRY(keyspace(partition));
  return std::unique_ptr<st::ScanIterator>(
      new PrefixIterator((*ks)->prefix_views(slice_of(prefix)), std::string(prefix)));
}

Status KelpoBackend::put(Partition partition, std::string_view key, std::string_view value) {
  const Keyspace* ks = ZR_TRY(keyspace(partition));
  ZR_TRY(check_key(key));
  auto r = (*ks)->insert(bytes_of(key), bytes_of(value));
  if (!r) return std::unexpected(to_engine_error(r.error()));
  return {};
}

ZResult<std::optional<st::Bytes>> KelpoBackend::get(Partition partition, std::string_view key) {
  const Keyspace* ks = ZR_TRY(keyspace(partition));
  if (key.empty() || key.size() > 65535) return std::optional<st::Bytes>();
  auto r = (*ks)->get(slice_of(key));
  if (!r) return std::unexpected(to_engine_error(r.error()));
  if (!*r) return std::optional<st::Bytes>();
  return std::optional<st::Bytes>(std::string((*r)->view()));
}

ZResult<std::vector<st::KvPair>> KelpoBackend::get_many(Partition partition,
                                                        const std::vector<st::Bytes>& keys) {
  const Keyspace* ks = ZR_TRY(keyspace(partition));
  // One visible sequence number for every key: a batch committing meanwhile is seen whole or
  // not at all.
  const ledra::SeqNo at = db_->supervisor()->visible_seqno_now();
  std::vector<st::KvPair> out;
  for (const auto& k : keys) {
    if (k.empty() || k.size() > 65535) continue;
    auto v = (*ks)->get_at(slice_of(k), at);
    if (!v) return std::unexpected(to_engine_error(v.error()));
    if (*v) out.emplace_back(k, std::string((*v)->view()));
  }
  return out;
}

Status KelpoBackend::visit_many(Partition partition, std::span<const std::string_view> keys,
                                const std::function<void(std::size_t, std::string_view)>& fn) {
  const Keyspace* ks = ZR_TRY(keyspace(partition));
  // As get_many: one visible sequence number for every key.
  const ledra::SeqNo at = db_->supervisor()->visible_seqno_now();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty() || keys[i].size() > 65535) continue;
    auto v = (*ks)->get_at(slice_of(keys[i]), at);
    if (!v) return std::unexpected(to_engine_error(v.error()));
    if (*v) fn(i, (*v)->view());
  }
  return {};
}

Status KelpoBackend::remove(Partition partition, std::string_view key) {
  const Keyspace* ks = ZR_TRY(keyspace(partition));
  ZR_TRY(check_key(key));
  auto r = (*ks)->remove(slice_of(key));
  if (!r) return std::unexpected(to_engine_error(r.error()));
  return {};
}

Status KelpoBackend::write_batch(std::vector<st::BackendWriteOp> ops) {
  // The items point into `ops`, which outlives the commit, and name keyspaces the backend
  // holds open: a derived-index batch of tens of thousands of entries is neither copied nor
  // reference-counted item by item.
  std::vector<journal::ItemRef> items;
  std::vector<WriteTarget*> targets;
  items.reserve(ops.size());
  targets.reserve(ops.size());
  for (const auto& op : ops) {
    const Keyspace* ks = ZR_TRY(keyspace(op.partition));
    ZR_TRY(check_key(op.key));
    const bool put = op.kind == st::BackendWriteOp::Kind::Put;
    items.push_back(journal::ItemRef{(*ks)->id(), bytes_of(op.key),
                                     put ? bytes_of(op.value) : std::span<const std::uint8_t>{},
                                     put ? ledra::ValueType::Value : ledra::ValueType::Tombstone});
    targets.push_back(ks->get());
  }
  const bool manual = db_->supervisor()->config.manual_journal_persist;
  auto r = commit_items(*db_->supervisor(), items, targets,
                        manual ? std::nullopt : std::optional(PersistMode::Buffer));
  if (!r) return std::unexpected(to_engine_error(r.error()));
  return {};
}

Status KelpoBackend::flush() {
  auto r = db_->persist(PersistMode::SyncAll);
  if (!r) return std::unexpected(to_engine_error(r.error()));
  return {};
}

Status KelpoBackend::checkpoint() {
  auto r = db_->checkpoint(checkpoint_bytes_.load());
  if (!r) return std::unexpected(to_engine_error(r.error()));
  return {};
}

std::uint32_t KelpoBackend::capabilities() const {
  return st::capability_word(zuruver::BackendKind::Kelpo);
}

ZResult<std::shared_ptr<st::StorageBackend>> kelpo_factory(const std::string& path,
                                                           const zuruver::Config&) {
  auto b = ZR_TRY(KelpoBackend::open(path));
  return std::shared_ptr<st::StorageBackend>(std::move(b));
}

void register_kelpo_backend() {
  st::BackendRegistry::register_default_factory(zuruver::BackendKind::Kelpo, kelpo_factory);
}

}  // namespace kelpo
