// The storage layer's data-parallel pool: one TBB arena, created on first use.
#pragma once

#include <cstddef>
#include <functional>

namespace zuruver::storage {

// Runs body(i) for every i in [0, n) on the pool, the calling thread taking part, and returns
// when all have run. The body must not throw.
void parallel_for_index(std::size_t n, const std::function<void(std::size_t)>& body);

}  // namespace zuruver::storage
