/*
 * Groups float vectors into lists by k-means and answers queries by scanning only the lists whose
 * centroids score best. Centroids and lists are parallel arrays: list j belongs to centroid j, and
 * both search and the byte reader depend on that. Building and reading fill the lists first and
 * then pack them, which moves vectors and bitsets out of the entries into shared blocks; from then
 * on they are read through vector_of and bitset_of. Scores are arranged so that a greater one is
 * better for both cosine and Euclidean.
 */
#include "index/ivf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "index/internal/order.h"
#include "index/kernels.h"

namespace zuruver::index {
namespace {

// dot_norm returns the squared norm of its second argument only, so a first call with the
// arguments swapped supplies the norm of a. Empty, unequal or near-zero vectors score 0. Example:
// (3,4) and (4,3) give 24 / (5 * 5) = 0.96.
float cosine_checked(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  const auto& k = kernels();
  float na = std::sqrt(k.dot_norm(b.data(), a.data(), a.size()).norm_b_sq);
  DotNorm dn = k.dot_norm(a.data(), b.data(), a.size());
  float nb = std::sqrt(dn.norm_b_sq);
  if (na < kEpsilon || nb < kEpsilon) return 0.0f;
  return dn.dot / (na * nb);
}

float centroid_score(std::span<const float> v, std::span<const float> c, DistanceMetric m) {
  switch (m) {
    case DistanceMetric::Cosine:
      return cosine_checked(v, c);
    // Negated so that the nearest centroid has the greatest score, as with cosine.
    case DistanceMetric::Euclidean:
      return -l2sq(v, c);
    default:
      return 0.0f;
  }
}

// Sorts (id, score) best first and keeps k (only the first k are ordered).
void finish(ScoredIds& out, std::uint64_t k) {
  if (out.size() > k) {
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(),
                      BetterPair{});
    out.resize(k);
  } else {
    std::sort(out.begin(), out.end(), BetterPair{});
  }
}

// Cosine of q against v with q's norm computed once per search (the same value
// cosine_checked computes for every entry).
float cosine_with_norm(std::span<const float> q, float qn, std::span<const float> v) {
  // The kernel gets one length and reads that many floats from both pointers, so unequal sizes
  // must stop here.
  if (q.empty() || q.size() != v.size()) return 0.0f;
  DotNorm dn = kernels().dot_norm(q.data(), v.data(), q.size());
  float vn = std::sqrt(dn.norm_b_sq);
  if (qn < kEpsilon || vn < kEpsilon) return 0.0f;
  return dn.dot / (qn * vn);
}

// Lowest byte first, whatever the machine's byte order: 0x0102 is written as 02 01 followed by six
// zeros.
void put_u64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f32(std::vector<std::uint8_t>& b, float f) {
  auto v = std::bit_cast<std::uint32_t>(f);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A cursor over the byte form. pos must never pass b.size(), or the unsigned subtraction in
// remaining() would wrap to a huge count; each read therefore tests the space left before it moves
// pos.
struct Reader {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;
  std::size_t remaining() const { return b.size() - pos; }
  bool u64(std::uint64_t& v) {
    if (remaining() < 8) return false;
    v = 0;
    // Goes from the last byte to the first, undoing the order of put_u64.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[pos + static_cast<std::size_t>(i)];
    pos += 8;
    return true;
  }
  bool floats(std::uint64_t n, std::vector<float>& out) {
    // Dividing the space left, rather than multiplying n by 4, keeps a huge n from overflowing
    // past the test.
    if (n > remaining() / 4) return false;
    out.resize(n);
    // Copies raw bytes, which matches the low-byte-first output of put_f32 on a little-endian
    // machine.
    if (n) std::memcpy(out.data(), b.data() + pos, n * 4);
    pos += n * 4;
    return true;
  }
};

}  // namespace

// Copies the id, filter words and floats of each node into entries of its own, so the lists do not
// point into the graph's storage.
IvfIndex IvfIndex::build(const CPIndex& index, IvfParams params) {
  std::vector<IvfEntry> entries;
  index.for_each_node([&](std::uint32_t, const NodeRef& r) {
    if (!r.fvec) return;
    IvfEntry e;
    e.id = r.id();
    e.bitset.assign(r.bits, r.bits + r.nwords);
    e.vector.assign(r.fvec, r.fvec + r.dim);
    entries.push_back(std::move(e));
  });
  return build_from_entries(std::move(entries), params);
}

// Runs k-means: shuffled entries seed the centroids, then up to 20 rounds assign each entry to its
// best centroid and replace the centroids by the means. Entry order feeds the shuffle and the
// sums, so another order can give other lists.
IvfIndex IvfIndex::build_from_entries(std::vector<IvfEntry> entries, IvfParams params) {
  IvfIndex out;
  out.params = params;
  const std::size_t n = entries.size();
  if (n == 0) return out;
  // At least one list and at most one per entry: 0 lists for 50 entries becomes 1, and 100 for 5
  // becomes 5. The return for n == 0 has to come first, since clamp needs its low bound not above
  // its high one.
  std::size_t k = static_cast<std::size_t>(std::clamp<std::uint64_t>(params.n_lists, 1, n));
  const std::size_t d = entries[0].vector.size();

  ChaCha12 rng(build_seed());
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Fisher-Yates shuffle from the top down; for n = 4 the body sees i = 3, 2, 1. The first k
  // positions then name k different entries as seeds.
  for (std::size_t i = n; i-- > 1;) std::swap(order[i], order[rng.below(i + 1)]);
  std::vector<std::vector<float>> cent(k);
  for (std::size_t j = 0; j < k; ++j) cent[j] = entries[order[j]].vector;

  std::vector<std::size_t> assign(n, 0);
  for (int round = 0; round < 20; ++round) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      float best_s = 0.0f;
      for (std::size_t j = 0; j < k; ++j) {
        float s = centroid_score(entries[i].vector, cent[j], params.metric);
        // The first centroid is taken without comparing, because Euclidean scores are never above
        // the initial 0. The strict test keeps the lowest index on a tie, so a metric that scores
        // 0 everywhere puts all entries in list 0.
        if (j == 0 || s > best_s) {
          best = j;
          best_s = s;
        }
      }
      if (assign[i] != best) ++changed;
      assign[i] = best;
    }
    std::vector<std::vector<float>> next(k, std::vector<float>(d, 0.0f));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      auto& c = next[assign[i]];
      ++counts[assign[i]];
      const auto& v = entries[i].vector;
      // The smaller length bounds the loop, so an entry of another length stays within both
      // buffers.
      for (std::size_t t = 0; t < std::min(d, v.size()); ++t) c[t] += v[t];
    }
    for (std::size_t j = 0; j < k; ++j) {
      // A plain mean serves cosine too, as the score divides by the centroid's norm.
      if (counts[j] > 0) {
        float inv = 1.0f / static_cast<float>(counts[j]);
        for (float& x : next[j]) x *= inv;
      } else {
        // A centroid that drew no entries has no mean, so it restarts at an entry picked from the
        // same generator.
        next[j] = entries[rng.below(n)].vector;
      }
    }
    // Tracks the largest shift of a centroid in this round; it stays 0 for metrics other than the
    // two handled below.
    float moved = 0.0f;
    for (std::size_t j = 0; j < k; ++j) {
      float mv = 0.0f;
      if (params.metric == DistanceMetric::Cosine) {
        std::size_t common = std::min(cent[j].size(), next[j].size());
        float s = 0.0f;
        for (std::size_t t = 0; t < common; ++t) {
          float df = cent[j][t] - next[j][t];
          s += df * df;
        }
        mv = std::sqrt(s);
      } else if (params.metric == DistanceMetric::Euclidean) {
        mv = std::sqrt(l2sq(cent[j], next[j]));
      }
      moved = std::max(moved, mv);
    }
    // Replaced before the stop test, so the centroids kept are the means of the same assignments
    // that fill the lists.
    cent = std::move(next);
    // Both conditions are needed. With k = 1 no assignment changes in the first round, yet the
    // centroid still moves from its seed to the mean.
    if (changed == 0 && moved < 0.0001f) break;
  }
  out.centroids = std::move(cent);
  out.lists.assign(k, {});
  for (std::size_t i = 0; i < n; ++i) out.lists[assign[i]].push_back(std::move(entries[i]));
  out.pack();
  return out;
}

