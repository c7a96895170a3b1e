#include "search/codes.h"

// GCC 12's AVX-512 headers self-initialise their "undefined" vectors.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "index/kernels.h"
#include "search/lanes.h"

namespace zuruver::search {

namespace {
// Bytes after the last vector: a kernel reads each vector in whole steps of 16 codes, the
// query's padding (zeros) covering what lies past its end.
constexpr std::size_t kCodeSlack = 64;
constexpr std::size_t kCodeStep = 16;
// Vectors with larger values are left uncoded: the bounds' sums must stay far from overflow.
constexpr double kCodeMaxMagnitude = 1e12;
constexpr double kCodeMinMagnitude = 1e-20;
// Candidates a lane of the code pass takes at least, and per kernel call.
constexpr std::size_t kCodeLaneMin = 16384;
constexpr std::size_t kCodeBlock = 256;
constexpr float kCodeInf = std::numeric_limits<float>::infinity();

// ---- raw sums: out[c] = sum over j < dimp of q[j] * codes[c * stride + j] ------------------
using CodeDotsFn = void (*)(const float* q, std::size_t dimp, const i8* codes, std::size_t stride,
                            std::size_t count, float* out);

void code_dots_portable(const float* q, std::size_t dimp, const i8* codes, std::size_t stride,
                        std::size_t count, float* out) {
  for (std::size_t c = 0; c < count; ++c) {
    const i8* p = codes + c * stride;
    float acc[4] = {};
    for (std::size_t j = 0; j < dimp; j += 4) {
      for (std::size_t l = 0; l < 4; ++l) acc[l] += q[j + l] * static_cast<float>(p[j + l]);
    }
    out[c] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  }
}

__attribute__((target("avx2,fma"))) void code_dots_avx2(const float* q, std::size_t dimp,
                                                        const i8* codes, std::size_t stride,
                                                        std::size_t count, float* out) {
  for (std::size_t c = 0; c < count; ++c) {
    const i8* p = codes + c * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < dimp; j += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
      const __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
      const __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(b, 8)));
      a0 = _mm256_fmadd_ps(f0, _mm256_loadu_ps(q + j), a0);
      a1 = _mm256_fmadd_ps(f1, _mm256_loadu_ps(q + j + 8), a1);
    }
    const __m256 s = _mm256_add_ps(a0, a1);
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    out[c] = _mm_cvtss_f32(lo);
  }
}

__attribute__((target("avx512f,avx2,fma"))) void code_dots_avx512(const float* q, std::size_t dimp,
                                                                  const i8* codes,
                                                                  std::size_t stride,
                                                                  std::size_t count, float* out) {
  for (std::size_t c = 0; c < count; ++c) {
    const i8* p = codes + c * stride;
    __m512 acc = _mm512_setzero_ps();
    for (std::size_t j = 0; j < dimp; j += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
      acc =
          _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b)), _mm512_loadu_ps(q + j), acc);
    }
    out[c] = _mm512_reduce_add_ps(acc);
  }
}

CodeDotsFn pick_code_dots() {
  if (__builtin_cpu_supports("avx512f")) return code_dots_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return code_dots_avx2;
  return code_dots_portable;
}

CodeDotsFn code_dots() {
  static const CodeDotsFn fn = pick_code_dots();
  return fn;
}
}  // namespace

namespace {
constexpr std::size_t kCodeBytesMax = std::size_t{128} << 20;
std::atomic<std::size_t> code_bytes_held{0};
}  // namespace

CandidateCodes::CandidateCodes(std::size_t n, u32 dim)
    : dim_(dim), codes_(n * dim + kCodeSlack), step_per_norm_(n), error_per_norm_(n), norm_(n) {
  code_bytes_held.fetch_add(bytes(), std::memory_order_relaxed);
}

CandidateCodes::~CandidateCodes() { code_bytes_held.fetch_sub(bytes(), std::memory_order_relaxed); }

bool CandidateCodes::room_for(std::size_t n, u32 dim) {
  if (n > kCodeBytesMax || dim > kCodeBytesMax) return false;
  const std::size_t want = n * (dim + 3 * sizeof(float)) + kCodeSlack;
  return code_bytes_held.load(std::memory_order_relaxed) + want <= kCodeBytesMax;
}

std::size_t CandidateCodes::bytes() const { return codes_.size() + size() * 3 * sizeof(float); }

