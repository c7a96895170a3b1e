// Vector storage forms, the distance metric, and the filter bitset that vector searches use to
// restrict their candidates.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace zuruver {

enum class DistanceMetric : u8 { Cosine = 0, Euclidean = 1, SparseDot = 2, Keyword = 3 };
std::string_view distance_metric_name(DistanceMetric m);

enum class SearchProfileMode : u8 { Keyword = 0, Vector = 1, Hybrid = 2 };
std::string_view search_profile_mode_name(SearchProfileMode m);

// A read-only byte range kept alive by a shared owner (typically a file mapping). Copies share
// the owner; the bytes stay valid while any copy exists.
class SharedBytes {
 public:
  SharedBytes(std::shared_ptr<const void> owner, const u8* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // A heap copy of `bytes` (the copy is 16-byte aligned).
  static SharedBytes copy_of(std::span<const u8> bytes);

  const u8* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const u8> span() const { return {data_, size_}; }
  long use_count() const { return owner_.use_count(); }

  bool operator==(const SharedBytes& o) const { return data_ == o.data_ && size_ == o.size_; }

 private:
  std::shared_ptr<const void> owner_;
  const u8* data_;
  std::size_t size_;
};

// Variant index of VectorRepresentations; used by every encoding.
enum class VectorForm : u8 { Binary = 0, Turbo = 1, Sq8 = 2, Full = 3, MmapFull = 4, None = 5 };

// Largest mapped buffer that offers a float view: 10,000,000 floats plus 3 spare bytes.
inline constexpr std::size_t kMaxMmapViewBytes = 40'000'003;

class VectorRepresentations {
 public:
  // 1 bit per dimension in 64-bit words.
  struct Binary {
    std::vector<u64> words;
    bool operator==(const Binary&) const = default;
  };
  // Packed signed 4-bit codes, two per byte.
  struct Turbo {
    std::vector<u8> bytes;
    bool operator==(const Turbo&) const = default;
  };
  // value[i] = codes[i] * scale / 127.
  struct Sq8 {
    std::vector<i8> codes;
    float scale = 0.0f;
    bool operator==(const Sq8&) const = default;
  };
  struct Full {
    std::vector<float> values;
    bool operator==(const Full&) const = default;
  };
  // Little-endian floats in a shared mapped buffer; without a buffer there is no float view.
  struct MmapFull {
    std::optional<SharedBytes> buffer;
    bool operator==(const MmapFull&) const = default;
  };
  struct NoVector {
    bool operator==(const NoVector&) const = default;
  };

  VectorRepresentations() : v_(NoVector{}) {}
  static VectorRepresentations binary(std::vector<u64> words) { return {Binary{std::move(words)}}; }
  static VectorRepresentations turbo(std::vector<u8> bytes) { return {Turbo{std::move(bytes)}}; }
  static VectorRepresentations sq8(std::vector<i8> codes, float scale) {
    return {Sq8{std::move(codes), scale}};
  }
  static VectorRepresentations full(std::vector<float> values) { return {Full{std::move(values)}}; }
  static VectorRepresentations mmap_full(std::optional<SharedBytes> buffer) {
    return {MmapFull{std::move(buffer)}};
  }
  static VectorRepresentations none() { return {}; }

  VectorForm form() const { return static_cast<VectorForm>(v_.index()); }
  bool is_none() const { return form() == VectorForm::None; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_mut() {
    return std::get_if<T>(&v_);
  }

  // The owned floats of Full, or the float view of MmapFull (present buffer of 4 to 40,000,003
  // bytes starting on a 4-byte boundary: its first floor(len / 4) floats); none otherwise.
  std::optional<std::span<const float>> as_f32_slice() const;
  // Sq8 decoded, or a copy of Full / the MmapFull view; none for the other forms.
  std::optional<std::vector<float>> to_f32() const;
  // Two Sq8 forms: the dot product of the decoded vectors (no norms). Otherwise both need a
  // float view of the same non-zero length; none when a norm product is below f32 epsilon.
  // Sums in blocks of 8 lanes, or left to right when the kernel class is 3; the first form
  // takes the class from the process hardware report.
  std::optional<float> cosine_similarity(const VectorRepresentations& other) const;
  std::optional<float> cosine_similarity(const VectorRepresentations& other, u8 kernel_class) const;

  std::string debug_string() const;

  bool operator==(const VectorRepresentations&) const = default;

 private:
  template <class T>
  VectorRepresentations(T payload) : v_(std::move(payload)) {}  // NOLINT

  std::variant<Binary, Turbo, Sq8, Full, MmapFull, NoVector> v_;
};

// A set of membership bits: bit b of word w is member 64 * w + b. A bitset never holds more than
// kMaxWords words: construction refuses more, so every bitset written can be read back.
class FilterBitset {
 public:
  static constexpr std::size_t kMaxWords = 4096;

  FilterBitset() = default;
  // Refuses more than kMaxWords words (InvalidInput).
  static Result<FilterBitset> from_words(std::vector<u64> words);
  // The pass-all filter: one word with all bits set.
  static FilterBitset all_set();

  const std::vector<u64>& words() const { return words_; }
  bool empty() const { return words_.empty(); }
  bool is_all_set() const { return words_.size() == 1 && words_[0] == ~u64{0}; }

  // Adds a member, growing the words as needed; refuses members at or beyond 64 * kMaxWords.
  Status set(u64 member);
  void clear(u64 member);
  bool test(u64 member) const;

  // The filter test with this bitset as the query filter: the node passes when every member of
  // the filter is a member of `node` (missing node words count as zero). The pass-all filter
  // and the empty filter admit every node.
  bool admits(const FilterBitset& node) const { return admits(node.words_); }
  bool admits(std::span<const u64> node_words) const;

  // u32 LE word count, then the words as u64 LE (4 + 8n bytes).
  std::string to_bytes() const;
  void append_bytes(std::string& out) const;
  // Reads the byte form; returns the bitset and the bytes consumed (4 + 8n). Bytes after those
  // are not looked at.
  static std::expected<std::pair<FilterBitset, std::size_t>, IoError> from_bytes(
      std::span<const u8> bytes);

  // "FilterBitset([1, 2])"
  std::string debug_string() const;

  bool operator==(const FilterBitset&) const = default;

 private:
  explicit FilterBitset(std::vector<u64> words) : words_(std::move(words)) {}
  std::vector<u64> words_;
};

// The process-wide pass-all filter.
const FilterBitset& all_bitset();

}  // namespace zuruver

template <>
struct fmt::formatter<zuruver::DistanceMetric> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(zuruver::DistanceMetric m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zuruver::distance_metric_name(m), ctx);
  }
};

template <>
struct fmt::formatter<zuruver::FilterBitset> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zuruver::FilterBitset& b, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(b.debug_string(), ctx);
  }
};
