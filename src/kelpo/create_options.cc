/*
 * Turns a keyspace's creation options into key-value pairs for storage and back, and lays them
 * over a tree's configuration. CreateOptions::to_kvs encodes each value with the small helpers at
 * the top and files it under a key made of the keyspace id and the option name.
 * CreateOptions::from_kvs reads the pairs back through OptionReader, whose methods mirror those
 * helpers, so a change of byte layout on one side needs the same change on the other. Apart from
 * the blob marker, an entry that is asked for and missing ends the read with an error.
 */
#include "kelpo/create_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "kelpo/internal/helpers.h"
#include "kelpo/text.h"
#include "ledra/coding.h"

namespace kelpo {

namespace {

// Both names are stored as the compaction_strategy value and compared byte for byte in from_kvs,
// so changing one makes keyspaces already stored under it unreadable.
constexpr std::string_view kLeveledName = "LeveledCompaction";
constexpr std::string_view kFifoName = "FifoCompaction";

Bytes u8_value(std::uint8_t v) { return Bytes{v}; }
Bytes flag_value(bool v) { return Bytes{static_cast<std::uint8_t>(v ? 1 : 0)}; }
// Callers spell out T, which fixes the stored width whatever type the field has. It must be the
// width that OptionReader::fixed is asked for under the same name.
template <class T>
Bytes fixed_value(T v) {
  Bytes out;
  ledra::put_fixed<T>(out, v);
  return out;
}
// Stores the float's bit pattern as a 32-bit integer, so reading it back gives exactly the same
// value and no rounding: 1.0 is written as 0x3F800000.
Bytes f32_value(float v) { return fixed_value<std::uint32_t>(std::bit_cast<std::uint32_t>(v)); }

// A list is a u8 count and its entries, so it holds at most 255 of them.
template <class T, class F>
Bytes list_value(const std::vector<T>& entries, F&& put) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(entries.size()));
  const std::size_t n = std::min<std::size_t>(entries.size(), 255);
  for (std::size_t i = 0; i < n; ++i) put(out, entries[i]);
  return out;
}

// Each entry is one byte holding the enum's numeric value, which makes those numbers part of the
// stored format. compression_type_from_byte turns them back.
Bytes compression_list(const ledra::CompressionPolicy& p) {
  return list_value(p.entries(), [](Bytes& o, ledra::CompressionType c) {
    o.push_back(static_cast<std::uint8_t>(c));
  });
}
Bytes bool_list(const ledra::PinningPolicy& p) {
  return list_value(p.entries(), [](Bytes& o, bool b) { o.push_back(b ? 1 : 0); });
}
Bytes f32_list(const std::vector<float>& v) {
  return list_value(v, [](Bytes& o, float f) {
    ledra::put_fixed<std::uint32_t>(o, std::bit_cast<std::uint32_t>(f));
  });
}
Bytes u8_list(const ledra::RestartIntervalPolicy& p) {
  return list_value(p.entries(), [](Bytes& o, std::uint8_t v) { o.push_back(v); });
}
Bytes u32_list(const ledra::BlockSizePolicy& p) {
  return list_value(p.entries(),
                    [](Bytes& o, std::uint32_t v) { ledra::put_fixed<std::uint32_t>(o, v); });
}
// Entries differ in length: none is the single byte 0, a bloom entry is 1, a kind byte (0 for bits
// per key, 1 for false positive rate) and the four bytes of its parameter. They can therefore only
// be decoded in order. A list of none and then 10 bits per key takes 8 bytes: the count 2, then 0,
// then 1, 0 and the bits of 10.0.
Bytes filter_list(const ledra::FilterPolicy& p) {
  return list_value(p.entries(), [](Bytes& o, const ledra::FilterPolicyEntry& e) {
    using Tag = ledra::FilterPolicyEntry::Tag;
    if (e.tag == Tag::None) {
      o.push_back(0);
      return;
    }
    o.push_back(1);
    o.push_back(e.tag == Tag::BitsPerKey ? 0 : 1);
    ledra::put_fixed<std::uint32_t>(o, std::bit_cast<std::uint32_t>(e.param));
  });
}

IoError eof() { return IoError::unexpected_eof("failed to fill whole buffer"); }

// Corruption in the stored options: logged, and returned as invalid data.
Error corrupt(std::uint64_t id, std::string text) {
  meta_keyspace_log()->error("Invalid options of keyspace {}: {}", id, text);
  return Error(IoError::invalid_data(std::move(text)));
}

