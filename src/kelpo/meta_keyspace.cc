/*
 * Stores every new keyspace's name and creation options as key-value pairs in one tree, and looks
 * them up again by keyspace id. Here writing happens only in create_keyspaces, which gathers the
 * pairs, sorts them, ingests them as one load and then compacts. The readers go the other way:
 * they encode a key from the id and look it up at the highest sequence number, so no snapshot is
 * needed. Tree errors are wrapped in Error, while a missing key is an empty optional.
 */
#include "kelpo/meta_keyspace.h"

#include <algorithm>
#include <limits>

#include "kelpo/internal/helpers.h"
#include "kelpo/keyspace.h"
#include "kelpo/text.h"
#include "ledra/compaction/strategy.h"
#include "ledra/ingestion.h"

namespace kelpo {

ledra::Config meta_tree_config(const SupervisorInner& supervisor) {
  ledra::Config c =
      ledra::Config::with_path(keyspace_folder(supervisor.config.path, 0), supervisor.seqno,
                               supervisor.snapshot_tracker.visible_seqno());
  c.cache = supervisor.config.cache;
  c.descriptor_table = supervisor.config.descriptor_table;
  c.write_order_lock = supervisor.journal->write_order_lock();
  c.data_block_size_policy = ledra::BlockSizePolicy{4096};
  c.data_block_hash_ratio_policy = ledra::HashRatioPolicy{8.0f};
  c.data_block_compression_policy = ledra::CompressionPolicy{ledra::CompressionType::None};
  // With an interval of 1 every entry is a restart point, so a lookup never decodes its neighbours
  // to rebuild a shared prefix; the price is larger blocks.
  c.data_block_restart_interval_policy = ledra::RestartIntervalPolicy{1};
  c.index_block_compression_policy = ledra::CompressionPolicy{ledra::CompressionType::None};
  // The first filter lets through about 1 absent key in 10,000, the second about 1 in 100.
  c.filter_policy = ledra::FilterPolicy{
      ledra::FilterPolicyEntry::bloom(ledra::BloomConstructionPolicy::false_positive_rate(0.0001f)),
      ledra::FilterPolicyEntry::bloom(ledra::BloomConstructionPolicy::false_positive_rate(0.01f))};
  c.expect_point_read_hits = true;
  return c;
}

Result<MetaKeyspace> MetaKeyspace::create_new(Supervisor supervisor) {
  auto tree = ledra::Tree::open(meta_tree_config(*supervisor));
  if (!tree) return std::unexpected(Error(std::move(tree).error()));
  return MetaKeyspace(std::move(*tree), std::move(supervisor));
}

Result<void> MetaKeyspace::create_keyspaces(const std::vector<NewKeyspace>& keyspaces) {
  std::vector<std::pair<Bytes, Bytes>> pairs;
  // k.options is dereferenced unchecked, so every entry needs a non-null pointer that stays valid
  // during this call.
  for (const NewKeyspace& k : keyspaces) {
    auto kvs = k.options->to_kvs(k.id, k.name);
    pairs.insert(pairs.end(), std::make_move_iterator(kvs.begin()),
                 std::make_move_iterator(kvs.end()));
  }
  if (pairs.empty()) return {};
  // Pairs were appended keyspace by keyspace, but a bulk load takes its keys in ascending order,
  // so they are sorted across all keyspaces first.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto ingestion = ledra::Ingestion::create(tree_);
  if (!ingestion) return std::unexpected(Error(std::move(ingestion).error()));
  for (const auto& [key, value] : pairs) {
    if (auto r = ingestion->write(ledra::Slice(std::span<const std::uint8_t>(key)),
                                  ledra::Slice(std::span<const std::uint8_t>(value)));
        !r) {
      return std::unexpected(Error(std::move(r).error()));
    }
  }
  // The load takes effect only here: an early return above leaves none of the keyspaces named.
  if (auto r = std::move(*ingestion).finish(); !r)
    return std::unexpected(Error(std::move(r).error()));

  ledra::LeveledStrategy maintenance;
  maintenance.l0_threshold = 2;
  maintenance.target_size = 64ull * 1024 * 1024;
  maintenance.level_ratio_policy = {20.0f};
  // The pairs are already stored by now, so returning this failure would tell the caller that the
  // keyspaces were not created.
  if (auto r = tree_.compact(maintenance, 0); !r) {
    meta_keyspace_log()->warn("Meta keyspace maintenance failed: {}", r.error().debug());
  }
  return {};
}

Result<bool> MetaKeyspace::has_any_name() const {
  const std::uint8_t prefix[] = {'n'};
  auto it = tree_.prefix(ledra::Slice(std::span<const std::uint8_t>(prefix)),
                         std::numeric_limits<ledra::SeqNo>::max());
  auto first = it->next();
  // Name keys begin with the byte 'n', so one step of the scan settles it: no item means no name,
  // and a failed read stays an error instead of passing for "none".
  if (!first) return false;
  if (!*first) return std::unexpected(Error(std::move(*first).error()));
  return true;
}

Result<std::optional<ledra::Slice>> MetaKeyspace::get(std::span<const std::uint8_t> key) const {
  // The newest state: the meta tree is written only by whole ingestions.
  auto v = tree_.get(ledra::Slice(key), std::numeric_limits<ledra::SeqNo>::max());
  if (!v) return std::unexpected(Error(std::move(v).error()));
  return std::move(*v);
}

Result<std::optional<std::string>> MetaKeyspace::resolve_id(std::uint64_t id) const {
  const Bytes key = encode_name_key(id);
  auto v = KELPO_TRY(get(key));
  if (!v) return std::nullopt;
  if (!is_utf8(v->view())) {
    // The returned error does not carry the id, so it is logged here.
    meta_keyspace_log()->error("Name of keyspace {} is not UTF-8", id);
    return std::unexpected(Error(IoError::invalid_data("keyspace name should be utf-8")));
  }
  return v->to_string();
}

Result<std::optional<ledra::Slice>> MetaKeyspace::get_kv_for_config(
    std::uint64_t id, std::string_view option_name) const {
  const Bytes key = encode_config_key(id, option_name);
  return get(key);
}

// Each option is fetched through the callback, so a failed lookup reaches from_kvs as an error and
// not as an absent value.
Result<CreateOptions> MetaKeyspace::read_options(std::uint64_t id) const {
  return CreateOptions::from_kvs(id,
                                 [this](std::span<const std::uint8_t> key) { return get(key); });
}

}  // namespace kelpo
