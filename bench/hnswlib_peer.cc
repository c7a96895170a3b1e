// Compiled twice (see bench/CMakeLists.txt): once with the SIMD flags named there and once with
// -march=native, each defining its own factory through ZURUVER_HNSWLIB_MAKE. The library is
// header-only with non-inline definitions, so each copy lives in an unnamed namespace: the two
// builds then never share (or clash over) a symbol, and each keeps the code its flags produced.
#include "hnswlib_peer.h"

// Everything the library includes, first, so that its own includes inside the namespace below
// find them done.
#include <assert.h>
#include <cpuid.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifndef ZURUVER_HNSWLIB_MAKE
#define ZURUVER_HNSWLIB_MAKE make_hnswlib
#endif

namespace {
#include "hnswlib.h"
}  // namespace

namespace zuruver::bench {
namespace {

class HnswlibPeer final : public PeerIndex {
 public:
  HnswlibPeer(std::size_t dim, std::size_t max_elements, std::size_t m, std::size_t efc, bool ip)
      : space_(
            ip ? static_cast<hnswlib::SpaceInterface<float>*>(new hnswlib::InnerProductSpace(dim))
               : static_cast<hnswlib::SpaceInterface<float>*>(new hnswlib::L2Space(dim))),
        index_(new hnswlib::HierarchicalNSW<float>(space_.get(), max_elements, m, efc)),
        dim_(dim) {}

  void build(const float* data, std::size_t n, int threads) override {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) index_->addPoint(data + i * dim_, i);
      });
    }
    for (auto& t : ts) t.join();
  }
  void set_ef(std::size_t ef) override { index_->setEf(ef); }
  std::pair<std::uint64_t, std::uint64_t> work() const override {
    return {static_cast<std::uint64_t>(index_->metric_hops.load()),
            static_cast<std::uint64_t>(index_->metric_distance_computations.load())};
  }
  void search(const float* q, std::size_t k, std::vector<std::uint64_t>& out) const override {
    auto pq = index_->searchKnn(q, k);
    out.resize(pq.size());
    for (std::size_t i = pq.size(); i-- > 0;) {
      out[i] = pq.top().second;
      pq.pop();
    }
  }
  GraphLists graph() const override {
    const auto& h = *index_;
    GraphLists g;
    g.entry = h.getExternalLabel(h.enterpoint_node_);
    g.lists.resize(h.cur_element_count);
    for (hnswlib::tableint i = 0; i < h.cur_element_count; ++i) {
      auto& per = g.lists[h.getExternalLabel(i)];
      per.resize(static_cast<std::size_t>(h.element_levels_[i]) + 1);
      for (int l = 0; l <= h.element_levels_[i]; ++l) {
        auto* ll = h.get_linklist_at_level(i, l);
        auto* ids = reinterpret_cast<const hnswlib::tableint*>(ll + 1);
        for (unsigned j = 0; j < h.getListCount(ll); ++j)
          per[static_cast<std::size_t>(l)].push_back(
              static_cast<std::uint32_t>(h.getExternalLabel(ids[j])));
      }
    }
    return g;
  }

 private:
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
  std::size_t dim_;
};

}  // namespace

std::unique_ptr<PeerIndex> ZURUVER_HNSWLIB_MAKE(std::size_t dim, std::size_t max_elements,
                                                std::size_t m, std::size_t ef_construction,
                                                bool inner_product) {
  return std::make_unique<HnswlibPeer>(dim, max_elements, m, ef_construction, inner_product);
}

}  // namespace zuruver::bench
