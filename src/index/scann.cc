// The 8-bit quantized index.
#include "index/scann.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "index/kernels.h"
#include "index/quantization_governor.h"

namespace zuruver::index {
namespace {

// One threshold serves two tests: a dimension narrower than this counts as flat when encoding, and
// a norm below it makes a cosine score 0 instead of a division by almost nothing.
constexpr float kEps = 1.1920929e-7f;

// c / 255 for every code, computed once.
const std::array<float, 256>& code_fraction() {
  // Built on the first call; the language makes that initialisation thread-safe, so concurrent
  // searches need no lock for it.
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    for (int c = 0; c < 256; ++c) a[static_cast<std::size_t>(c)] = static_cast<float>(c) / 255.0f;
    return a;
  }();
  return t;
}

// buf[i] = lo[i] + c[i] * step[i]: the decoded row the first pass scores. Vectorised, with an
// AVX2 clone picked at run time where the machine has it.
__attribute__((target_clones("avx2", "default"), optimize("tree-vectorize"))) void decode_row(
    const std::uint8_t* __restrict c, const float* __restrict lo, const float* __restrict step,
    float* __restrict buf, std::size_t n) {
  // __restrict promises that buf overlaps none of the inputs, so the loop can vectorise without
  // overlap checks. The caller keeps n within the row, lo and step.
  for (std::size_t i = 0; i < n; ++i) buf[i] = lo[i] + static_cast<float>(c[i]) * step[i];
}

// Higher first; NaN below every number.
bool score_before(float a, float b) {
  // Sorting needs a strict order, and a plain a > b would make NaN tie with every number. Here (1,
  // NaN) gives true, while (NaN, 1) and (NaN, NaN) give false.
  if (std::isnan(b)) return !std::isnan(a);
  return a > b;
}

}  // namespace

std::vector<std::uint8_t> ScannIndex::quantize(std::span<const float> v, std::span<const float> lo,
                                               std::span<const float> hi) {
  std::size_t n = std::min({v.size(), lo.size(), hi.size()});
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    float range = hi[i] - lo[i];
    // A flat dimension would divide by zero or nearly so. Its code hardly matters while the bounds
    // stay put, since decoding then adds 128 / 255 of a width near 0 to lo.
    if (range < kEps) {
      out[i] = 128;
      continue;
    }
    // With bounds 0 and 10, the value 5 gives 127.5 and so 128, while 11 gives 281 and is clamped
    // to 255.
    float r = std::round((v[i] - lo[i]) / range * 255.0f);  // halves away from zero
    // Converting NaN to an integer is undefined, and clamp would let it through.
    if (std::isnan(r)) r = 0.0f;
    out[i] = static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
  }
  return out;
}

void ScannIndex::extend_bounds(std::span<const float> v) {
  // scoped_lock takes the four mutexes without deadlock, whatever order other threads use, so a
  // reader holding just one of them sees no half-made change. The first vector, even an empty one,
  // fixes the dimension; later ones of another length are ignored without an error.
  std::scoped_lock g(min_mu_, max_mu_, dim_mu_, init_mu_);
  if (!bounds_initialized_) {
    min_bound_.assign(v.begin(), v.end());
    max_bound_.assign(v.begin(), v.end());
    dim_ = v.size();
    bounds_initialized_ = true;
  } else if (v.size() == dim_) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      min_bound_[i] = std::min(min_bound_[i], v[i]);
      max_bound_[i] = std::max(max_bound_[i], v[i]);
    }
  }
}

Status ScannIndex::add(NodeId id, FilterBitset bitset, VectorRepresentations vector,
                       std::uint64_t storage_offset) {
  if (vec::kind(vector) != VecKind::Full) {
    return std::unexpected(
        Error::validation("vec_data", "ScannIndex::add only accepts full vectors (ERR-031)"));
  }
  auto view = vec::f32_view(vector);
  std::vector<float> v(view->begin(), view->end());
  // Widening comes before encoding so that v lies within the bounds its codes refer to. A vector
  // of the wrong length leaves the bounds alone here and is refused below.
  extend_bounds(v);
  std::size_t dim;
  {
    std::lock_guard g(dim_mu_);
    dim = dim_;
  }
  // An empty vector passes whatever the dimension is and gets an entry with no codes.
  if (!v.empty() && v.size() != dim) {
    return std::unexpected(Error::validation(
        "vec_data",
        fmt::format("ScannIndex::add vector dim {} != index dim {} (ERR-031)", v.size(), dim)));
  }
  std::vector<std::uint8_t> codes;
  {
    // Both bounds stay locked while encoding, so every code of the row refers to the same pair.
    // Another thread may have widened them since extend_bounds returned; v still lies inside.
    std::scoped_lock g(min_mu_, max_mu_);
    codes = quantize(v, min_bound_, max_bound_);
  }
  float n2 = 0.0f;
  for (float x : v) n2 += x * x;
  auto words = vec::bitset_words(bitset);
  std::lock_guard g(entries_mu_);
  ScannEntry e;
  e.id = id;
  e.storage_offset = storage_offset;
  e.norm_sq = n2;
  // Offsets are the array sizes before the appends below. One lock covers all three arrays, so a
  // search cannot meet an entry whose codes or words are not there yet.
  e.code_off = codes_.size();
  e.code_count = static_cast<std::uint32_t>(codes.size());
  e.bits_off = static_cast<std::uint32_t>(bits_.size());
  e.bits_count = static_cast<std::uint32_t>(words.size());
  codes_.insert(codes_.end(), codes.begin(), codes.end());
  bits_.insert(bits_.end(), words.begin(), words.end());
  entries_.push_back(e);
  return {};
}

