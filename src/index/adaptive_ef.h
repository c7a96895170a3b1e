// Process-wide adaptive search breadth of the graph index: the dense search generator widens it
// after an empty approximate search and narrows it after runs of hits; a graph index whose
// configuration asks for adaptation uses it as a lower bound of its breadth. Shared by every
// open database and not persisted.
#pragma once

#include <atomic>
#include <cstdint>

namespace zuruver::index {

// Between 10 and 2000; 50 at process start.
inline std::atomic<std::uint64_t> ADAPTIVE_EF{50};
// Approximate searches with hits since the last empty one.
inline std::atomic<std::uint64_t> ADAPTIVE_EF_HITS{0};

}  // namespace zuruver::index