// Reads and checks the stored options of one keyspace.
class OptionReader {
 public:
  // Keeps a reference to `lookup`, not a copy, so the callable must outlive the reader. In
  // from_kvs it is the function's own parameter, which does.
  OptionReader(std::uint64_t id, const CreateOptions::Lookup& lookup) : id_(id), lookup_(lookup) {}

  // An absent option is an empty optional and not an error, while a failure of the lookup itself
  // comes back as the error. from_kvs needs that difference for the blob marker; other options go
  // through require.
  Result<std::optional<ledra::Slice>> find(std::string_view name) const {
    const Bytes key = encode_config_key(id_, name);
    return lookup_(key);
  }
  Result<ledra::Slice> require(std::string_view name) const {
    auto v = KELPO_TRY(find(name));
    if (!v) return std::unexpected(corrupt(id_, fmt::format("{} should be defined", name)));
    return std::move(*v);
  }

  // Only the single byte 1 counts as true. Any other value, such as 2 or an empty one, reads as
  // false without an error, but a missing option still fails in require.
  Result<bool> flag(std::string_view name) const {
    const ledra::Slice v = KELPO_TRY(require(name));
    return v.size() == 1 && v[0] == 1;
  }
  template <class T>
  Result<T> fixed(std::string_view name) const {
    const ledra::Slice v = KELPO_TRY(require(name));
    // Guards the read below, which takes sizeof(T) bytes from the start of the value. A longer
    // value passes and its extra bytes are ignored; a shorter one is an end-of-file error.
    if (v.size() < sizeof(T)) return std::unexpected(eof());
    return ledra::get_fixed<T>(v.data());
  }
  Result<float> f32(std::string_view name) const {
    return std::bit_cast<float>(KELPO_TRY(fixed<std::uint32_t>(name)));
  }

  // The entries of a list value; `entry` decodes one entry from a cursor.
  template <class T, class F>
  Result<std::vector<T>> list(std::string_view name, F&& entry, bool may_be_empty = false,
                              bool storage_errors = false) const {
    const ledra::Slice v = KELPO_TRY(require(name));
    // Even an empty list has its count byte, so a value of no bytes is truncated rather than empty
    // and must be caught before v[0] is read.
    if (v.empty()) return std::unexpected(eof());
    const std::size_t count = v[0];
    if (count == 0 && !may_be_empty) {
      return std::unexpected(corrupt(id_, fmt::format("{}: policy should not be empty", name)));
    }
    // The cursor starts after the count byte and moves on as `entry` reads, so entries of varying
    // length work. For the bytes 2, 4, 16 read by u8_list, the count is 2 and the entries are 4
    // and 16. Bytes left over after the last entry are not looked at.
    ledra::Cursor c(v.span().subspan(1));
    std::vector<T> out;
    out.reserve(count);  // at most 255
    for (std::size_t i = 0; i < count; ++i) {
      Result<T> e = entry(c);
      if (!e) {
        // Running out of entries is an I/O error of the database layer, or of the storage
        // layer for compression lists.
        const Error& err = e.error();
        // Only storage errors of kind Io are unwrapped into this layer's own I/O error. Other
        // errors, such as the corruption reported for an unknown filter tag, are returned as they
        // are.
        if (!storage_errors && err.kind() == Error::Kind::Storage &&
            err.storage().kind() == ledra::Error::Kind::Io) {
          return std::unexpected(Error(err.storage().io()));
        }
        return std::unexpected(err);
      }
      out.push_back(std::move(*e));
    }
    return out;
  }

