// The iterator shape shared by every read layer: items from the front (next) and from the
// back (next_back); an empty optional is the end in that direction. The two ends never
// hand out the same item. Items are InternalValues, or Results of them where a file is read.
#pragma once

#include <memory>
#include <optional>

#include "ledra/error.h"
#include "ledra/internal_key.h"

namespace ledra {

template <class Item>
class ItemIterator {
 public:
  virtual ~ItemIterator() = default;
  virtual std::optional<Item> next() = 0;
  // Forward-only sources (compaction scanners) are never asked from the back.
  virtual std::optional<Item> next_back() = 0;
};

using ResultItem = Result<InternalValue>;
using BoxedIter = std::unique_ptr<ItemIterator<ResultItem>>;

inline bool item_is_error(const InternalValue&) { return false; }
inline bool item_is_error(const ResultItem& r) { return !r.has_value(); }
inline const InternalValue& item_value(const InternalValue& v) { return v; }
inline const InternalValue& item_value(const ResultItem& r) { return *r; }

}  // namespace ledra
