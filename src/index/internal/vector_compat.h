// The one place where the index touches the shape of the shared vector types. Everything else
// in the index goes through the small accessors below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/types.h"
#include "core/vector.h"

namespace zuruver::index {

enum class VecKind : std::uint8_t {
  Binary = 0,
  Turbo = 1,
  Sq8 = 2,
  Full = 3,
  MmapFull = 4,
  None = 5
};

namespace vec {

VecKind kind(const VectorRepresentations& v);
std::optional<std::span<const float>> f32_view(const VectorRepresentations& v);
std::optional<std::vector<float>> to_f32(const VectorRepresentations& v);
std::span<const std::uint64_t> binary_words(const VectorRepresentations& v);
std::span<const std::uint8_t> turbo_bytes(const VectorRepresentations& v);
std::span<const std::int8_t> sq8_codes(const VectorRepresentations& v);
float sq8_scale(const VectorRepresentations& v);
// Number of elements for forms that carry a length (floats or 8-bit codes); none otherwise.
std::optional<std::size_t> length(const VectorRepresentations& v);

VectorRepresentations make_full(std::vector<float> values);
VectorRepresentations make_sq8(std::vector<std::int8_t> codes, float scale);
VectorRepresentations make_binary(std::vector<std::uint64_t> words);
VectorRepresentations make_turbo(std::vector<std::uint8_t> bytes);
VectorRepresentations make_none();
// A read-only view of `len` bytes that must outlive every copy (tests and benches).
VectorRepresentations make_mmap_view(const std::uint8_t* data, std::size_t len);

std::span<const std::uint64_t> bitset_words(const FilterBitset& f);
FilterBitset make_bitset(std::vector<std::uint64_t> words);
FilterBitset all_bitset();

}  // namespace vec

// The filter test: every bit of `filter` must be set in `node` (missing node words are zeros);
// the single all-ones word and the empty filter pass every node.
inline bool is_pass_all(std::span<const std::uint64_t> filter) {
  return filter.empty() || (filter.size() == 1 && filter[0] == ~std::uint64_t{0});
}
inline bool passes_filter(std::span<const std::uint64_t> node,
                          std::span<const std::uint64_t> filter) {
  if (filter.size() == 1 && filter[0] == ~std::uint64_t{0}) return true;
  std::size_t common = node.size() < filter.size() ? node.size() : filter.size();
  for (std::size_t i = 0; i < common; ++i)
    if (filter[i] & ~node[i]) return false;
  for (std::size_t i = common; i < filter.size(); ++i)
    if (filter[i]) return false;
  return true;
}

}  // namespace zuruver::index
