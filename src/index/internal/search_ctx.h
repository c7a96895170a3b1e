// Per-thread scratch of the graph search: an epoch-stamped visited array indexed by slot, the
// two heaps and list buffers. Reused by every search and insertion on the thread, so a query
// allocates nothing once the buffers have grown.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "index/internal/order.h"
#include "index/internal/slot_marks.h"
#include "index/internal/slots.h"

namespace zuruver::index {

// A scored slot, 8 bytes so heaps stay small. The node id is read from the slot only to break
// exact score ties and for the final results; the slot's lists and vector are found from the
// slot number alone.
struct Cand {
  float score;
  std::uint32_t slot;
};
static_assert(sizeof(Cand) == 8);

// Result order: higher score first, equal scores by ascending node id.
struct CandOrder {
  const SlotSpace* sp;
  // a before b in result order.
  bool better(const Cand& a, const Cand& b) const {
    std::int32_t ka = score_key(a.score), kb = score_key(b.score);
    if (ka != kb) return ka > kb;
    return a.slot != b.slot && sp->id_of(a.slot) < sp->id_of(b.slot);
  }
};
struct CandWorse : CandOrder {  // heap comparator: best on top
  bool operator()(const Cand& a, const Cand& b) const { return better(b, a); }
};
struct CandBetter : CandOrder {  // heap comparator: worst on top
  bool operator()(const Cand& a, const Cand& b) const { return better(a, b); }
};

class VisitedSet {
 public:
  void reset(std::uint32_t slots) {
    if (stamps_.size() < slots) stamps_.grow(std::max<std::size_t>(slots + slots / 2, 1024));
    if (++epoch_ == 0) {
      stamps_.zero();
      epoch_ = 1;
    }
  }
  // Marks s; true when it was not yet marked. Slots beyond the sized range grow the array.
  bool insert(std::uint32_t s) {
    if (s >= stamps_.size()) stamps_.grow(std::size_t{s} + s / 2 + 1024);
    if (stamps_[s] == epoch_) return false;
    stamps_[s] = epoch_;
    return true;
  }
  bool contains(std::uint32_t s) const { return s < stamps_.size() && stamps_[s] == epoch_; }
  void prefetch(std::uint32_t s) const {
    if (s < stamps_.size()) __builtin_prefetch(stamps_.data() + s);
  }

 private:
  // 16-bit stamps: half the cache footprint of the check that runs for every neighbour; the
  // array is cleared once every 65535 resets.
  PagedArray<std::uint16_t> stamps_;
  std::uint16_t epoch_ = 0;
};

struct SearchCtx {
  VisitedSet visited;
  std::vector<Cand> cand;
  std::vector<Cand> res;
  std::vector<std::uint32_t> list;
  std::vector<std::uint32_t> hop;
  std::vector<std::uint32_t> fresh;
  std::vector<std::uint32_t> entries;
  std::vector<float> qbuf;
  std::vector<float> exact;          // floats of candidates read back from their store file
  std::vector<const float*> from;    // where each candidate's floats lie (null: not read back)
  std::vector<std::uint8_t> read_ok;  // whether each candidate's floats were read back
  const SlotSpace* space = nullptr;  // of the running layer search (ties read ids)
  bool busy = false;
  bool prefetch_store = false;
};

// The calling thread's scratch. A nested use on the same thread gets a fresh one.
class CtxLease {
 public:
  CtxLease();
  ~CtxLease();
  CtxLease(const CtxLease&) = delete;
  CtxLease& operator=(const CtxLease&) = delete;
  SearchCtx& operator*() { return *ctx_; }
  SearchCtx* operator->() { return ctx_; }

 private:
  SearchCtx* ctx_;
  bool owned_ = false;
};

}  // namespace zuruver::index
