/*
 * Thin accessors and factories over the shared vector and bitset types. Readers ask for one form
 * and get an empty span, zero or nullopt when the value holds another, and the spans they return
 * borrow from their argument.
 */
#include "index/internal/vector_compat.h"

namespace zuruver::index::vec {

using VR = VectorRepresentations;

// The cast goes by number, so the values of VecKind must stay equal to those form() returns.
VecKind kind(const VR& v) { return static_cast<VecKind>(v.form()); }
std::optional<std::span<const float>> f32_view(const VR& v) { return v.as_f32_slice(); }
std::optional<std::vector<float>> to_f32(const VR& v) { return v.to_f32(); }
std::span<const std::uint64_t> binary_words(const VR& v) {
  if (auto* b = v.get<VR::Binary>()) return b->words;
  return {};
}
std::span<const std::uint8_t> turbo_bytes(const VR& v) {
  if (auto* b = v.get<VR::Turbo>()) return b->bytes;
  return {};
}
std::span<const std::int8_t> sq8_codes(const VR& v) {
  if (auto* b = v.get<VR::Sq8>()) return b->codes;
  return {};
}
float sq8_scale(const VR& v) {
  if (auto* b = v.get<VR::Sq8>()) return b->scale;
  return 0.0f;
}
VR make_full(std::vector<float> values) { return VR::full(std::move(values)); }
VR make_sq8(std::vector<std::int8_t> codes, float scale) {
  return VR::sq8(std::move(codes), scale);
}
VR make_binary(std::vector<std::uint64_t> words) { return VR::binary(std::move(words)); }
VR make_turbo(std::vector<std::uint8_t> bytes) { return VR::turbo(std::move(bytes)); }
VR make_none() { return VR::none(); }
VR make_mmap_view(const std::uint8_t* data, std::size_t len) {
  return VR::mmap_full(SharedBytes(nullptr, data, len));
}
std::span<const std::uint64_t> bitset_words(const FilterBitset& f) { return f.words(); }
FilterBitset make_bitset(std::vector<std::uint64_t> words) {
  // The result of from_words is dereferenced untested, so the count is first cut to kMaxWords;
  // words past it are dropped.
  if (words.size() > FilterBitset::kMaxWords) words.resize(FilterBitset::kMaxWords);
  return *FilterBitset::from_words(std::move(words));
}
FilterBitset all_bitset() { return FilterBitset::all_set(); }

std::optional<std::size_t> length(const VectorRepresentations& v) {
  // Codes are counted directly; the other forms have a length only if they offer a float view.
  if (kind(v) == VecKind::Sq8) return sq8_codes(v).size();
  if (auto view = f32_view(v)) return view->size();
  return std::nullopt;
}

}  // namespace zuruver::index::vec
