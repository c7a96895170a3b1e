/*
 * Computes dot products, squared distances, a dot product together with a norm, and float by int8
 * dot products, each in portable, AVX2 and AVX-512 variants. Two tables, for 8 and 16 lanes, are
 * filled on first use according to what the CPU supports, and kernels() picks one for the rest of
 * the index. Functions in a table take raw pointers and one length and check nothing; the span
 * functions at the end test the lengths first. Variants add in different orders, so their results
 * may differ in the last bits.
 */
#include "index/kernels.h"

// GCC 12's AVX-512 headers self-initialise their "undefined" vectors.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>

namespace zuruver::index {
namespace {

// ---- portable kernels ---------------------------------------------------------------------
// Blocks of `W` elements summed into W/4 four-lane accumulators; each accumulator reduces as
// ((l0 + l1) + l2) + l3, the accumulators are added in order, then the tail one term at a time.

template <int W, class Term>
inline float portable_sum(std::size_t n, Term term) {
  // W must be a multiple of 4: 8 gives two accumulators, 16 gives four.
  constexpr int kAcc = W / 4;
  // Float addition is not associative, so the number of lanes and the order of the sums below are
  // part of the result.
  float acc[kAcc][4] = {};
  std::size_t blocks = n / W;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::size_t base = b * W;
    for (int a = 0; a < kAcc; ++a)
      for (int l = 0; l < 4; ++l) acc[a][l] += term(base + a * 4 + l);
  }
  float sum = 0.0f;
  for (int a = 0; a < kAcc; ++a) sum += ((acc[a][0] + acc[a][1]) + acc[a][2]) + acc[a][3];
  // With W = 8 and n = 19, two blocks cover 0 to 15 and this loop adds 16, 17 and 18.
  for (std::size_t i = blocks * W; i < n; ++i) sum += term(i);
  return sum;
}

template <int W>
float dot_portable(const float* a, const float* b, std::size_t n) {
  return portable_sum<W>(n, [&](std::size_t i) { return a[i] * b[i]; });
}
template <int W>
float l2_portable(const float* a, const float* b, std::size_t n) {
  return portable_sum<W>(n, [&](std::size_t i) {
    float d = a[i] - b[i];
    return d * d;
  });
}
template <int W>
float dot_i8_portable(const float* a, const std::int8_t* b, std::size_t n) {
  // The codes are used as plain numbers; no scale is applied, which leaves that to the caller.
  return portable_sum<W>(n, [&](std::size_t i) { return a[i] * static_cast<float>(b[i]); });
}
template <int W>
DotNorm dot_norm_portable(const float* a, const float* b, std::size_t n) {
  // The second value is the squared norm of b alone, without a square root; callers needing the
  // norm of a must get it separately.
  return {dot_portable<W>(a, b, n), dot_portable<W>(b, b, n)};
}

// ---- AVX2 / FMA ---------------------------------------------------------------------------

__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 sh = _mm_movehdup_ps(lo);
  __m128 s = _mm_add_ps(lo, sh);
  sh = _mm_movehl_ps(sh, s);
  s = _mm_add_ss(s, sh);
  return _mm_cvtss_f32(s);
}

// Four independent sums let the fused multiply-adds overlap instead of each waiting for the last.
// For n = 45 the wide loop takes 32 elements, the next loop 8 and the scalar tail 5.
__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(),
         s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Unaligned loads, so a and b may start at any float.
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8)
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  // The four sums must be joined before the reduction; the scalar tail is then added to the single
  // result.
  float sum = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

__attribute__((target("avx2,fma"))) float dot_i8_avx2(const float* a, const std::int8_t* b,
                                                      std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // Sixteen codes come in with one load, and each half is widened with its sign to eight 32-bit
    // integers before becoming floats.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c)), s0);
    // The conversion reads only the low 8 bytes, so the upper half is shifted down first.
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8),
                         _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(c, 8))), s1);
  }
  for (; i + 8 <= n; i += 8) {
    // Loads exactly 8 bytes; a 16-byte load here could read past the end of b.
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i));
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c)), s0);
  }
  float sum = hsum256(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) sum += a[i] * static_cast<float>(b[i]);
  return sum;
}

// Same blocks and tail as dot_avx2, but on differences. The result is the squared distance, with
// no root taken.
__attribute__((target("avx2,fma"))) float l2_avx2(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(),
         s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_fmadd_ps(d, d, s0);
  }
  float sum = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// One pass yields both the dot product and the squared norm of b, so each block of b is loaded
