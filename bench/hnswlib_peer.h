// The peer index of the side-by-side comparison, behind a small interface so that its header
// (and its compile flags) stay in one translation unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zuruver::bench {

// A built graph by row number: lists[row][layer] holds the row numbers it links to.
struct GraphLists {
  std::uint64_t entry = 0;
  std::vector<std::vector<std::vector<std::uint32_t>>> lists;
};

class PeerIndex {
 public:
  virtual ~PeerIndex() = default;
  // Inserts rows 0..n-1 (labels = row numbers) with `threads` workers.
  virtual void build(const float* data, std::size_t n, int threads) = 0;
  virtual void set_ef(std::size_t ef) = 0;
  // Labels of the k nearest, best first.
  virtual void search(const float* q, std::size_t k, std::vector<std::uint64_t>& out) const = 0;
  // Nodes whose lists were walked and list entries walked by all searches so far (0 when the
  // peer does not count them).
  virtual std::pair<std::uint64_t, std::uint64_t> work() const { return {0, 0}; }
  // Its graph, for searching both sides' graphs by one and the same routine (empty: none).
  virtual GraphLists graph() const { return {}; }
};

// `inner_product`: inner-product space (data must be unit length: cosine); else squared L2.
std::unique_ptr<PeerIndex> make_hnswlib(std::size_t dim, std::size_t max_elements, std::size_t m,
                                        std::size_t ef_construction, bool inner_product);
// The same, compiled with -march=native, as the library's users usually build it.
std::unique_ptr<PeerIndex> make_hnswlib_native(std::size_t dim, std::size_t max_elements,
                                               std::size_t m, std::size_t ef_construction,
                                               bool inner_product);

}  // namespace zuruver::bench
