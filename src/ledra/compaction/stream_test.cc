/*
 * Runs CompactionStream over short lists of versions written as strings and compares what comes
 * out, and what the callback hears, with expected lists. item parses a string into an entry and
 * show turns an entry back, so input, output and drops all read in one notation. VecSource stands
 * in for the merge of tables and Counter records the callback's calls in order.
 */
#include "ledra/compaction/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledra {
namespace {

// Yields the items in the order given and does not sort them, so a case must list keys ascending
// and, within a key, the highest seqno first.
class VecSource final : public ItemIterator<ResultItem> {
 public:
  explicit VecSource(std::vector<ResultItem> v) : v_(std::move(v)) {}
  std::optional<ResultItem> next() override {
    if (i_ >= v_.size()) return std::nullopt;
    return v_[i_++];
  }
  std::optional<ResultItem> next_back() override { return std::nullopt; }

 private:
  std::vector<ResultItem> v_;
  std::size_t i_ = 0;
};

// "k:seqno:type" items, type V value, T tombstone, W weak tombstone.
InternalValue item(const std::string& spec) {
  // For a:7:V the separators are at 1 and 3, which gives key a, seqno 7 and type letter V. Letters
  // other than V and T make a weak tombstone.
  const auto a = spec.find(':');
  const auto b = spec.rfind(':');
  const std::string key = spec.substr(0, a);
  const SeqNo seqno = std::stoull(spec.substr(a + 1, b - a - 1));
  const char t = spec[b + 1];
  const ValueType type = t == 'V'   ? ValueType::Value
                         : t == 'T' ? ValueType::Tombstone
                                    : ValueType::WeakTombstone;
  return InternalValue::from_components(Slice(key), Slice(t == 'V' ? "v" : ""), seqno, type);
}

std::string show(const InternalValue& v) {
  return v.key.user_key.to_string() + ":" + std::to_string(v.key.seqno) + ":" +
         (v.key.value_type == ValueType::Value       ? "V"
          : v.key.value_type == ValueType::Tombstone ? "T"
                                                     : "W");
}

struct Counter final : DroppedKvCallback {
  std::vector<std::string> dropped;
  void on_dropped(const InternalValue& v) override { dropped.push_back(show(v)); }
};

// The in list is what the source yields and the out list what the stream must return.
struct StreamCase {
  const char* name;
  std::vector<std::string> in;
  SeqNo watermark;
  bool evict;
  std::vector<std::string> out;
  std::vector<std::string> dropped;  // what the callback must see, in order
};

// In the case with watermark 4, a:7 sees a:5, which is not below 4, and passes. Then a:5 becomes
// the head, sees a:3 and drains it. In the weak tombstone cases evict is false, which shows that
// the pair vanishes on other levels too.
TEST(CompactionStream, DropsVersionsBelowTheWatermarkAndDeadTombstones) {
  const std::vector<StreamCase> cases = {
      {"watermark 0 keeps everything",
       {"a:7:V", "a:5:T", "a:3:V"},
       0,
       false,
       {"a:7:V", "a:5:T", "a:3:V"},
       {}},
      // Each decision looks at the next older version.
      {"next version below the watermark drains the key",
       {"a:7:V", "a:5:V", "a:3:V"},
       6,
       false,
       {"a:7:V"},
       {"a:5:V", "a:3:V"}},
      {"next version above the watermark stays",
       {"a:7:V", "a:5:V", "a:3:V"},
       4,
       false,
       {"a:7:V", "a:5:V"},
       {"a:3:V"}},
      {"lone tombstone at the last level", {"a:4:T", "b:3:V"}, 10, true, {"b:3:V"}, {}},
      {"lone tombstone elsewhere", {"a:4:T", "b:3:V"}, 10, false, {"a:4:T", "b:3:V"}, {}},
      {"tombstone over old versions, last level",
       {"a:9:T", "a:5:V", "a:2:V", "b:1:V"},
       10,
       true,
       {"b:1:V"},
       {"a:5:V", "a:2:V"}},
      {"tombstone over old versions, other level",
       {"a:9:T", "a:5:V", "a:2:V"},
       10,
       false,
       {"a:9:T"},
       {"a:5:V", "a:2:V"}},
      // The weak tombstone goes with its value, but only the drained value is reported.
      {"weak tombstone over a value", {"a:9:W", "a:5:V", "b:1:V"}, 10, false, {"b:1:V"}, {"a:5:V"}},
      {"weak tombstone above the watermark over a value below it",
       {"k:9:W", "k:3:V"},
       5,
       false,
       {},
       {"k:3:V"}},
      {"weak tombstone over a tombstone",
       {"a:9:W", "a:5:T", "a:2:V"},
       10,
       false,
       {"a:9:W"},
       {"a:5:T", "a:2:V"}},
      {"tombstone at the end, last level", {"a:1:V", "b:4:T"}, 10, true, {"a:1:V"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<ResultItem> in;
    for (const auto& s : c.in) in.push_back(item(s));
    Counter counter;
    // Seqnos are not zeroed here, so the output can be compared with the input strings as they
    // stand.
    CompactionStream stream(std::make_unique<VecSource>(std::move(in)), c.watermark, c.evict, false,
                            &counter);
    std::vector<std::string> out;
    while (auto r = stream.next()) {
      // Ends the test on an error item, which the next line could not dereference.
      ASSERT_TRUE(*r) << c.name;
      out.push_back(show(**r));
    }
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(counter.dropped, c.dropped) << c.name;
  }
}

// With watermark 5, a:3 is rewritten to seqno 0. Then b:9 becomes the head, but the look ahead
// meets the error, which is returned in its place.
TEST(CompactionStream, ZeroesSeqnosBelowTheWatermarkAndPassesErrors) {
  std::vector<ResultItem> in = {item("a:3:V"), item("b:9:V"),
                                ResultItem(std::unexpected(Error::unrecoverable())), item("c:1:V")};
  CompactionStream stream(std::make_unique<VecSource>(std::move(in)), 5, false, true);
  auto a = stream.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(show(**a), "a:0:V");
  // The head before an error is discarded and the error reported.
  auto b = stream.next();
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
}

// Destroys key b, turns key c into a tombstone with an empty value and keeps every other key.
struct DestroyB final : StreamFilter {
  Result<FilterVerdict> filter_item(const InternalValue& v) override {
    if (v.key.user_key == Slice("b")) return FilterVerdict{FilterVerdict::Kind::Destroy, {}, {}};
    if (v.key.user_key == Slice("c")) {
      return FilterVerdict{FilterVerdict::Kind::Replace, UserValue(""), ValueType::Tombstone};
    }
    return FilterVerdict{};
  }
};

// Watermark 0 lies below every seqno, so no version is drained and only the filter and tombstone
// eviction remove items.
TEST(CompactionStream, FilterDestroysAndRewritesValues) {
  std::vector<ResultItem> in = {item("a:3:V"), item("b:3:V"), item("c:3:V"), item("d:3:V")};
  Counter counter;
  DestroyB filter;
  CompactionStream stream(std::make_unique<VecSource>(std::move(in)), 0, true, false, &counter,
                          &filter);
  std::vector<std::string> out;
  while (auto r = stream.next()) out.push_back(show(**r));
  // c became a tombstone, which the last level then evicts.
  EXPECT_EQ(out, (std::vector<std::string>{"a:3:V", "d:3:V"}));
  // c is listed as a value because it is reported before the rewrite. Its later eviction as a
  // tombstone adds no second entry.
  EXPECT_EQ(counter.dropped, (std::vector<std::string>{"b:3:V", "c:3:V"}));
}

}  // namespace
}  // namespace ledra