ScoredIds ScannIndex::search(std::span<const float> q, const FilterBitset& filter,
                             std::uint64_t k) const {
  ScoredIds out;
  if (k == 0) return out;
  // Held to the end because `scored` keeps pointers into entries_, which a push_back in add()
  // could move.
  std::scoped_lock g(entries_mu_, min_mu_, max_mu_);
  bool init;
  {
    std::lock_guard gi(init_mu_);
    init = bounds_initialized_;
  }
  if (!init || min_bound_.empty() || entries_.empty()) return out;
  const auto& frac = code_fraction();
  const std::span<const float> lo = min_bound_, hi = max_bound_;
  const std::size_t t = std::min({lo.size(), hi.size(), q.size()});
  std::vector<float> width(std::min(lo.size(), hi.size()));
  for (std::size_t i = 0; i < width.size(); ++i) width[i] = hi[i] - lo[i];
  float e = 0.0f;
  for (float x : q) e += x * x;
  const float qn = std::sqrt(e);
  auto fw = vec::bitset_words(filter);

  // First pass: every passing entry, scored from its codes. Each code row is decoded into a
  // float buffer (lo + c * width / 255, a vectorisable form) and scored with the SIMD kernels;
  // this pass only ranks candidates, the second pass scores them exactly.
  const KernelTable& kt = kernels();
  std::vector<float> step(t), buf(t);
  for (std::size_t i = 0; i < t; ++i) step[i] = width[i] / 255.0f;
  std::vector<std::pair<float, const ScannEntry*>> scored;
  scored.reserve(entries_.size());
  for (const ScannEntry& en : entries_) {
    if (!passes_filter({bits_.data() + en.bits_off, en.bits_count}, fw)) continue;
    float s;
    // An entry of another length than the query cannot be compared in this pass. It stays a
    // candidate, but behind every finite score. The check also means that a row decoded below
    // holds at least t codes.
    if (q.empty() || q.size() != en.code_count) {
      s = -std::numeric_limits<float>::infinity();
    } else if (metric_ == DistanceMetric::Euclidean || metric_ == DistanceMetric::Cosine) {
      const std::uint8_t* c = codes_.data() + en.code_off;
      decode_row(c, lo.data(), step.data(), buf.data(), t);
      if (metric_ == DistanceMetric::Euclidean) {
        s = t == 0 ? -0.0f : -kt.l2sq(q.data(), buf.data(), t);
      } else {
        float dot = t == 0 ? 0.0f : kt.dot(q.data(), buf.data(), t);
        // This is the norm of the vector as added, while the second pass takes the norm of the
        // decoded one, so the two cosine scores can differ slightly.
        float nv = std::sqrt(en.norm_sq);
        s = (nv < kEps || qn < kEps) ? 0.0f : dot / (nv * qn);
      }
    } else {
      s = 0.0f;
    }
    scored.emplace_back(s, &en);
  }
  // The division detects overflow before multiplying, and max(..., 1) keeps a zero factor from
  // dividing by zero. For k = 2 and a factor of 10, want is 20.
  std::uint64_t want =
      k > std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(rerank_factor_, 1)
          ? std::numeric_limits<std::uint64_t>::max()
          : k * rerank_factor_;
  std::size_t c =
      static_cast<std::size_t>(std::min<std::uint64_t>({want, entries_.size(), scored.size()}));
  // Only the best c are needed, in the order a stable sort gives (entry order breaks ties;
  // entries are in `scored` in entry order, so their addresses order them).
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(c), scored.end(),
                    [](const auto& a, const auto& b) {
                      if (score_before(a.first, b.first)) return true;
                      if (score_before(b.first, a.first)) return false;
                      return a.second < b.second;
                    });

  // Second pass: the best c, scored from their decoded vectors over the common length.
  out.reserve(c);
  for (std::size_t j = 0; j < c; ++j) {
    const ScannEntry& en = *scored[j].second;
    const std::uint8_t* codes = codes_.data() + en.code_off;
    const std::size_t m = std::min<std::size_t>(width.size(), en.code_count);
    const std::size_t n = std::min(m, q.size());
    float s = 0.0f;
    if (m == 0) {
      s = 0.0f;
    } else if (metric_ == DistanceMetric::Euclidean) {
      float acc = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        float x = q[i] - (lo[i] + frac[codes[i]] * width[i]);
        acc += x * x;
      }
      s = -acc;
    } else if (metric_ == DistanceMetric::Cosine) {
      float dot = 0.0f, dn = 0.0f;
      // The norm covers all m decoded values but the dot product only the n shared with the query,
      // as if a shorter query were padded with zeros.
      for (std::size_t i = 0; i < m; ++i) {
        float d = lo[i] + frac[codes[i]] * width[i];
        dn += d * d;
        if (i < n) dot += q[i] * d;
      }
      float nd = std::sqrt(dn);
      s = (qn < kEps || nd < kEps) ? 0.0f : dot / (qn * nd);
    }
    out.emplace_back(en.id, s);
  }
  // Exact scores can reorder the candidates; stability keeps the first-pass order among equals. An
  // entry without codes, rescored 0, thus stays behind an exact Euclidean match.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return score_before(a.second, b.second); });
  if (out.size() > k) out.resize(static_cast<std::size_t>(k));
  return out;
}

std::size_t ScannIndex::size() const {
  std::lock_guard g(entries_mu_);
  return entries_.size();
}

std::uint64_t ScannIndex::memory_bytes() const {
  std::lock_guard g(entries_mu_);
  // Capacities, not sizes, since spare room is allocated too; a bitset word takes 8 bytes.
  return entries_.capacity() * sizeof(ScannEntry) + codes_.capacity() + 8 * bits_.capacity();
}

}  // namespace zuruver::index
