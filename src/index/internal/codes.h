// 8-bit codes of the vectors a loaded index reads in place from mapped vector-store files. A
// large index walks its graph on these instead of the mapped floats, so that the store's pages
// are not brought into the process by the walk (a search scores about a thousand nodes spread
// over the whole file, and every read fault maps a block of pages); the few candidates a search
// returns are scored again from the exact floats, read from the store file with pread.
//
// A row belongs to a slot's inline vector, which is written once and never changes: a node
// updated to another vector keeps it in a record (the slot's state then lacks kInline) and a
// deleted one is marked so in the state, so the codes never need to change after the load.
//
// Thread-safety: rows are written by the load before the index is handed out, each by one
// thread; afterwards everything is read-only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace zuruver::index {

class TraversalCodes {
 public:
  // Rows for slots [0, slots) of `dim` codes each, all uncoded. None when the memory cannot be
  // had (the index then walks the floats).
  static std::unique_ptr<TraversalCodes> create(std::uint32_t slots, std::uint32_t dim);
  ~TraversalCodes();
  TraversalCodes(const TraversalCodes&) = delete;
  TraversalCodes& operator=(const TraversalCodes&) = delete;

  std::uint32_t slots() const { return slots_; }
  std::uint32_t dim() const { return dim_; }

  // Codes slot s (< slots()) from `dim` floats: each float scaled by 127 over the largest
  // magnitude and rounded. Left uncoded when the floats are all zero or not all finite.
  void encode(std::uint32_t s, const float* f);
  // The factor that turns a dot product with the codes of s into one with its floats; 0 when s
  // is not coded.
  float scale(std::uint32_t s) const {
    return *reinterpret_cast<const float*>(rows_ + std::size_t{s} * stride_);
  }
  const std::int8_t* codes(std::uint32_t s) const {
    return reinterpret_cast<const std::int8_t*>(rows_ + std::size_t{s} * stride_ + sizeof(float));
  }
  // Address of the row of s, for prefetching; `row_bytes()` long.
  const char* row(std::uint32_t s) const {
    return reinterpret_cast<const char*>(rows_ + std::size_t{s} * stride_);
  }
  std::size_t row_bytes() const { return stride_; }
  std::size_t memory_bytes() const { return std::size_t{slots_} * stride_; }

  // A mapped store file whose floats coded slots point into: [base, base + len) maps bytes
  // [0, len) of the file behind `fd`, which this object takes over (closes). The mapping must
  // stay in place for as long as this object lives.
  void add_file(const std::uint8_t* base, std::uint64_t len, int fd);
  // Reads the dim() floats at each from[i], an address inside one of the added mappings, from
  // the file itself (not through the mapping) into out + i * dim(), with few system calls (see
  // read_batch). ok[i] is 1 when they were read, 0 when from[i] is in none of the mappings or
  // the read failed or came up short.
  void read_floats_batch(std::span<const float* const> from, float* out, std::uint8_t* ok) const;

 private:
  TraversalCodes() = default;
  struct File {
    const std::uint8_t* base;
    std::uint64_t len;
    int fd;
  };
  void* map_ = nullptr;  // anonymous memory: zero (uncoded) until a row is written
  std::size_t map_len_ = 0;
  std::uint8_t* rows_ = nullptr;  // in map_, at a huge-page boundary
  std::size_t stride_ = 0;
  std::uint32_t slots_ = 0;
  std::uint32_t dim_ = 0;
  // The file holding the dim() floats at `p`; null when none of them does.
  const File* file_of(const std::uint8_t* p) const;

  std::vector<File> files_;
};

}  // namespace zuruver::index
