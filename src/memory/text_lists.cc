#include "memory/text_lists.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

#include "core/codec.h"
#include "core/le.h"
#include "memory/doc_table.h"
#include "storage/crc32c.h"
#include "storage/parallel.h"

namespace zuruver::memory {
namespace {

constexpr u8 kInfoForm = 1;
// form, generation, table size, table digest
constexpr std::size_t kListStampBytes = 1 + 3 * 8;
constexpr std::size_t kListInfoBytes = kListStampBytes + 8 + 4;
constexpr std::size_t kListHeadBytes = kListStampBytes + 4;
// What one build writes in a batch before it starts another.
constexpr std::size_t kListBatchBytes = std::size_t{16} << 20;

void list_put_u64(Bytes& out, u64 v) {
  u8 b[8];
  le::put_u64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}
void list_put_u32(Bytes& out, u32 v) {
  u8 b[4];
  le::put_u32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
const u8* list_bytes(std::string_view s) { return reinterpret_cast<const u8*>(s.data()); }

void list_put_stamp(Bytes& out, const TextListStamp& s, u8 form) {
  out.push_back(static_cast<char>(form));
  list_put_u64(out, s.generation);
  list_put_u64(out, s.table_size);
  list_put_u64(out, s.table_digest);
}
TextListStamp list_get_stamp(const u8* p) {
  return {le::get_u64(p + 1), le::get_u64(p + 9), le::get_u64(p + 17)};
}
void list_seal(Bytes& out) { list_put_u32(out, storage::crc32c(out.data(), out.size())); }
// True when `bytes` is at least `head` bytes and its checksum holds.
bool list_sealed(std::string_view bytes, std::size_t head) {
  if (bytes.size() < head + 4) return false;
  const std::size_t body = bytes.size() - 4;
  return storage::crc32c(bytes.data(), body) == le::get_u32(list_bytes(bytes) + body);
}

// The tf width byte of a block that names its postings whose tf is not 1 (few of them).
constexpr int kFewTfs = 0x40;
// Bits of a posting's index in its block.
constexpr int kIndexBits = std::bit_width(kTextListBlock - 1);

// Bytes of n values of `width` bits.
std::size_t packed_bytes(std::size_t n, int width) { return (n * static_cast<std::size_t>(width) + 7) / 8; }

// Appends n values of `width` bits (each below 2^width), low bit first, padded to a byte.
void put_bits(Bytes& out, const u32* v, std::size_t n, int width) {
  u64 acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < n && width > 0; ++i) {
    acc |= u64{v[i]} << have;
    for (have += width; have >= 8; have -= 8, acc >>= 8) out.push_back(static_cast<char>(acc));
  }
  if (have > 0) out.push_back(static_cast<char>(acc));
}

// Reads n values of `width` bits (1 to 32) from the packed_bytes(n, width) bytes at p; `limit`
// ends what may be read (a value is loaded 8 bytes at a time while they lie before it).
// Eight values of W bits take W bytes: with the width a constant, each of the eight is a load,
// a shift and a mask by constants, where a width known only at run time costs a few more steps a
// value (a common word's first sight unpacks a million of them). Groups of eight while their
// last load lies before `limit`; returns how many values it read.
template <int W>
std::size_t get_bits_in_eights(const u8* p, std::size_t n, u32* out, const u8* limit) {
  constexpr u64 kMask = (u64{1} << W) - 1;
  constexpr std::size_t kLastLoad = (7 * W) / 8 + 8;  // bytes a group reads from its start
  std::size_t i = 0;
  for (; i + 8 <= n && limit - p >= static_cast<std::ptrdiff_t>(kLastLoad); i += 8, p += W) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      out[i + k] = static_cast<u32>((le::get_u64(p + k * W / 8) >> (k * W % 8)) & kMask);
    }
  }
  return i;
}

template <std::size_t... W>
constexpr auto eights_table(std::index_sequence<W...>) {
  using Fn = std::size_t (*)(const u8*, std::size_t, u32*, const u8*);
  return std::array<Fn, sizeof...(W)>{&get_bits_in_eights<static_cast<int>(W) + 1>...};
}
constexpr auto kGetBitsInEights = eights_table(std::make_index_sequence<32>());

