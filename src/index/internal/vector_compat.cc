#include "index/internal/vector_compat.h"

namespace zuruver::index::vec {

#ifndef ZURUVER_INDEX_HAVE_CORE_VECTOR
using VR = VectorRepresentations;

VecKind kind(const VR& v) { return static_cast<VecKind>(v.v.index()); }
std::optional<std::span<const float>> f32_view(const VR& v) { return v.as_f32_slice(); }
std::optional<std::vector<float>> to_f32(const VR& v) {
  if (auto* s = std::get_if<VR::Sq8>(&v.v)) {
    float f = s->scale / 127.0f;
    std::vector<float> out(s->codes.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(s->codes[i]) * f;
    return out;
  }
  auto view = v.as_f32_slice();
  if (!view) return std::nullopt;
  return std::vector<float>(view->begin(), view->end());
}
std::span<const std::uint64_t> binary_words(const VR& v) {
  if (auto* b = std::get_if<VR::Binary>(&v.v)) return b->words;
  return {};
}
std::span<const std::uint8_t> turbo_bytes(const VR& v) {
  if (auto* b = std::get_if<VR::Turbo>(&v.v)) return b->bytes;
  return {};
}
std::span<const std::int8_t> sq8_codes(const VR& v) {
  if (auto* b = std::get_if<VR::Sq8>(&v.v)) return b->codes;
  return {};
}
float sq8_scale(const VR& v) {
  if (auto* b = std::get_if<VR::Sq8>(&v.v)) return b->scale;
  return 0.0f;
}
VR make_full(std::vector<float> values) { return VR{VR::Full{std::move(values)}}; }
VR make_sq8(std::vector<std::int8_t> codes, float scale) { return VR{VR::Sq8{std::move(codes), scale}}; }
VR make_binary(std::vector<std::uint64_t> words) { return VR{VR::Binary{std::move(words)}}; }
VR make_turbo(std::vector<std::uint8_t> bytes) { return VR{VR::Turbo{std::move(bytes)}}; }
VR make_none() { return VR{VR::None{}}; }
VR make_mmap_view(const std::uint8_t* data, std::size_t len) {
  return VR{VR::MmapFull{std::make_shared<const MappedBytes>(MappedBytes{data, len})}};
}
std::span<const std::uint64_t> bitset_words(const FilterBitset& f) { return f.words; }
FilterBitset make_bitset(std::vector<std::uint64_t> words) { return FilterBitset{std::move(words)}; }
FilterBitset all_bitset() { return FilterBitset::all_set(); }
#endif

std::optional<std::size_t> length(const VectorRepresentations& v) {
  if (kind(v) == VecKind::Sq8) return sq8_codes(v).size();
  if (auto view = f32_view(v)) return view->size();
  return std::nullopt;
}

}  // namespace zuruver::index::vec
