// Borrowed reads: entries and pairs handed out as views into bytes the reader holds (a
// pinned data block, a memtable's arena), valid until the reader's next step. A caller that
// keeps one copies it. Scans that look at each pair once skip a reference count per item.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "ledra/error.h"
#include "ledra/internal_key.h"

namespace ledra {

struct EntryView {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;  // empty for tombstones
  SeqNo seqno = 0;
  ValueType value_type = ValueType::Value;
};

// The first blocks of the sources of one read, whose ends (header, trailer and binary index)
// are loaded together before the sources step: the loads are independent, so their cache
// misses overlap instead of coming one after another as each source opens its block. Loads,
// not prefetches: a prefetch is dropped where the page is missing from the TLB, as it mostly
// is for a block not read lately.
class BlockTouches {
 public:
  static constexpr std::size_t kMax = 16;
  void add(std::span<const std::uint8_t> block) {
    if (n_ < kMax && !block.empty()) {
      data_[n_] = block.data();
      size_[n_++] = block.size();
    }
  }
  void load_ends() const {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n_; ++i) sum += end_bytes(data_[i], size_[i]);
    asm volatile("" : : "r"(sum));  // the loads are the point, not the sum
  }

 private:
  static std::uint32_t end_bytes(const std::uint8_t* p, std::size_t n) {
    return std::uint32_t{p[0]} + p[n - 1] + (n > 64 ? p[n - 65] : 0u);
  }
  // Filled up to n_ only: nothing to initialise per read.
  const std::uint8_t* data_[kMax];
  std::size_t size_[kMax];
  std::size_t n_ = 0;
};

// A forward-only source of entries in internal-key order.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // Moves to the next entry (the first one on the first call); false at the end. After an
  // error it is not called again.
  virtual Result<bool> step() = 0;
  // Called once before the first step, on every source of a read before any of them steps:
  // a source that reads blocks finds its first one and adds its bytes to `first`. What it
  // finds (an error too) waits for the first step.
  virtual void prepare(BlockTouches& first) { (void)first; }
  // Before prepare(), on every source of a read: a source that seeks a block index starts
  // loading the parts of it the seek reads, so that prepare() finds them loaded.
  virtual void prefetch_index() {}
  // After prepare() and the loads of `first`, on every source in turn for stage 0, then for
  // stage 1: a source that found its first block opens it and starts loading the keys its
  // seek compares (0), then goes to the restart the seek starts from and starts loading the
  // items there (1). A seek over several sources thus waits for each stage's loads once, not
  // once per source. What it meets (an error too) waits for the first step.
  virtual void place_first(int stage) { (void)stage; }
  // The current entry, valid until the next step.
  const EntryView& entry() const { return entry_; }

 protected:
  EntryView entry_;
};

struct KvView {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;

  std::string_view key_view() const {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
  }
  std::string_view value_view() const {
    return {reinterpret_cast<const char*>(value.data()), value.size()};
  }
};

// Pairs from the front only, each valid until the next call; an empty optional is the end.
// After an error item it yields nothing more.
class KvViewIter {
 public:
  virtual ~KvViewIter() = default;
  virtual std::optional<Result<KvView>> next() = 0;
};
using KvViewIterPtr = std::unique_ptr<KvViewIter>;

}  // namespace ledra
