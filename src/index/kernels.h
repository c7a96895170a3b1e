// Float kernels behind every vector comparison of the index: dot product, squared L2 distance,
// and dot product together with the squared norm of the second vector. Two widths exist (8 and
// 16 lanes); the process picks one once, on first use, from what the CPU offers (AVX-512 gives
// the 16-lane table, AVX2/FMA or plain code the 8-lane one). All functions are pure and
// thread-safe; the table never changes after it is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zuruver::index {

inline constexpr float kEpsilon = 1.1920929e-7f;

struct DotNorm {
  float dot = 0.0f;
  float norm_b_sq = 0.0f;
};

// Raw kernels over n elements; callers have checked the lengths.
using DotFn = float (*)(const float* a, const float* b, std::size_t n);
using L2Fn = float (*)(const float* a, const float* b, std::size_t n);
using DotNormFn = DotNorm (*)(const float* a, const float* b, std::size_t n);
// Dot product of floats with 8-bit codes (the codes taken as the integers they are).
using DotI8Fn = float (*)(const float* a, const std::int8_t* b, std::size_t n);

struct KernelTable {
  L2Fn l2sq;
  DotFn dot;
  DotNormFn dot_norm;
  DotI8Fn dot_i8;
  int lanes;         // 8 or 16
  const char* name;  // "avx512", "avx2", "portable" (for logs and benches)
};

// The process-wide table, built once on first call.
const KernelTable& kernels();

// Checked forms: 0 (or (0, 0)) when `a` is empty or the lengths differ.
float f32_dot_product_f32x8(std::span<const float> a, std::span<const float> b);
float f32_dot_product_f32x16(std::span<const float> a, std::span<const float> b);
float euclidean_distance_sq_f32x8(std::span<const float> a, std::span<const float> b);
float euclidean_distance_sq_f32x16(std::span<const float> a, std::span<const float> b);
DotNorm f32_dot_and_norm_b_sq_f32x8(std::span<const float> a, std::span<const float> b);
DotNorm f32_dot_and_norm_b_sq_f32x16(std::span<const float> a, std::span<const float> b);
float f32_i8_dot_f32x8(std::span<const float> a, std::span<const std::int8_t> b);
float f32_i8_dot_f32x16(std::span<const float> a, std::span<const std::int8_t> b);

// Checked forms through the process table.
inline float dot(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  return kernels().dot(a.data(), b.data(), a.size());
}
inline float l2sq(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  return kernels().l2sq(a.data(), b.data(), a.size());
}
inline DotNorm dot_norm(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return {};
  return kernels().dot_norm(a.data(), b.data(), a.size());
}

}  // namespace zuruver::index