void get_bits(const u8* p, std::size_t n, int width, u32* out, const u8* limit) {
  const u64 mask = (u64{1} << width) - 1;
  std::size_t i = kGetBitsInEights[static_cast<std::size_t>(width - 1)](p, n, out, limit);
  std::size_t bit = i * static_cast<std::size_t>(width);
  // Up to 7 bits of the first byte and 32 of the value: 39 bits of the 64 loaded.
  for (; i < n && p + bit / 8 + 8 <= limit; ++i, bit += static_cast<std::size_t>(width)) {
    out[i] = static_cast<u32>((le::get_u64(p + bit / 8) >> (bit % 8)) & mask);
  }
  for (; i < n; ++i, bit += static_cast<std::size_t>(width)) {
    u64 v = 0;
    for (std::size_t b = bit / 8, k = 0; b * 8 < bit + static_cast<std::size_t>(width); ++b, k += 8) {
      v |= u64{p[b]} << k;
    }
    out[i] = static_cast<u32>((v >> (bit % 8)) & mask);
  }
}

// A varint of at most 33 bits at p (before end); false when it runs past end or is longer.
// Decoder's varints are out of line: on a list of 500k postings this loop decodes in 0.8 of
// its time, and the first search of a common word decodes every posting.
bool list_get_varint(const u8*& p, const u8* end, u64& v) {
  u64 x = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p == end) return false;
    const u8 b = *p++;
    x |= u64{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) {
      if (x >> 33 != 0) return false;
      v = x;
      return true;
    }
  }
  return false;
}
// The same, of at most 32 bits.
bool list_get_varint32(const u8*& p, const u8* end, u32& v) {
  u64 x = 0;
  if (!list_get_varint(p, end, x) || x > std::numeric_limits<u32>::max()) return false;
  v = static_cast<u32>(x);
  return true;
}

// The lists of the words of namespace `ns` whose tokens start with byte `first`.
struct ListSlice {
  Status status;
  std::vector<std::pair<Bytes, Bytes>> lists;  // key, value; in key order
  u64 postings = 0;
};

// One word's postings as a search of it would read them with the table: every posting under the
// word's prefix whose record key is UTF-8, named by place. A posting no decoder reads or whose
// record the table misses leaves the word without a list (its search reads the keys).
Status read_slice(storage::StorageBackend& backend, std::string_view ns, char first,
                  const TextStatsCache::DocTable& table, const TextListStamp& stamp, u64 min_df,
                  ListSlice& out) {
  std::string word;
  std::vector<u64> packed;
  bool whole = true;
  auto finish_word = [&] {
    if (whole && packed.size() >= min_df) {
      std::sort(packed.begin(), packed.end());
      out.lists.emplace_back(text_list_key(ns, word), encode_text_list(stamp, packed));
      out.postings += packed.size();
    }
    packed.clear();
    whole = true;
  };
  Bytes prefix(ns);
  prefix.push_back('\0');
  const std::size_t token_at = prefix.size();
  prefix.push_back(first);
  auto it = ZR_TRY(backend.scan_prefix_iter(BackendPartition::TextIndex, prefix));
  bool any = false;
  while (auto item = it->next_view()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto [key, value] = **item;
    if (key.starts_with(kStatsHead) || !key.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(key).substr(token_at);
    const std::size_t cut = rest.find('\0');
    if (cut == std::string_view::npos) continue;
    const std::string_view token = rest.substr(0, cut);
    const std::string_view record_key = rest.substr(cut + 1);
    if (!any || token != word) {
      if (any) finish_word();
      word.assign(token);
      any = true;
    }
    if (!whole || !is_valid_utf8(record_key)) continue;
    PostingHead head;
    if (!read_posting_head(value, ns, record_key, head)) {
      auto full = decode_posting(value, ns, record_key);
      if (!full) {
        whole = false;
        continue;
      }
      head.node_id = full->node_id;
      head.tf = full->tf;
    }
    const std::optional<u32> place = table.place_of(head.node_id);
    if (!place) {
      whole = false;
      continue;
    }
    packed.push_back(u64{*place} << 32 | head.tf);
  }
  if (any) finish_word();
  return {};
}

// Builds the lists of one namespace against `table` under `generation`; false when the namespace
// was left as it was (its lists current already).
Result<bool> build_namespace_lists(storage::StorageBackend& backend, IndexStore& store,
                             std::string_view ns, const TextStatsCache::DocTable& table,
                             u64 generation, u64 min_df, TextListsBuildReport& report) {
  const TextListStamp stamp{generation, table.ids.size(), table.print};
  if (auto held = ZR_TRY(current_text_lists(store, ns, table)); held && held->min_df == min_df) {
    return false;
  }
  // The older lists, deleted once the new ones are in.
  std::vector<Bytes> old;
  {
    const Bytes prefix = text_list_key(ns, "");
    auto it = ZR_TRY(backend.scan_prefix_iter(BackendPartition::InternalMetadata, prefix));
    while (auto item = it->next_view()) {
      if (!*item) return std::unexpected(std::move(*item).error());
      old.emplace_back((**item).key);
    }
  }
  // The words are read in parallel, a slice per first byte of the token, and the lists written
  // in the words' order once all are read.
  std::vector<ListSlice> slices(256);
  storage::parallel_for_index(slices.size() - 1, [&](std::size_t i) {
    slices[i + 1].status = read_slice(backend, ns, static_cast<char>(i + 1), table, stamp, min_df,
                                      slices[i + 1]);
  });
  std::vector<BackendWriteOp> batch;
  std::size_t batch_bytes = 0;
  auto write = [&]() -> Status {
    if (batch.empty()) return {};
    ZR_TRY(store.write_backend_batch(std::exchange(batch, {})));
    batch_bytes = 0;
    return {};
  };
  std::vector<Bytes> written;
  for (ListSlice& slice : slices) {
    ZR_TRY(std::move(slice.status));
    report.postings += slice.postings;
    for (auto& [key, value] : slice.lists) {
      batch_bytes += value.size();
      written.push_back(key);
      batch.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, std::move(key),
                                          std::move(value)));
      ++report.lists;
      if (batch_bytes >= kListBatchBytes) ZR_TRY(write());
    }
    slice = ListSlice{};
  }
  ZR_TRY(write());
  batch.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, text_lists_key(ns),
                                      encode_text_lists_info({stamp, min_df})));
  std::sort(written.begin(), written.end());
  for (Bytes& k : old) {
    if (!std::binary_search(written.begin(), written.end(), k)) {
      batch.push_back(BackendWriteOp::del(BackendPartition::InternalMetadata, std::move(k)));
    }
  }
  ZR_TRY(write());
  return true;
}

}  // namespace

