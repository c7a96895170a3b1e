/*
 * Wraps two FAISS indexes, an inverted-file one and an 8-bit scalar-quantized one, behind the
 * PeerIndex interface. The two factory functions choose the metric and the index and hand
 * ownership to one adapter class. The caller builds once, which trains the index if needed and
 * adds the vectors, and then searches one query at a time. Results are row numbers of the built
 * data, because vectors are added without explicit ids.
 */
#include "faiss_peer.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>

namespace zuruver::bench {
namespace {

using idx_t = faiss::Index::idx_t;

faiss::MetricType metric_of(bool ip) { return ip ? faiss::METRIC_INNER_PRODUCT : faiss::METRIC_L2; }

// Search is const but writes to shared scratch buffers, so one object must not be searched from
// two threads at once.
class FaissPeer final : public PeerIndex {
 public:
  FaissPeer(std::unique_ptr<faiss::Index> quantizer, std::unique_ptr<faiss::Index> index)
      : quantizer_(std::move(quantizer)), index_(std::move(index)) {}
  void build(const float* data, std::size_t n, int threads) override {
    omp_set_num_threads(threads);
    auto nn = static_cast<idx_t>(n);
    if (!index_->is_trained) index_->train(nn, data);
    index_->add(nn, data);
    omp_set_num_threads(1);  // queries are timed one at a time on one thread
  }
  // The search effort of these indexes is set at construction (nprobe for IVF), so there is
  // nothing to change here.
  void set_ef(std::size_t) override {}
  void search(const float* q, std::size_t k, std::vector<std::uint64_t>& out) const override {
    dist_.resize(k);
    labels_.resize(k);
    index_->search(1, q, static_cast<idx_t>(k), dist_.data(), labels_.data());
    out.clear();
    // FAISS fills missing results with label -1. With k = 10 and 7 hits, the last 3 labels are
    // dropped and out holds 7 ids.
    for (idx_t l : labels_)
      if (l >= 0) out.push_back(static_cast<std::uint64_t>(l));
  }

 private:
  // Declared before index_ so that it is destroyed after it: the IVF index keeps only a raw
  // pointer to its quantizer. Null for the scalar-quantized index.
  std::unique_ptr<faiss::Index> quantizer_;
  std::unique_ptr<faiss::Index> index_;
  mutable std::vector<float> dist_;
  mutable std::vector<idx_t> labels_;
};

}  // namespace

std::unique_ptr<PeerIndex> make_faiss_ivf_flat(std::size_t dim, std::size_t nlist,
                                               std::size_t nprobe, bool inner_product) {
  auto d = static_cast<idx_t>(dim);
  std::unique_ptr<faiss::Index> q;
  if (inner_product) {
    q = std::make_unique<faiss::IndexFlatIP>(d);
  } else {
    q = std::make_unique<faiss::IndexFlatL2>(d);
  }
  // The raw pointer stays good after q is moved below, as moving a unique_ptr does not move the
  // object it owns.
  auto ivf = std::make_unique<faiss::IndexIVFFlat>(q.get(), d, nlist, metric_of(inner_product));
  ivf->nprobe = nprobe;
  return std::make_unique<FaissPeer>(std::move(q), std::move(ivf));
}

std::unique_ptr<PeerIndex> make_faiss_sq8(std::size_t dim, bool inner_product) {
  auto sq = std::make_unique<faiss::IndexScalarQuantizer>(
      static_cast<idx_t>(dim), faiss::ScalarQuantizer::QT_8bit, metric_of(inner_product));
  return std::make_unique<FaissPeer>(nullptr, std::move(sq));
}

}  // namespace zuruver::bench
