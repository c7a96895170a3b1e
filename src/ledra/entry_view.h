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

// A forward-only source of entries in internal-key order.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // Moves to the next entry (the first one on the first call); false at the end. After an
  // error it is not called again.
  virtual Result<bool> step() = 0;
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