// once and used twice. There are two sums for each result, hence blocks of 16.
__attribute__((target("avx2,fma"))) DotNorm dot_norm_avx2(const float* a, const float* b,
                                                          std::size_t n) {
  __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps(), n0 = _mm256_setzero_ps(),
         n1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 b0 = _mm256_loadu_ps(b + i), b1 = _mm256_loadu_ps(b + i + 8);
    d0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), b0, d0);
    d1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), b1, d1);
    n0 = _mm256_fmadd_ps(b0, b0, n0);
    n1 = _mm256_fmadd_ps(b1, b1, n1);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 b0 = _mm256_loadu_ps(b + i);
    d0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), b0, d0);
    n0 = _mm256_fmadd_ps(b0, b0, n0);
  }
  float dt = hsum256(_mm256_add_ps(d0, d1));
  float nm = hsum256(_mm256_add_ps(n0, n1));
  // The tail has to feed both results, or the norm would miss the last elements.
  for (; i < n; ++i) {
    dt += a[i] * b[i];
    nm += b[i] * b[i];
  }
  return {dt, nm};
}

// ---- AVX-512 ------------------------------------------------------------------------------

// Own reduction: the library one trips -Wuninitialized in GCC 12's headers.
__attribute__((target("avx512f,avx2,fma"))) inline float hsum512(__m512 v) {
  // 0xEE selects 128-bit lanes 2, 3, 2, 3, which places the upper half over the lower one.
  __m512 h = _mm512_shuffle_f32x4(v, v, 0xEE);
  v = _mm512_add_ps(v, h);
  // The low 256 bits now hold the sums of both halves; the upper bits repeat them and are dropped.
  return hsum256(_mm512_castps512_ps256(v));
}

// The AVX-512 form of dot_avx2: blocks of 64, then of 16, then one masked step in place of a
// scalar tail. For n = 85 that is 64, 16 and 5 elements.
__attribute__((target("avx512f,avx2,fma"))) float dot_avx512(const float* a, const float* b,
                                                             std::size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(),
         s3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
    s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
  }
  for (; i + 16 <= n; i += 16)
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  if (i < n) {
    // Here n - i is between 1 and 15, and the mask has that many low bits set: 5 left gives 32 - 1
    // = 31, or five ones.
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    // Masked-off lanes are not read from memory and count as zero, so the load does not run past
    // the arrays and adds nothing extra.
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s1);
  }
  return hsum512(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

// Each 16-byte load of codes is widened to sixteen 32-bit integers, so no shifting of halves is
// needed, unlike in the AVX2 version.
__attribute__((target("avx512f,avx2,fma"))) float dot_i8_avx512(const float* a,
                                                                const std::int8_t* b,
                                                                std::size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i),
                         _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)))),
                         s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16),
                         _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)))),
                         s1);
  }
  for (; i + 16 <= n; i += 16) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i),
                         _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)))),
                         s0);
  }
  float sum = hsum512(_mm512_add_ps(s0, s1));
  // Up to 15 elements remain and are added one by one after the reduction.
  for (; i < n; ++i) sum += a[i] * static_cast<float>(b[i]);
  return sum;
}

// Squared distance with the same block sizes as dot_avx512.
__attribute__((target("avx512f,avx2,fma"))) float l2_avx512(const float* a, const float* b,
                                                            std::size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(),
         s3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32));
    __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48));
    s0 = _mm512_fmadd_ps(d0, d0, s0);
    s1 = _mm512_fmadd_ps(d1, d1, s1);
    s2 = _mm512_fmadd_ps(d2, d2, s2);
    s3 = _mm512_fmadd_ps(d3, d3, s3);
  }
  for (; i + 16 <= n; i += 16) {
    __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    s0 = _mm512_fmadd_ps(d, d, s0);
  }
  if (i < n) {
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    // Lanes beyond the end are zero in both operands, so their difference is zero too.
    __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
    s1 = _mm512_fmadd_ps(d, d, s1);
  }
  return hsum512(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

// Both results in one pass, as in dot_norm_avx2, with blocks of 32 and 16 and a masked end.
__attribute__((target("avx512f,avx2,fma"))) DotNorm dot_norm_avx512(const float* a, const float* b,
                                                                    std::size_t n) {
  __m512 d0 = _mm512_setzero_ps(), d1 = _mm512_setzero_ps(), n0 = _mm512_setzero_ps(),
         n1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512 b0 = _mm512_loadu_ps(b + i), b1 = _mm512_loadu_ps(b + i + 16);
    d0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), b0, d0);
    d1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), b1, d1);
    n0 = _mm512_fmadd_ps(b0, b0, n0);
    n1 = _mm512_fmadd_ps(b1, b1, n1);
  }
  for (; i + 16 <= n; i += 16) {
    __m512 b0 = _mm512_loadu_ps(b + i);
    d0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), b0, d0);
    n0 = _mm512_fmadd_ps(b0, b0, n0);
  }
  if (i < n) {
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    // The same masked load of b serves the product and the norm, so both cover the same elements.
    __m512 b0 = _mm512_maskz_loadu_ps(m, b + i);
    d1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), b0, d1);
    n1 = _mm512_fmadd_ps(b0, b0, n1);
  }
  return {hsum512(_mm512_add_ps(d0, d1)), hsum512(_mm512_add_ps(n0, n1))};
}

