#include "index/internal/codes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "index/read_batch.h"

namespace zuruver::index {

std::unique_ptr<TraversalCodes> TraversalCodes::create(std::uint32_t slots, std::uint32_t dim) {
  if (slots == 0 || dim == 0) return nullptr;
  std::unique_ptr<TraversalCodes> c(new TraversalCodes());
  // The scale first, then the codes; rows stay 4-byte aligned for the scale.
  c->stride_ = (sizeof(float) + dim + 3) & ~std::size_t{3};
  c->slots_ = slots;
  c->dim_ = dim;
  // Huge pages: a walk reads rows all over the array (a TLB miss per row on small pages), and
  // filling a million rows would take a fault per small page.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t bytes = std::size_t{slots} * c->stride_;
  c->map_len_ = (bytes + kHuge - 1) / kHuge * kHuge + kHuge;
  void* m =
      ::mmap(nullptr, c->map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  c->map_ = m;
  const auto at = reinterpret_cast<std::uintptr_t>(m);
  c->rows_ = static_cast<std::uint8_t*>(m) + (((at + kHuge - 1) & ~(kHuge - 1)) - at);
#ifdef MADV_HUGEPAGE
  (void)::madvise(c->rows_, c->map_len_ - kHuge, MADV_HUGEPAGE);
#endif
  return c;
}

TraversalCodes::~TraversalCodes() {
  if (map_) ::munmap(map_, map_len_);
  for (const File& f : files_) ::close(f.fd);
}

void TraversalCodes::encode(std::uint32_t s, const float* f) {
  // Plain loops the compiler vectorises: a million vectors are coded during an open.
  const std::uint32_t dim = dim_;
  float most = 0.0f;
  bool finite = true;
  for (std::uint32_t d = 0; d < dim; ++d) {
    const float a = std::fabs(f[d]);
    most = a > most ? a : most;
    finite &= a <= std::numeric_limits<float>::max();
  }
  if (!finite || !(most > 0.0f)) return;
  std::uint8_t* r = rows_ + std::size_t{s} * stride_;
  auto* out = reinterpret_cast<std::int8_t*>(r + sizeof(float));
  const float k = 127.0f / most;
  // |f * k| <= 127 (up to rounding of k): rounded half away from zero, then kept in range.
  for (std::uint32_t d = 0; d < dim; ++d) {
    const float x = f[d] * k;
    const int v = static_cast<int>(x + (x < 0.0f ? -0.5f : 0.5f));
    out[d] = static_cast<std::int8_t>(v > 127 ? 127 : (v < -127 ? -127 : v));
  }
  const float scale = most / 127.0f;
  std::memcpy(r, &scale, sizeof scale);
}

void TraversalCodes::add_file(const std::uint8_t* base, std::uint64_t len, int fd) {
  files_.push_back({base, len, fd});
}

const TraversalCodes::File* TraversalCodes::file_of(const std::uint8_t* p) const {
  const std::size_t want = std::size_t{dim_} * sizeof(float);
  for (const File& file : files_) {
    if (p < file.base || p - file.base > static_cast<std::ptrdiff_t>(file.len) ||
        want > file.len - static_cast<std::uint64_t>(p - file.base))
      continue;
    return &file;
  }
  return nullptr;
}

void TraversalCodes::read_floats_batch(std::span<const float* const> from, float* out,
                                       std::uint8_t* ok) const {
  const std::size_t want = std::size_t{dim_} * sizeof(float);
  std::vector<FileRead> reads;
  std::vector<std::size_t> of;  // reads[j] reads from[of[j]]
  reads.reserve(from.size());
  of.reserve(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    ok[i] = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(from[i]);
    const File* file = file_of(p);
    if (file == nullptr) continue;
    reads.push_back({file->fd, static_cast<std::uint64_t>(p - file->base),
                     out + i * std::size_t{dim_}, want, 0});
    of.push_back(i);
  }
  read_batch(reads);
  for (std::size_t j = 0; j < reads.size(); ++j) {
    ok[of[j]] = reads[j].result == static_cast<std::int64_t>(want) ? 1 : 0;
  }
}

}  // namespace zuruver::index