Bytes text_lists_key(std::string_view ns) {
  Bytes out(kTextListsHead);
  out.append(ns);
  return out;
}

Bytes text_list_key(std::string_view ns, std::string_view token) {
  return headed_key(kTextListHead, ns, token);
}

Bytes encode_text_lists_info(const TextListsInfo& info) {
  Bytes out;
  out.reserve(kListInfoBytes);
  list_put_stamp(out, info.stamp, kInfoForm);
  list_put_u64(out, info.min_df);
  list_seal(out);
  return out;
}

std::optional<TextListsInfo> decode_text_lists_info(std::string_view bytes) {
  if (bytes.size() != kListInfoBytes || static_cast<u8>(bytes[0]) != kInfoForm ||
      !list_sealed(bytes, kListInfoBytes - 4)) {
    return std::nullopt;
  }
  const u8* p = list_bytes(bytes);
  return TextListsInfo{list_get_stamp(p), le::get_u64(p + kListStampBytes)};
}

Bytes encode_text_list(const TextListStamp& stamp, const std::vector<u64>& packed,
                       TextListForm form) {
  Bytes out;
  out.reserve(kListHeadBytes + packed.size() * 3 + 4);
  list_put_stamp(out, stamp, static_cast<u8>(form));
  list_put_u32(out, static_cast<u32>(packed.size()));
  u32 last = 0;
  if (form == TextListForm::Varints) {
    Encoder enc(out);
    for (u64 p : packed) {
      // Most postings have tf 1: the delta's low bit says so and the tf is left out.
      const u32 place = static_cast<u32>(p >> 32);
      const u32 tf = static_cast<u32>(p);
      enc.put_u64(u64{place - last} << 1 | (tf != 1 ? 1u : 0u));
      if (tf != 1) enc.put_u32(tf);
      last = place;
    }
  } else {
    // Each block's deltas and tfs in as many bits as its largest needs: a block of tf 1 alone
    // (most are) stores none, and one where few postings have another tf names those alone.
    std::array<u32, kTextListBlock> delta{}, tf_less{}, at{}, other{};
    for (std::size_t first = 0; first < packed.size(); first += kTextListBlock) {
      const std::size_t n = std::min(kTextListBlock, packed.size() - first);
      u32 delta_or = 0, tf_or = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const u32 place = static_cast<u32>(packed[first + i] >> 32);
        delta[i] = place - last;
        tf_less[i] = static_cast<u32>(packed[first + i]) - 1;  // tf 0 wraps, and back
        delta_or |= delta[i];
        tf_or |= tf_less[i];
        last = place;
      }
      const int d = std::bit_width(delta_or), t = std::bit_width(tf_or);
      std::size_t k = 0;
      u32 other_or = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (tf_less[i] == 0) continue;
        at[k] = static_cast<u32>(i);
        other[k] = tf_less[i] - 1;
        other_or |= other[k++];
      }
      const int w = std::bit_width(other_or);
      const bool few = k > 0 && 1 + packed_bytes(k, kIndexBits) + packed_bytes(k, w) <
                                    packed_bytes(n, t);
      out.push_back(static_cast<char>(d));
      out.push_back(static_cast<char>(few ? kFewTfs | w : t));
      put_bits(out, delta.data(), n, d);
      if (few) {
        out.push_back(static_cast<char>(k));
        put_bits(out, at.data(), k, kIndexBits);
        put_bits(out, other.data(), k, w);
      } else {
        put_bits(out, tf_less.data(), n, t);
      }
    }
  }
  list_seal(out);
  return out;
}