// Asked at run time: the target attributes let the wide functions compile for any x86 build, but
// calling one on a CPU without those instructions would crash.
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }
// FMA is a separate feature from AVX2, and the AVX2 kernels use both.
bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

KernelTable table8() {
  // The initialisers go by position: squared distance, dot, dot with norm, int8 dot, lanes, name.
  // The first two have the same signature, so swapping them would compile and give wrong scores.
  if (has_avx2()) return {l2_avx2, dot_avx2, dot_norm_avx2, dot_i8_avx2, 8, "avx2"};
  return {l2_portable<8>, dot_portable<8>, dot_norm_portable<8>, dot_i8_portable<8>, 8, "portable"};
}
KernelTable table16() {
  if (has_avx512()) return {l2_avx512, dot_avx512, dot_norm_avx512, dot_i8_avx512, 16, "avx512"};
  // Without AVX-512 this table falls back to portable code in 16 lanes, not to AVX2.
  return {l2_portable<16>, dot_portable<16>, dot_norm_portable<16>, dot_i8_portable<16>, 16,
          "portable"};
}

const KernelTable& table8_cached() {
  // A function-local static is built on the first call, once even with several threads, so the CPU
  // is not queried again.
  static const KernelTable t = table8();
  return t;
}
const KernelTable& table16_cached() {
  static const KernelTable t = table16();
  return t;
}

// Kernels receive only the size of a, so b must have the same size. Callers return zero when this
// fails.
bool checked(std::span<const float> a, std::span<const float> b) {
  return !a.empty() && a.size() == b.size();
}

}  // namespace

// The choice is made once and the reference stays valid for the life of the program. On a CPU
// without AVX-512 it is the 8-lane table, which itself may be AVX2 or portable.
const KernelTable& kernels() {
  // The wide table only where the CPU really has 16-lane registers.
  static const KernelTable& t = has_avx512() ? table16_cached() : table8_cached();
  return t;
}

// The f32x8 functions use the 8-lane table even where a wider one exists; those named f32x16 use
// the 16-lane one.
float f32_dot_product_f32x8(std::span<const float> a, std::span<const float> b) {
  return checked(a, b) ? table8_cached().dot(a.data(), b.data(), a.size()) : 0.0f;
}
float f32_dot_product_f32x16(std::span<const float> a, std::span<const float> b) {
  return checked(a, b) ? table16_cached().dot(a.data(), b.data(), a.size()) : 0.0f;
}
float euclidean_distance_sq_f32x8(std::span<const float> a, std::span<const float> b) {
  // Zero is also the distance between equal vectors, so callers that rank by distance must rule
  // out unequal lengths themselves.
  return checked(a, b) ? table8_cached().l2sq(a.data(), b.data(), a.size()) : 0.0f;
}
float euclidean_distance_sq_f32x16(std::span<const float> a, std::span<const float> b) {
  return checked(a, b) ? table16_cached().l2sq(a.data(), b.data(), a.size()) : 0.0f;
}
DotNorm f32_dot_and_norm_b_sq_f32x8(std::span<const float> a, std::span<const float> b) {
  // On a failed check both the dot product and the norm come from a value-initialised DotNorm.
  return checked(a, b) ? table8_cached().dot_norm(a.data(), b.data(), a.size()) : DotNorm{};
}
DotNorm f32_dot_and_norm_b_sq_f32x16(std::span<const float> a, std::span<const float> b) {
  return checked(a, b) ? table16_cached().dot_norm(a.data(), b.data(), a.size()) : DotNorm{};
}

float f32_i8_dot_f32x8(std::span<const float> a, std::span<const std::int8_t> b) {
  // Tests the sizes in place because checked() takes two float spans.
  return !a.empty() && a.size() == b.size() ? table8_cached().dot_i8(a.data(), b.data(), a.size())
                                            : 0.0f;
}
float f32_i8_dot_f32x16(std::span<const float> a, std::span<const std::int8_t> b) {
  return !a.empty() && a.size() == b.size() ? table16_cached().dot_i8(a.data(), b.data(), a.size())
                                            : 0.0f;
}

}  // namespace zuruver::index
