// Micro-benchmarks of the similarity kernels at common dimensions.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "index/kernels.h"

namespace {

// Times dot-product and l2sq kernels on pairs of random vectors whose length comes from each
// registration's Arg through st.range(0). Fixed seeds make the inputs repeat between runs, and
// they are built before the timed loop.
std::vector<float> random_vec(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = u(r);
  return v;
}

void BM_Dot(benchmark::State& st) {
  auto a = random_vec(st.range(0), 1), b = random_vec(st.range(0), 2);
  // Fetched outside the loop to keep the lookup out of the timing.
  const auto& k = zuruver::index::kernels();
  for (auto _ : st) benchmark::DoNotOptimize(k.dot(a.data(), b.data(), a.size()));
}
void BM_L2(benchmark::State& st) {
  auto a = random_vec(st.range(0), 1), b = random_vec(st.range(0), 2);
  const auto& k = zuruver::index::kernels();
  for (auto _ : st) benchmark::DoNotOptimize(k.l2sq(a.data(), b.data(), a.size()));
}
void BM_Dot8(benchmark::State& st) {
  auto a = random_vec(st.range(0), 1), b = random_vec(st.range(0), 2);
  // Bypasses kernels(); seeds 1 and 2 give the same inputs as BM_Dot, so the 128 and 768 results
  // compare directly.
  for (auto _ : st) benchmark::DoNotOptimize(zuruver::index::f32_dot_product_f32x8(a, b));
}
BENCHMARK(BM_Dot)->Arg(128)->Arg(384)->Arg(768)->Arg(1536);
BENCHMARK(BM_L2)->Arg(128)->Arg(768);
BENCHMARK(BM_Dot8)->Arg(128)->Arg(768);

}  // namespace
