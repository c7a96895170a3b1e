/*
 * Implements the vector forms, their similarity, and a bit filter tested against a node's words.
 * Similarity takes one of two paths: two Sq8 vectors are multiplied code by code, and other pairs
 * must both offer a float view through as_f32_slice or yield none. A FilterBitset is a list of
 * 64-bit words that set grows on demand; set, from_words and from_bytes hold it to kMaxWords. Its
 * byte form is written by append_bytes and read back by from_bytes.
 */
#include "core/vector.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/hardware.h"

namespace zuruver {

std::string_view distance_metric_name(DistanceMetric m) {
  switch (m) {
    case DistanceMetric::Cosine:
      return "Cosine";
    case DistanceMetric::Euclidean:
      return "Euclidean";
    case DistanceMetric::SparseDot:
      return "SparseDot";
    case DistanceMetric::Keyword:
      return "Keyword";
  }
  return "Unknown";
}

std::string_view search_profile_mode_name(SearchProfileMode m) {
  switch (m) {
    case SearchProfileMode::Keyword:
      return "Keyword";
    case SearchProfileMode::Vector:
      return "Vector";
    case SearchProfileMode::Hybrid:
      return "Hybrid";
  }
  return "Unknown";
}

// The extra word keeps the data pointer non-null for an empty input: 5 bytes take 2 words, 0 bytes
// take 1.
SharedBytes SharedBytes::copy_of(std::span<const u8> bytes) {
  // u64 storage keeps the copy aligned for float views.
  auto store = std::make_shared<std::vector<u64>>((bytes.size() + 7) / 8 + 1);
  auto* data = reinterpret_cast<u8*>(store->data());
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  // The pointer passed along shares ownership of the store; without it the words would be freed on
  // return and data would dangle.
  return SharedBytes(std::shared_ptr<const void>(store, store.get()), data, bytes.size());
}

// ---------------------------------------------------------------------------------------------
// VectorRepresentations

std::optional<std::span<const float>> VectorRepresentations::as_f32_slice() const {
  if (auto* f = get<Full>()) return std::span<const float>(f->values);
  if (auto* m = get<MmapFull>()) {
    if (!m->buffer) return std::nullopt;
    const SharedBytes& b = *m->buffer;
    if (b.size() < 4 || b.size() > kMaxMmapViewBytes) return std::nullopt;
    if (reinterpret_cast<std::uintptr_t>(b.data()) % alignof(float) != 0) return std::nullopt;
    // A remainder under four bytes is dropped, so 10 bytes view as 2 floats. The view borrows from
    // the buffer and copies nothing.
    return std::span<const float>(reinterpret_cast<const float*>(b.data()), b.size() / 4);
  }
  return std::nullopt;
}

std::optional<std::vector<float>> VectorRepresentations::to_f32() const {
  if (auto* q = get<Sq8>()) {
    const float factor = q->scale / 127.0f;
    std::vector<float> out;
    out.reserve(q->codes.size());
    for (i8 c : q->codes) out.push_back(static_cast<float>(c) * factor);
    return out;
  }
  auto view = as_f32_slice();
  if (!view) return std::nullopt;
  return std::vector<float>(view->begin(), view->end());
}

std::optional<float> VectorRepresentations::cosine_similarity(
    const VectorRepresentations& other) const {
  // Only the two Sq8 case skips the kernel choice; avoid touching the hardware cell for it.
  if (get<Sq8>() && other.get<Sq8>()) return cosine_similarity(other, 2);
  return cosine_similarity(other, hardware_report().kernel_class);
}

std::optional<float> VectorRepresentations::cosine_similarity(const VectorRepresentations& other,
                                                              u8 kernel_class) const {
  auto* qa = get<Sq8>();
  auto* qb = other.get<Sq8>();
  if (qa && qb) {
    const std::size_t n = std::min(qa->codes.size(), qb->codes.size());
    i64 d = 0;
    for (std::size_t i = 0; i < n; ++i) {
      d += static_cast<i64>(qa->codes[i]) * static_cast<i64>(qb->codes[i]);
    }
    // No norms are divided out, so this is the dot product of the decoded vectors: one code of 127
    // on both sides with scale 1.0 gives 16129 / 16129 = 1.
    return (qa->scale / 127.0f) * (qb->scale / 127.0f) * static_cast<float>(d);
  }
  auto va = as_f32_slice();
  auto vb = other.as_f32_slice();
  if (!va || !vb) return std::nullopt;
  const std::size_t n = va->size();
  if (n == 0 || n != vb->size()) return std::nullopt;
  const float* a = va->data();
  const float* b = vb->data();
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  std::size_t i = 0;
  // Class 3 leaves all elements to the plain loop below. For other classes, 19 elements make two
  // blocks of 8 and the plain loop takes the last 3. Float addition depends on order, so the two
  // ways can differ in the last digits.
  if (kernel_class != 3) {
    float ld[8] = {}, la[8] = {}, lb[8] = {};
    for (; i + 8 <= n; i += 8) {
      for (int l = 0; l < 8; ++l) {
        ld[l] += a[i + l] * b[i + l];
        la[l] += a[i + l] * a[i + l];
        lb[l] += b[i + l] * b[i + l];
      }
    }
    for (int l = 0; l < 8; ++l) {
      dot += ld[l];
      na += la[l];
      nb += lb[l];
    }
  }
  for (; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float denom = std::sqrt(na) * std::sqrt(nb);
  // Written as a negation so that NaN is refused as well as a zero vector; a plain less-than test
  // would let NaN through.
  if (!(denom >= 1.1920929e-7f)) return std::nullopt;
  return dot / denom;
}

std::string VectorRepresentations::debug_string() const {
  auto join = [](const auto& xs) {
    std::string s = "[";
    bool first = true;
    for (const auto& x : xs) {
      if (!first) s += ", ";
      first = false;
      s += fmt::format("{}", x);
    }
    return s + "]";
  };
  switch (form()) {
    case VectorForm::Binary:
      return "Binary(" + join(get<Binary>()->words) + ")";
    case VectorForm::Turbo:
      return "Turbo(" + join(get<Turbo>()->bytes) + ")";
    case VectorForm::Sq8: {
      auto* q = get<Sq8>();
      std::vector<int> codes(q->codes.begin(), q->codes.end());
      return fmt::format("Sq8 {{ codes: {}, scale: {} }}", join(codes), q->scale);
    }
    case VectorForm::Full:
      return "Full(" + join(get<Full>()->values) + ")";
    case VectorForm::MmapFull: {
      auto* m = get<MmapFull>();
      return m->buffer ? fmt::format("MmapFull(Some({} bytes))", m->buffer->size())
                       : std::string("MmapFull(None)");
    }
    case VectorForm::None:
      return "None";
  }
  return "None";
}

// ---------------------------------------------------------------------------------------------
// FilterBitset

Result<FilterBitset> FilterBitset::from_words(std::vector<u64> words) {
  if (words.size() > kMaxWords) {
    return std::unexpected(Error::invalid_input("FilterBitset: word_count exceeds maximum"));
  }
  return FilterBitset(std::move(words));
}

FilterBitset FilterBitset::all_set() { return FilterBitset(std::vector<u64>{~u64{0}}); }

const FilterBitset& all_bitset() {
  static const FilterBitset kAll = FilterBitset::all_set();
  return kAll;
}

Status FilterBitset::set(u64 member) {
  const u64 w = member / 64;
  // The limit is checked before growing, so a refused member changes nothing. Member 130 is word
  // 2, bit 2, and grows an empty set to 3 words.
  if (w >= kMaxWords) {
    return std::unexpected(Error::invalid_input("FilterBitset: word_count exceeds maximum"));
  }
  if (w >= words_.size()) words_.resize(w + 1, 0);
  words_[w] |= u64{1} << (member % 64);
  return {};
}

// Words are kept even when they become zero, so sets with the same members can differ in word
// count.
void FilterBitset::clear(u64 member) {
  const u64 w = member / 64;
  if (w < words_.size()) words_[w] &= ~(u64{1} << (member % 64));
}

bool FilterBitset::test(u64 member) const {
  const u64 w = member / 64;
  return w < words_.size() && ((words_[w] >> (member % 64)) & 1) != 0;
}

// Admits a node that has each bit this set has: binary 101 admits 111 but not 100, since 101 &
// ~100 leaves 001. An empty set admits any node.
bool FilterBitset::admits(std::span<const u64> node) const {
  // Without this exit, the one word that all_set builds would demand all 64 bits from the node.
  if (is_all_set()) return true;
  const std::size_t common = std::min(words_.size(), node.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (words_[i] & ~node[i]) return false;
  }
  for (std::size_t i = common; i < words_.size(); ++i) {
    if (words_[i] != 0) return false;
  }
  return true;
}

// Shifting puts the low byte first whatever the host order: a single word 5 gives 01 00 00 00,
// then 05 and seven zero bytes.
void FilterBitset::append_bytes(std::string& out) const {
  const u32 n = static_cast<u32>(words_.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  for (u64 w : words_) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
  }
}

std::string FilterBitset::to_bytes() const {
  std::string out;
  out.reserve(4 + 8 * words_.size());
  append_bytes(out);
  return out;
}

std::expected<std::pair<FilterBitset, std::size_t>, IoError> FilterBitset::from_bytes(
    std::span<const u8> bytes) {
  if (bytes.size() < 4) {
    return std::unexpected(
        IoError::custom(IoErrorKind::UnexpectedEof, "FilterBitset: truncated length"));
  }
  u32 n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<u32>(bytes[i]) << (8 * i);
  // Checked before the words are allocated, so a huge count cannot reserve memory; it reports
  // InvalidData even when the words are missing too.
  if (n > kMaxWords) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, "FilterBitset: word_count exceeds maximum"));
  }
  const std::size_t total = 4 + 8 * static_cast<std::size_t>(n);
  if (bytes.size() < total) {
    return std::unexpected(
        IoError::custom(IoErrorKind::UnexpectedEof, "FilterBitset: truncated words"));
  }
  std::vector<u64> words(n);
  for (u32 w = 0; w < n; ++w) {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<u64>(bytes[4 + 8 * w + i]) << (8 * i);
    words[w] = v;
  }
  // The second value is the number of bytes used, so the caller can go on reading from there;
  // bytes after it are not looked at.
  return std::pair<FilterBitset, std::size_t>(FilterBitset(std::move(words)), total);
}

std::string FilterBitset::debug_string() const {
  std::string s = "FilterBitset([";
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(words_[i]);
  }
  return s + "])";
}

}  // namespace zuruver