  // The two trailing arguments refuse an empty list and keep storage errors wrapped, so a
  // truncated compression list and an unknown compression byte both surface as errors of the
  // storage layer.
  Result<ledra::CompressionPolicy> compression_list(std::string_view name) const {
    auto entries = KELPO_TRY(list<ledra::CompressionType>(
        name,
        [](ledra::Cursor& c) -> Result<ledra::CompressionType> {
          const std::uint8_t b = KELPO_TRY(c.read_u8());
          return KELPO_TRY(ledra::compression_type_from_byte(b));
        },
        false, true));
    return ledra::CompressionPolicy(std::move(entries));
  }
  // As with flag, a byte other than 1 decodes to false and is not reported.
  Result<ledra::PinningPolicy> bool_list(std::string_view name) const {
    auto entries = KELPO_TRY(list<bool>(
        name, [](ledra::Cursor& c) -> Result<bool> { return KELPO_TRY(c.read_u8()) == 1; }));
    return ledra::PinningPolicy(std::move(entries));
  }
  Result<std::vector<float>> f32_list(std::string_view name, bool may_be_empty) const {
    return list<float>(
        name,
        [](ledra::Cursor& c) -> Result<float> {
          return std::bit_cast<float>(KELPO_TRY(c.read_fixed<std::uint32_t>()));
        },
        may_be_empty);
  }
  Result<ledra::RestartIntervalPolicy> u8_list(std::string_view name) const {
    auto entries = KELPO_TRY(list<std::uint8_t>(
        name, [](ledra::Cursor& c) -> Result<std::uint8_t> { return KELPO_TRY(c.read_u8()); }));
    return ledra::RestartIntervalPolicy(std::move(entries));
  }
  Result<ledra::BlockSizePolicy> u32_list(std::string_view name) const {
    auto entries =
        KELPO_TRY(list<std::uint32_t>(name, [](ledra::Cursor& c) -> Result<std::uint32_t> {
          return KELPO_TRY(c.read_fixed<std::uint32_t>());
        }));
    return ledra::BlockSizePolicy(std::move(entries));
  }
  Result<ledra::FilterPolicy> filter_list(std::string_view name) const {
    const std::uint64_t id = id_;
    auto entries = KELPO_TRY(list<ledra::FilterPolicyEntry>(
        name, [id](ledra::Cursor& c) -> Result<ledra::FilterPolicyEntry> {
          const std::uint8_t tag = KELPO_TRY(c.read_u8());
          // A none entry ends after its tag, so nothing more may be read here: the next byte
          // already belongs to the following entry.
          if (tag == 0) return ledra::FilterPolicyEntry::none();
          if (tag != 1) {
            return std::unexpected(corrupt(id, fmt::format("unknown filter policy tag: {}", tag)));
          }
          // The kind byte and the parameter are both read before the kind is checked, so an entry
          // that is cut short reports running out of bytes even if its kind is unknown.
          const std::uint8_t kind = KELPO_TRY(c.read_u8());
          const float param = std::bit_cast<float>(KELPO_TRY(c.read_fixed<std::uint32_t>()));
          switch (kind) {
            case 0:
              return ledra::FilterPolicyEntry::bloom(
                  ledra::BloomConstructionPolicy::bits_per_key(param));
            case 1:
              return ledra::FilterPolicyEntry::bloom(
                  ledra::BloomConstructionPolicy::false_positive_rate(param));
            default:
              return std::unexpected(
                  corrupt(id, fmt::format("unknown bloom filter policy type: {}", kind)));
          }
        }));
    return ledra::FilterPolicy(std::move(entries));
  }

  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
  const CreateOptions::Lookup& lookup_;
};

}  // namespace

std::string_view CompactionStrategyConfig::get_name() const {
  return leveled() ? kLeveledName : kFifoName;
}

// The option names here are the ones from_kvs asks for once it knows the strategy, and only the
// chosen strategy's entries are produced.
std::vector<std::pair<std::string, Bytes>> CompactionStrategyConfig::get_config() const {
  if (const auto* l = leveled()) {
    return {{"leveled_l0_threshold", u8_value(l->l0_threshold)},
            {"leveled_target_size", fixed_value<std::uint64_t>(l->target_size)},
            {"leveled_level_ratio_policy", f32_list(l->level_ratio_policy)}};
  }
  // Dereferenced without a check: this relies on a configuration that is not leveled being FIFO.
  const FifoStrategy& f = *fifo();
  // The time limit takes two entries so that none and 0 seconds stay apart: none is stored as flag
  // 0 with seconds 0, a limit of 0 as flag 1 with seconds 0. from_kvs reads the seconds only when
  // the flag is set.
  return {{"fifo_limit", fixed_value<std::uint64_t>(f.limit)},
          {"fifo_ttl", flag_value(f.ttl_seconds.has_value())},
          {"fifo_ttl_seconds", fixed_value<std::uint64_t>(f.ttl_seconds.value_or(0))}};
}

// The key is 'c', the id as eight bytes with the highest first, then the option name. That byte
// order makes keys sort by numeric id and keeps one keyspace's options next to each other: id 1
// sorts before id 256, which lowest-byte-first would reverse. For id 1 and "version" the key has 9
// + 7 = 16 bytes.
Bytes encode_config_key(std::uint64_t id, std::string_view option_name) {
  Bytes key;
  key.reserve(9 + option_name.size());
  key.push_back('c');
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  key.insert(key.end(), option_name.begin(), option_name.end());
  return key;
}

// Uses the same id layout as encode_config_key, but the prefix 'n' keeps names in a range of their
// own, after all the option keys.
Bytes encode_name_key(std::uint64_t id) {
  Bytes key;
  key.push_back('n');
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  return key;
}