// Run this once on freshly filled lists: it rebuilds the blocks from the entries' own vectors and
// bitsets, and empties those as it goes.
void IvfIndex::pack() {
  packed_.assign(lists.size(), {});
  packed_dim_ = centroids.empty() ? 0 : centroids[0].size();
  for (std::size_t l = 0; l < lists.size(); ++l) {
    bool same = std::all_of(lists[l].begin(), lists[l].end(),
                            [&](const IvfEntry& e) { return e.vector.size() == packed_dim_; });
    // A list with an odd-sized vector keeps its entries as they are; its empty block tells
    // vector_of to read them there.
    if (!same || packed_dim_ == 0) continue;
    packed_[l].reserve(lists[l].size() * packed_dim_);
    for (IvfEntry& e : lists[l]) {
      packed_[l].insert(packed_[l].end(), e.vector.begin(), e.vector.end());
      // Swapping with a temporary releases the memory, whereas clear() would keep the capacity.
      std::vector<float>().swap(e.vector);  // the block holds it now
    }
  }
  // Bitsets too: small allocations left between the freed vectors would pin their pages.
  bits_off_.assign(lists.size(), {});
  packed_bits_.clear();
  for (std::size_t l = 0; l < lists.size(); ++l) {
    bits_off_[l].reserve(lists[l].size() + 1);
    for (IvfEntry& e : lists[l]) {
      bits_off_[l].push_back(packed_bits_.size());
      packed_bits_.insert(packed_bits_.end(), e.bitset.begin(), e.bitset.end());
      std::vector<std::uint64_t>().swap(e.bitset);
    }
    // A closing offset gives the last entry an end too. Bitsets of 1 and 2 words at the start of
    // the block yield offsets 0, 1, 3, so entry 1 covers words 1 and 2.
    bits_off_[l].push_back(packed_bits_.size());
  }
  packed_bits_.shrink_to_fit();
}

