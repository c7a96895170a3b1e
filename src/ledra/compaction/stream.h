// The filter between a merge of sorted inputs and a table writer: drops versions no snapshot
// can still read, tombstones that hide nothing (last level only), and whatever an optional
// item filter destroys. An optional callback hears of the older versions drained below the
// watermark and of what the filter destroys or replaces; tombstones dropped because they hide
// nothing (or with the value a weak tombstone hid) are not reported.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ledra/iter.h"
#include "ledra/merge.h"

namespace ledra {

class DroppedKvCallback {
 public:
  virtual ~DroppedKvCallback() = default;
  virtual void on_dropped(const InternalValue& item) = 0;
};

// What an item filter decides for one value.
struct FilterVerdict {
  enum class Kind { Keep, Replace, Destroy } kind = Kind::Keep;
  UserValue value;  // Replace: the new value
  ValueType value_type = ValueType::Value;
};

class StreamFilter {
 public:
  virtual ~StreamFilter() = default;
  virtual Result<FilterVerdict> filter_item(const InternalValue& item) = 0;
};

class CompactionStream final : public ItemIterator<ResultItem> {
 public:
  // `watermark`: snapshots below it are gone. `evict_tombstones`: the output is the last
  // level, so a tombstone with nothing older left hides nothing. Callback and filter may be
  // null and must outlive the stream.
  CompactionStream(BoxedIter inner, SeqNo watermark, bool evict_tombstones,
                   bool zero_seqnos = false, DroppedKvCallback* dropped = nullptr,
                   StreamFilter* filter = nullptr)
      : inner_(std::move(inner)),
        watermark_(watermark),
        evict_tombstones_(evict_tombstones),
        zero_seqnos_(zero_seqnos),
        dropped_(dropped),
        filter_(filter) {}

  std::optional<ResultItem> next() override;
  std::optional<ResultItem> next_back() override;

 private:
  std::optional<ResultItem> pull();
  // Drops the remaining versions of `key`; returns an error met on the way. Sets `first_type`
  // to the type of the first version dropped.
  std::optional<Error> drain_key(const UserKey& key, std::optional<ValueType>* first_type);
  void report(const InternalValue& v) {
    if (dropped_ != nullptr) dropped_->on_dropped(v);
  }

  BoxedIter inner_;
  std::optional<ResultItem> peeked_;
  SeqNo watermark_;
  bool evict_tombstones_;
  bool zero_seqnos_;
  DroppedKvCallback* dropped_;
  StreamFilter* filter_;
};

}  // namespace ledra
