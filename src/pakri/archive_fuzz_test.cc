// Random mutations of valid archives: opening and reading them must fail cleanly or
// succeed, never crash or read out of bounds (run under ASan in CI).
#include <gtest/gtest.h>

#include <random>

#include "pakri/archive.h"
#include "pakri/test_util.h"

namespace pakri {
namespace {

std::vector<std::uint8_t> sample_archive() {
  Writer<VecSink> w{VecSink()};
  const char* names[] = {"data", "index", "tli", "filter", "meta", ""};
  std::mt19937 rng(7);
  for (const char* name : names) {
    EXPECT_TRUE(w.start(name).has_value());
    std::vector<std::uint8_t> body(rng() % 40);
    for (auto& b : body) b = static_cast<std::uint8_t>(rng());
    EXPECT_TRUE(w.write(body).has_value());
  }
  return std::move(std::move(w).into_inner()->bytes());
}

void put_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void mutate(std::vector<std::uint8_t>& b, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    if (b.empty()) b.push_back(0);
    const std::size_t at = rng() % b.size();
    switch (rng() % 7) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        b[at] = (rng() % 2) ? 0xFF : 0x00;
        break;
      case 3:
        b.resize(at);
        break;
      case 4:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      case 5:
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 6:  // an interesting 64-bit value somewhere (huge lengths, offsets)
        if (b.size() >= 8) {
          const std::uint64_t vals[] = {0, 1, 0xFFFFFFFFull, ~0ull, 1ull << 63, b.size()};
          put_u64(b, rng() % (b.size() - 7), vals[rng() % 6]);
        }
        break;
    }
  }
}

// Recomputes the ToC checksum so that mutations reach the parser behind it.
void fix_toc_checksum(std::vector<std::uint8_t>& b) {
  if (b.size() < kTrailerSize) return;
  const std::size_t t = b.size() - kTrailerSize;
  std::uint64_t toc = 0;
  for (int i = 7; i >= 0; --i) toc = (toc << 8) | b[t + 22 + i];
  if (toc > t) return;
  Checksum sum(hash128(std::span(b.data() + toc, t - toc)));
  sum.encode_le(b.data() + t + 6);
}

TEST(PakriArchiveFuzz, MutatedArchivesNeverCrash) {
  auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::off);
  testing::TempDir dir;
  const auto path = dir / "fuzz";
  const auto good = sample_archive();
  std::mt19937_64 rng(0x5EED);
  int opened = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    auto b = good;
    mutate(b, rng);
    if (iter % 2 == 0) fix_toc_checksum(b);
    std::filesystem::remove(path);  // truncating in place makes ext4 flush on every close
    testing::write_file(path, b);
    auto reader = Reader::open(path);
    if (!reader) continue;
    ++opened;
    for (const auto& e : reader->toc().entries()) {
      auto in = e.buf_reader(path);
      ASSERT_TRUE(in.has_value());
      std::uint8_t buf[64];
      std::uint64_t total = 0;
      for (;;) {
        auto n = in->read(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      EXPECT_LE(total, e.len);
    }
  }
  spdlog::set_level(level);
  EXPECT_GT(opened, 0);  // some mutations only touch section bytes
}

}  // namespace
}  // namespace pakri