namespace {

// A run of decoded postings on its way to the caller.
struct Run {
  std::array<u32, kTextListBlock> places{};
  std::array<u32, kTextListBlock> tfs{};
};

bool decode_varints(const u8* at, const u8* end, u32 count, u64 table_size,
                    const TextListBlockFn& block) {
  // A byte at least a posting: a count the value cannot hold sizes nothing.
  if (count > static_cast<std::size_t>(end - at)) return false;
  Run run;
  u64 place = 0;
  for (u32 first = 0; first < count; first += kTextListBlock) {
    const u32 n = std::min<u32>(kTextListBlock, count - first);
    for (u32 i = 0; i < n; ++i) {
      u64 head = 0;
      u32 tf = 1;
      if (!list_get_varint(at, end, head) || ((head & 1) && !list_get_varint32(at, end, tf))) {
        return false;
      }
      place += head >> 1;
      if (place >= table_size) return false;
      run.places[i] = static_cast<u32>(place);
      run.tfs[i] = tf;
    }
    block(run.places.data(), run.tfs.data(), n);
  }
  return at == end;
}

// The tfs of a block that names its postings whose tf is not 1 (a count k, their indexes in
// the block ascending, their (tf - 2)s in `width` bits each), into tfs[0, n).
bool read_few_tfs(const u8*& at, const u8* end, const u8* limit, std::size_t n, int width,
                  u32* tfs) {
  if (at == end) return false;
  const std::size_t k = *at++;
  const std::size_t i_bytes = packed_bytes(k, kIndexBits), v_bytes = packed_bytes(k, width);
  if (k == 0 || k > n || i_bytes + v_bytes > static_cast<std::size_t>(end - at)) return false;
  std::array<u32, kTextListBlock> index{}, tf_less2{};
  get_bits(at, k, kIndexBits, index.data(), limit);
  at += i_bytes;
  if (width > 0) get_bits(at, k, width, tf_less2.data(), limit);
  at += v_bytes;
  std::fill_n(tfs, n, 1u);
  for (std::size_t j = 0; j < k; ++j) {
    const u32 tf = tf_less2[j] + 2;
    if (index[j] >= n || (j > 0 && index[j] <= index[j - 1]) || tf == 1) return false;
    tfs[index[j]] = tf;
  }
  return true;
}

// `limit` ends the value (past `end`, the checksum).
bool decode_blocks(const u8* at, const u8* end, const u8* limit, u32 count, u64 table_size,
                   const TextListBlockFn& block) {
  // Two bytes at least a block.
  const std::size_t blocks = (std::size_t{count} + kTextListBlock - 1) / kTextListBlock;
  if (blocks * 2 > static_cast<std::size_t>(end - at)) return false;
  Run run;
  std::array<u32, kTextListBlock> delta{};
  u64 place = 0;
  for (std::size_t first = 0; first < count; first += kTextListBlock) {
    const std::size_t n = std::min<std::size_t>(kTextListBlock, count - first);
    const int d = at[0], t = at[1] & ~kFewTfs;
    const bool few = (at[1] & kFewTfs) != 0;
    at += 2;
    if (d > 32 || t > 32) return false;
    const std::size_t d_bytes = packed_bytes(n, d), t_bytes = few ? 0 : packed_bytes(n, t);
    if (d_bytes + t_bytes > static_cast<std::size_t>(end - at)) return false;
    if (d == 0) {
      std::fill_n(run.places.data(), n, static_cast<u32>(place));
    } else {
      get_bits(at, n, d, delta.data(), limit);
      at += d_bytes;
      for (std::size_t i = 0; i < n; ++i) {
        place += delta[i];
        run.places[i] = static_cast<u32>(place);
      }
    }
    // Places only grow: the block's last is its largest.
    if (place >= table_size) return false;
    if (few) {
      if (!read_few_tfs(at, end, limit, n, t, run.tfs.data())) return false;
    } else if (t == 0) {
      std::fill_n(run.tfs.data(), n, 1u);
    } else {
      get_bits(at, n, t, run.tfs.data(), limit);
      at += t_bytes;
      for (std::size_t i = 0; i < n; ++i) ++run.tfs[i];  // tf 0 wrapped, and back
    }
    block(run.places.data(), run.tfs.data(), n);
  }
  return at == end;
}

}  // namespace