std::span<const std::uint64_t> IvfIndex::bitset_of(std::size_t l, std::size_t j) const {
  // Without offsets, as in an index assembled by hand, the entry's own bitset is used.
  if (l < bits_off_.size() && j + 1 < bits_off_[l].size())
    return {packed_bits_.data() + bits_off_[l][j], bits_off_[l][j + 1] - bits_off_[l][j]};
  return lists[l][j].bitset;
}

std::span<const float> IvfIndex::vector_of(std::size_t l, std::size_t j) const {
  if (l < packed_.size() && !packed_[l].empty())
    return {packed_[l].data() + j * packed_dim_, packed_dim_};
  return lists[l][j].vector;
}

// Ranks all centroids, scans the first n_probe lists entry by entry, then sorts and trims the
// hits. The answer is approximate unless every list is probed, and n_probe = 0 finds nothing.
ScoredIds IvfIndex::search(std::span<const float> q, std::uint64_t k,
                           std::span<const std::uint64_t> filter) const {
  ScoredIds out;
  if (k == 0 || centroids.empty()) return out;
  std::vector<std::pair<float, std::size_t>> order;
  order.reserve(centroids.size());
  for (std::size_t j = 0; j < centroids.size(); ++j) {
    float s = params.metric == DistanceMetric::Cosine || params.metric == DistanceMetric::Euclidean
                  ? centroid_score(q, centroids[j], params.metric)
                  : 0.0f;
    order.emplace_back(s, j);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return better(a.first, a.second, b.first, b.second);
  });
  std::size_t probes = std::min<std::uint64_t>(params.n_probe, order.size());
  // q is passed twice because the norm returned is that of the second argument.
  const float qn =
      q.empty() ? 0.0f : std::sqrt(kernels().dot_norm(q.data(), q.data(), q.size()).norm_b_sq);
  for (std::size_t p = 0; p < probes; ++p) {
    const std::size_t l = order[p].second;
    const std::vector<IvfEntry>& list = lists[l];
    for (std::size_t j = 0; j < list.size(); ++j) {
      const IvfEntry& e = list[j];
      // Tested before the vector is touched, so a rejected entry costs no kernel call.
      if (!passes_filter(bitset_of(l, j), filter)) continue;
      std::span<const float> v = vector_of(l, j);
      // A vector of another length is no match at all (its kernel score would read as best).
      if (v.size() != q.size()) continue;
      float s;
      switch (params.metric) {
        case DistanceMetric::SparseDot:
          s = 0.0f;
          break;
        case DistanceMetric::Euclidean:
          // An exact match scores -0.0, the greatest value possible here.
          s = -l2sq(q, v);
          break;
        default:
          s = cosine_with_norm(q, qn, v);
      }
      out.emplace_back(e.id, s);
    }
  }
  finish(out, k);
  return out;
}