void CandidateCodes::set(std::size_t i, std::span<const float> v) {
  if (dim_ == 0 || v.size() != dim_) return;
  double most = 0.0;
  for (float x : v) {
    if (!std::isfinite(x)) return;
    most = std::max(most, std::fabs(static_cast<double>(x)));
  }
  if (most < kCodeMinMagnitude || most > kCodeMaxMagnitude) return;
  const float step = static_cast<float>(most / 127.0);
  if (!(step > 0.0f)) return;
  // In double every product of the step and a code is exact, so the error norm is exact but for
  // its last roundings, which go up.
  i8* out = codes_.data() + i * dim_;
  double e2 = 0.0, n2 = 0.0;
  for (std::size_t j = 0; j < v.size(); ++j) {
    const double x = v[j];
    const double c = std::clamp(std::nearbyint(x / step), -127.0, 127.0);
    out[j] = static_cast<i8>(c);
    const double e = x - static_cast<double>(step) * c;
    e2 += e * e;
    n2 += x * x;
  }
  const double nv = std::sqrt(n2);
  norm_[i] = static_cast<float>(nv);
  error_per_norm_[i] =
      std::nextafter(static_cast<float>(std::sqrt(e2) / nv * (1.0 + 1e-9)), kCodeInf);
  step_per_norm_[i] = static_cast<float>(step / nv);
}

// One query against the codes: each coded candidate's score lies in [lo, hi].
//
// With v = step * c + e, the query's dot with v is step * (q . c) + q . e, and |q . e| <= |q||e|,
// so a cosine lies within |e| / |v| of step * (q . c) / (|q||v|). The float sums that compute
// q . c here and q . v in VectorScorer each err by at most about dim * 2^-24 of |q| (|v| + |e|);
// `slack` is eight times that, and the same relative slack covers the other roundings (the
// factors kept per vector, norms, the division, the squared distance).
struct CodeScan {
  const CandidateCodes& c;
  std::size_t dimp;
  std::vector<float> q;  // padded with zeros to whole steps
  float qn = 0.0f;       // |q| as VectorScorer takes it
  float qq = 0.0f;       // |q|^2
  float inv_qn = 0.0f;
  float slack = 0.0f;

  CodeScan(const CandidateCodes& codes, std::span<const float> query)
      : c(codes), dimp((codes.dim() + kCodeStep - 1) / kCodeStep * kCodeStep), q(dimp) {
    std::copy(query.begin(), query.end(), q.begin());
    qq = index::dot_norm(query, query).norm_b_sq;
    qn = std::sqrt(qq);
    inv_qn = 1.0f / qn;
    slack = 8.0f * static_cast<float>(codes.dim() + 8) * 5.9604645e-8f + 1e-6f;
  }

  const i8* codes_of(std::size_t i) const { return c.codes_.data() + i * c.dim(); }

  // [lo, hi] of candidate i from its raw sum; false when it is uncoded or unbounded here.
  [[gnu::always_inline]] bool cosine_bounds(std::size_t i, float raw, float& lo, float& hi) const {
    const float a = c.step_per_norm_[i];
    // VectorScorer scores 0 for a vector of norm below epsilon.
    if (!(a > 0.0f) || c.norm_[i] < 2.0f * index::kEpsilon) return false;
    const float b = c.error_per_norm_[i];
    // Every factor is bounded (the codes by 127, the values by kCodeMaxMagnitude), so is this.
    const float centre = raw * a * inv_qn;
    const float half = b + slack * (1.0f + b + std::fabs(centre));
    lo = centre - half;
    hi = centre + half;
    return true;
  }

  [[gnu::always_inline]] bool euclidean_bounds(std::size_t i, float raw, float& lo,
                                               float& hi) const {
    const float a = c.step_per_norm_[i];
    if (!(a > 0.0f)) return false;
    const float nv = c.norm_[i], b = c.error_per_norm_[i];
    const float d = raw * a * nv;
    const float t = qn * nv * (b + slack * (1.0f + b));
    const float dlo = d - t, dhi = d + t;
    // Squared distance |q|^2 + |v|^2 - 2 q.v, scored negated.
    const float base = qq + nv * nv;
    const float w = slack * (base + 2.0f * std::max(std::fabs(dlo), std::fabs(dhi)));
    const float near = std::max(0.0f, base - 2.0f * dhi - w) * (1.0f - slack);
    const float far = (base - 2.0f * dlo + w) * (1.0f + slack);
    lo = -far;
    hi = -near;
    return std::isfinite(lo) && std::isfinite(hi);
  }
};