// Returns the whole set of pairs for one keyspace, sorted by key, ready to be written together.
// The name goes in beside the options under its own key, and from_kvs does not read it.
std::vector<std::pair<Bytes, Bytes>> CreateOptions::to_kvs(std::uint64_t id,
                                                           std::string_view name) const {
  std::vector<std::pair<Bytes, Bytes>> kvs;
  const auto add = [&](std::string_view option, Bytes value) {
    kvs.emplace_back(encode_config_key(id, option), std::move(value));
  };
  const std::string_view strategy = compaction_strategy.get_name();
  add("compaction_strategy", Bytes(strategy.begin(), strategy.end()));
  add("data_block_compression_policy", compression_list(data_block_compression_policy));
  add("data_block_hash_ratio_policy", f32_list(data_block_hash_ratio_policy.entries()));
  add("data_block_restart_interval_policy", u8_list(data_block_restart_interval_policy));
  add("data_block_size_policy", u32_list(data_block_size_policy));
  add("expect_point_read_hits", flag_value(expect_point_read_hits));
  add("filter_block_partitioning_policy", bool_list(filter_block_partitioning_policy));
  add("filter_block_pinning_policy", bool_list(filter_block_pinning_policy));
  add("filter_policy", filter_list(filter_policy));
  add("index_block_compression_policy", compression_list(index_block_compression_policy));
  add("index_block_partitioning_policy", bool_list(index_block_partitioning_policy));
  add("index_block_pinning_policy", bool_list(index_block_pinning_policy));
  add("index_block_restart_interval_policy", u8_list(index_block_restart_interval_policy));
  add("level_count", u8_value(level_count));
  add("manual_journal_persist", flag_value(manual_journal_persist));
  add("max_memtable_size", fixed_value<std::uint64_t>(max_memtable_size));
  add("version", u8_value(kOptionsFormatVersion));
  for (auto& [key, value] : compaction_strategy.get_config()) add(key, std::move(value));
  // Without key-value separation none of the blob entries are written, not even a 0 marker:
  // from_kvs takes the absence of "blob" to mean that it is off.
  if (kv_separation_opts) {
    const ledra::KvSeparationOptions& kv = *kv_separation_opts;
    add("blob", u8_value(1));
    add("blob_age_cutoff", f32_value(kv.age_cutoff));
    add("blob_compression", u8_value(static_cast<std::uint8_t>(kv.compression)));
    add("blob_file_target_size", fixed_value<std::uint64_t>(kv.file_target_size));
    add("blob_separation_threshold", fixed_value<std::uint32_t>(kv.separation_threshold));
    add("blob_staleness_threshold", f32_value(kv.staleness_threshold));
  }
  kvs.emplace_back(encode_name_key(id), Bytes(name.begin(), name.end()));
  // The pairs were added in no overall key order, since the strategy's and the blob entries come
  // after "version". Sorting puts them in byte order, with the name entry last because 'n' is
  // greater than 'c'.
  std::sort(kvs.begin(), kvs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return kvs;
}

// Rebuilds the options from stored entries, asking `lookup` for one key at a time. The first error
// ends the read, so the caller gets either a complete set of options or an error, never a
// half-filled one.
Result<CreateOptions> CreateOptions::from_kvs(std::uint64_t id, const Lookup& lookup) {
  const OptionReader r(id, lookup);
  CreateOptions o;

  // Only the presence of the entry matters; its value is not examined. Once it is there, the other
  // blob entries become required.
  const bool blob = KELPO_TRY(r.find("blob")).has_value();

  o.data_block_compression_policy = KELPO_TRY(r.compression_list("data_block_compression_policy"));
  o.index_block_compression_policy =
      KELPO_TRY(r.compression_list("index_block_compression_policy"));
  o.data_block_size_policy = KELPO_TRY(r.u32_list("data_block_size_policy"));
  o.filter_block_partitioning_policy = KELPO_TRY(r.bool_list("filter_block_partitioning_policy"));
  o.index_block_partitioning_policy = KELPO_TRY(r.bool_list("index_block_partitioning_policy"));
  o.filter_block_pinning_policy = KELPO_TRY(r.bool_list("filter_block_pinning_policy"));
  o.index_block_pinning_policy = KELPO_TRY(r.bool_list("index_block_pinning_policy"));
  o.data_block_restart_interval_policy = KELPO_TRY(r.u8_list("data_block_restart_interval_policy"));
  o.index_block_restart_interval_policy =
      KELPO_TRY(r.u8_list("index_block_restart_interval_policy"));
  // The false refuses an empty list here, unlike the leveled ratio list further down.
  o.data_block_hash_ratio_policy =
      ledra::HashRatioPolicy(KELPO_TRY(r.f32_list("data_block_hash_ratio_policy", false)));
  o.expect_point_read_hits = KELPO_TRY(r.flag("expect_point_read_hits"));
  o.filter_policy = KELPO_TRY(r.filter_list("filter_policy"));

  if (blob) {
    ledra::KvSeparationOptions kv;
    kv.age_cutoff = KELPO_TRY(r.f32("blob_age_cutoff"));
    const ledra::Slice compression = KELPO_TRY(r.require("blob_compression"));
    // Wrapped as a storage error, like a compression list that runs out of bytes, whereas the
    // other short values in this function give a plain I/O error.
    if (compression.empty()) return std::unexpected(Error(ledra::Error(eof())));
    kv.compression = KELPO_TRY(ledra::compression_type_from_byte(compression[0]));
    kv.file_target_size = KELPO_TRY(r.fixed<std::uint64_t>("blob_file_target_size"));
    kv.separation_threshold = KELPO_TRY(r.fixed<std::uint32_t>("blob_separation_threshold"));
    kv.staleness_threshold = KELPO_TRY(r.f32("blob_staleness_threshold"));
    o.kv_separation_opts = kv;
  }

  // The strategy name decides which further entries are required, so it is read before them. A
  // leveled keyspace is never asked for the FIFO entries, nor the other way round.
  const ledra::Slice strategy = KELPO_TRY(r.require("compaction_strategy"));
  if (!is_utf8(strategy.view())) {
    return std::unexpected(corrupt(id, "compaction_strategy should be UTF-8"));
  }
  if (strategy.view() == kLeveledName) {
    LeveledStrategy l;
    const ledra::Slice threshold = KELPO_TRY(r.require("leveled_l0_threshold"));
    if (threshold.empty()) return std::unexpected(eof());
    l.l0_threshold = threshold[0];
    l.target_size = KELPO_TRY(r.fixed<std::uint64_t>("leveled_target_size"));
    // An empty ratio list is valid here: it is stored as the single count byte 0 and read back as
    // an empty vector.
    l.level_ratio_policy = KELPO_TRY(r.f32_list("leveled_level_ratio_policy", true));
    o.compaction_strategy = l;
  } else if (strategy.view() == kFifoName) {
    FifoStrategy f;
    f.limit = KELPO_TRY(r.fixed<std::uint64_t>("fifo_limit"));
    const ledra::Slice ttl = KELPO_TRY(r.require("fifo_ttl"));
    // The same test as OptionReader::flag. Anything but the single byte 1 leaves ttl_seconds
    // unset, and the stored seconds are then not looked up.
    if (ttl.size() == 1 && ttl[0] == 1) {
      f.ttl_seconds = KELPO_TRY(r.fixed<std::uint64_t>("fifo_ttl_seconds"));
    }
    o.compaction_strategy = f;
  } else {
    // An unknown name is refused rather than replaced by a default, so a keyspace is not opened
    // under a strategy it was not created with.
    return std::unexpected(corrupt(id, fmt::format("Invalid/unsupported compaction strategy: {}",
                                                   debug_quote(strategy.view()))));
  }

  o.manual_journal_persist = KELPO_TRY(r.flag("manual_journal_persist"));
  o.max_memtable_size = KELPO_TRY(r.fixed<std::uint64_t>("max_memtable_size"));
  o.level_count = 7;
  return o;
}

// Takes `base` by value, changes that copy and returns it, so the configuration a caller passes as
// an lvalue stays as it was and can serve for further keyspaces.
ledra::Config apply_to_base_config(ledra::Config base, const CreateOptions& options) {
  base.data_block_size_policy = options.data_block_size_policy;
  base.data_block_compression_policy = options.data_block_compression_policy;
  base.index_block_compression_policy = options.index_block_compression_policy;
  base.data_block_restart_interval_policy = options.data_block_restart_interval_policy;
  base.filter_block_pinning_policy = options.filter_block_pinning_policy;
  base.index_block_pinning_policy = options.index_block_pinning_policy;
  base.data_block_hash_ratio_policy = options.data_block_hash_ratio_policy;
  base.kv_separation_opts = options.kv_separation_opts;
  base.expect_point_read_hits = options.expect_point_read_hits;
  base.index_block_partitioning_policy = options.index_block_partitioning_policy;
  base.filter_block_partitioning_policy = options.filter_block_partitioning_policy;
  base.filter_policy = options.filter_policy;
  // The factory has no stored form: to_kvs does not write it and from_kvs does not set it. Options
  // read back from storage carry the default until a caller fills it in, which must happen before
  // this call to take effect here.
  base.compaction_filter_factory = options.compaction_filter_factory;
  return base;
}

}  // namespace kelpo
