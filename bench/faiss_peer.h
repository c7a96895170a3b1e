// FAISS peers of the side-by-side comparison of the IVF and 8-bit quantized routes, behind the
// same small interface as the graph peer. Built only when FAISS is installed.
#pragma once

#include <cstddef>
#include <memory>

#include "hnswlib_peer.h"

namespace zuruver::bench {

// IVF with flat lists: `nlist` k-means lists, `nprobe` visited per query. Trains on the data.
std::unique_ptr<PeerIndex> make_faiss_ivf_flat(std::size_t dim, std::size_t nlist,
                                               std::size_t nprobe, bool inner_product);
// Exhaustive scan over 8-bit scalar-quantized codes (per-dimension ranges).
std::unique_ptr<PeerIndex> make_faiss_sq8(std::size_t dim, bool inner_product);

}  // namespace zuruver::bench