namespace {
// What one lane of a selection keeps: the `head` best lower bounds it saw (a min-heap) and every
// candidate whose upper bound reached the least of them when it was seen. The least only rises,
// and never above the head-th best lower bound of all lanes, so a candidate left out scores
// below that.
struct CodeLane {
  std::vector<float> top;
  std::vector<std::pair<u32, float>> kept;
};

template <bool kCosine>
void scan_code_lane(const CodeScan& scan, CodeDotsFn dots, std::size_t from, std::size_t to,
                    u64 head, CodeLane& mine) {
  const u32 dim = scan.c.dim();
  mine.top.reserve(head);
  float bar = -kCodeInf;
  float raw[kCodeBlock];
  for (std::size_t at = from; at < to; at += kCodeBlock) {
    const std::size_t count = std::min(kCodeBlock, to - at);
    dots(scan.q.data(), scan.dimp, scan.codes_of(at), dim, count, raw);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = at + j;
      float lo = 0.0f, hi = 0.0f;
      const bool bounded = kCosine ? scan.cosine_bounds(i, raw[j], lo, hi)
                                   : scan.euclidean_bounds(i, raw[j], lo, hi);
      if (!bounded) {
        mine.kept.emplace_back(static_cast<u32>(i), kCodeInf);
        continue;
      }
      if (mine.top.size() < head) {
        mine.top.push_back(lo);
        std::push_heap(mine.top.begin(), mine.top.end(), std::greater<>());
        if (mine.top.size() == head) bar = mine.top.front();
      } else if (lo > bar) {
        std::pop_heap(mine.top.begin(), mine.top.end(), std::greater<>());
        mine.top.back() = lo;
        std::push_heap(mine.top.begin(), mine.top.end(), std::greater<>());
        bar = mine.top.front();
      }
      if (!(hi < bar)) mine.kept.emplace_back(static_cast<u32>(i), hi);
    }
  }
}
}  // namespace

std::optional<CodeSelection> select_by_codes(const CandidateCodes& codes,
                                             std::span<const float> query, DistanceMetric metric,
                                             u64 head) {
  const std::size_t n = codes.size();
  if (head == 0 || head > n / 4 || query.size() != codes.dim() || codes.dim() == 0) {
    return std::nullopt;
  }
  const bool cosine = metric == DistanceMetric::Cosine || metric == DistanceMetric::Keyword;
  if (!cosine && metric != DistanceMetric::Euclidean) return std::nullopt;
  for (float x : query) {
    if (!std::isfinite(x) || std::fabs(x) > kCodeMaxMagnitude) return std::nullopt;
  }
  const CodeScan scan(codes, query);
  if (cosine && scan.qn < index::kEpsilon) return std::nullopt;

  const std::size_t lanes = search_lanes(n, kCodeLaneMin);
  std::vector<CodeLane> out(lanes);
  const CodeDotsFn dots = code_dots();
  run_lanes(lanes, [&](std::size_t lane) {
    const auto [from, to] = lane_range(n, lanes, lane);
    if (cosine) {
      scan_code_lane<true>(scan, dots, from, to, head, out[lane]);
    } else {
      scan_code_lane<false>(scan, dots, from, to, head, out[lane]);
    }
  });

  std::vector<float> tops;
  for (const CodeLane& l : out) tops.insert(tops.end(), l.top.begin(), l.top.end());
  if (tops.size() < head) return std::nullopt;
  const auto nth = tops.begin() + static_cast<std::ptrdiff_t>(head - 1);
  std::nth_element(tops.begin(), nth, tops.end(), std::greater<>());
  CodeSelection sel;
  sel.floor = *nth;
  for (const CodeLane& l : out) {
    for (const auto& [i, hi] : l.kept) {
      if (!(hi < sel.floor)) {
        sel.positions.push_back(i);
        sel.bounds.push_back(hi);
      }
    }
  }
  // Beyond a quarter, scoring the kept ones exactly costs about what the full scan does.
  if (sel.positions.size() > n / 4) return std::nullopt;
  return sel;
}

}  // namespace zuruver::search