// Writes the parameters, the centroids, then the lists, each preceded by its count. Going through
// vector_of and bitset_of makes a packed and an unpacked index give the same bytes.
// deserialize_from_bytes reads the fields in this order, so the two must change together.
std::vector<std::uint8_t> IvfIndex::serialize_to_bytes() const {
  std::vector<std::uint8_t> b;
  put_u64(b, params.n_lists);
  put_u64(b, params.n_probe);
  b.push_back(static_cast<std::uint8_t>(params.metric));
  put_u64(b, centroids.size());
  for (const auto& c : centroids) {
    put_u64(b, c.size());
    for (float f : c) put_f32(b, f);
  }
  put_u64(b, lists.size());
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const auto& list = lists[l];
    put_u64(b, list.size());
    for (std::size_t j = 0; j < list.size(); ++j) {
      const IvfEntry& e = list[j];
      const std::span<const float> v = vector_of(l, j);
      for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(e.id >> (8 * i)));
      const std::span<const std::uint64_t> bits = bitset_of(l, j);
      // Length in bytes of the bitset section: a 4-byte word count plus the words, so 2 words give
      // 20.
      put_u64(b, 4 + 8 * bits.size());
      std::uint32_t nw = static_cast<std::uint32_t>(bits.size());
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(nw >> (8 * i)));
      for (std::uint64_t w : bits) put_u64(b, w);
      put_u64(b, v.size());
      for (float f : v) put_f32(b, f);
    }
  }
  return b;
}

std::optional<IvfIndex> IvfIndex::deserialize_from_bytes(std::span<const std::uint8_t> bytes) {
  // The fixed start takes 25 bytes: two 8-byte parameters, the metric byte and the centroid count.
  // That is why the two reads below need no test of their own.
  if (bytes.size() <= 24) return std::nullopt;
  IvfIndex out;
  Reader r{bytes};
  std::uint64_t c = 0;
  r.u64(out.params.n_lists);
  r.u64(out.params.n_probe);
  // Every byte other than 1 reads as cosine.
  out.params.metric = bytes[r.pos++] == 1 ? DistanceMetric::Euclidean : DistanceMetric::Cosine;
  if (!r.u64(c)) return std::nullopt;
  // Each centroid needs at least its 8-byte length, so a count the input cannot hold is refused
  // before resize allocates for it.
  if (c > (bytes.size() - 25) / 8) return std::nullopt;
  out.centroids.resize(c);
  for (auto& cent : out.centroids) {
    std::uint64_t d = 0;
    if (!r.u64(d) || !r.floats(d, cent)) return std::nullopt;
  }
  std::uint64_t l = 0;
  if (!r.u64(l) || l > r.remaining() / 8) return std::nullopt;
  // The search picks lists by centroid position: one list per centroid, or the form is damaged.
  if (l != c) return std::nullopt;
  out.lists.resize(l);
  for (auto& list : out.lists) {
    std::uint64_t e = 0;
    // An entry takes more than 32 bytes: a 16-byte id, two 8-byte lengths and the bitset's word
    // count. This bounds the allocation below.
    if (!r.u64(e) || e > r.remaining() / 32) return std::nullopt;
    list.resize(e);
    for (IvfEntry& entry : list) {
      if (r.remaining() < 16) return std::nullopt;
      entry.id = 0;
      for (int i = 15; i >= 0; --i)
        entry.id = (entry.id << 8) | bytes[r.pos + static_cast<std::size_t>(i)];
      r.pos += 16;
      std::uint64_t bl = 0;
      if (!r.u64(bl) || bl > r.remaining()) return std::nullopt;
      // The bitset's own byte form: word count, then the words (at most 4096).
      auto bs = bytes.subspan(r.pos, bl);
      if (bs.size() < 4) return std::nullopt;
      std::uint32_t nw = std::uint32_t{bs[0]} | (std::uint32_t{bs[1]} << 8) |
                         (std::uint32_t{bs[2]} << 16) | (std::uint32_t{bs[3]} << 24);
      if (nw > 4096 || bs.size() < 4 + 8 * std::size_t{nw}) return std::nullopt;
      entry.bitset.resize(nw);
      for (std::uint32_t w = 0; w < nw; ++w) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | bs[4 + 8 * w + static_cast<std::size_t>(i)];
        entry.bitset[w] = v;
      }
      // Steps by the stated section length, so bytes after the last word are skipped.
      r.pos += bl;
      std::uint64_t d = 0;
      if (!r.u64(d) || !r.floats(d, entry.vector)) return std::nullopt;
    }
  }
  out.pack();
  return out;
}

}  // namespace zuruver::index