bool decode_text_list(std::string_view bytes, const TextListStamp& stamp,
                      const TextListBlockFn& block) {
  if (!list_sealed(bytes, kListHeadBytes)) return false;
  const u8* p = list_bytes(bytes);
  if (list_get_stamp(p) != stamp) return false;
  const u32 count = le::get_u32(p + kListStampBytes);
  const u8* at = p + kListHeadBytes;
  const u8* end = p + bytes.size() - 4;
  switch (p[0]) {
    case static_cast<u8>(TextListForm::Varints):
      return decode_varints(at, end, count, stamp.table_size, block);
    case static_cast<u8>(TextListForm::Blocks):
      return decode_blocks(at, end, p + bytes.size(), count, stamp.table_size, block);
    default:
      return false;  // a form this build does not know
  }
}

bool decode_text_list(std::string_view bytes, const TextListStamp& stamp,
                      std::vector<u64>& packed) {
  std::vector<u64> list;
  auto add = [&](const u32* places, const u32* tfs, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) list.push_back(u64{places[i]} << 32 | tfs[i]);
  };
  if (!decode_text_list(bytes, stamp, add)) return false;
  packed.insert(packed.end(), list.begin(), list.end());
  return true;
}

Result<u64> load_text_write_generation(IndexStore& store) {
  auto bytes = ZR_TRY(store.get(BackendPartition::InternalMetadata, kTextWriteGenerationKey));
  if (!bytes || bytes->size() != 8) return u64{0};
  return le::get_u64(list_bytes(*bytes));
}

Result<std::optional<TextListsInfo>> current_text_lists(IndexStore& store, std::string_view ns,
                                                        const TextStatsCache::DocTable& table) {
  const u64 generation = ZR_TRY(load_text_write_generation(store));
  if (generation == 0) return std::optional<TextListsInfo>();
  auto bytes = ZR_TRY(store.get(BackendPartition::InternalMetadata, text_lists_key(ns)));
  if (!bytes) return std::optional<TextListsInfo>();
  std::optional<TextListsInfo> info = decode_text_lists_info(*bytes);
  if (!info || info->stamp != TextListStamp{generation, table.ids.size(), table.print}) {
    return std::optional<TextListsInfo>();
  }
  return info;
}

Result<TextListsBuildReport> build_text_lists(storage::StorageBackend& backend, IndexStore& store,
                                              u64 min_df) {
  TextListsBuildReport report;
  u64 generation = ZR_TRY(load_text_write_generation(store));
  if (generation == 0) {
    // A folder whose text index predates the generation: one is recorded first.
    ZR_TRY(store.write_backend_batch({text_write_generation_op()}));
    generation = ZR_TRY(load_text_write_generation(store));
  }
  for (const auto& [ns, count] : ZR_TRY(text_namespaces(backend))) {
    auto docs = ZR_TRY(backend.scan_prefix_iter(BackendPartition::TextIndex, doc_stats_key(ns, "")));
    auto table = ZR_TRY(read_doc_table(*docs, ns, count));
    if (!table) continue;
    if (ZR_TRY(build_namespace_lists(backend, store, ns, *table, generation, min_df, report))) {
      ++report.namespaces;
    }
  }
  return report;
}

}  // namespace zuruver::memory
