#include "hnswlib_peer.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "hnswlib.h"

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
  void search(const float* q, std::size_t k, std::vector<std::uint64_t>& out) const override {
    auto pq = index_->searchKnn(q, k);
    out.resize(pq.size());
    for (std::size_t i = pq.size(); i-- > 0;) {
      out[i] = pq.top().second;
      pq.pop();
    }
  }

 private:
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
  std::size_t dim_;
};

}  // namespace

std::unique_ptr<PeerIndex> make_hnswlib(std::size_t dim, std::size_t max_elements, std::size_t m,
                                        std::size_t ef_construction, bool inner_product) {
  return std::make_unique<HnswlibPeer>(dim, max_elements, m, ef_construction, inner_product);
}

}  // namespace zuruver::bench
