// Spreading one search's work over the pool's workers while the machine has cores to spare.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace zuruver::search {

// Held for the length of each search: the number of searches running decides how far one of
// them may spread.
class RunningSearch {
 public:
  RunningSearch();
  ~RunningSearch();
  RunningSearch(const RunningSearch&) = delete;
  RunningSearch& operator=(const RunningSearch&) = delete;
};

// The lanes a search may run `items` items in, each lane at least `min_items` of them: more than
// one only while the running searches leave cores idle, so that callers that keep every core
// busy run their searches inline and lose nothing to hand-offs.
std::size_t search_lanes(std::size_t items, std::size_t min_items);

// Runs fn(lane) for every lane in [0, lanes), the caller taking part and idle workers taking the
// others (the caller runs what none took); inline when there is one lane. fn must not throw.
void run_lanes(std::size_t lanes, const std::function<void(std::size_t)>& fn);

// The range [first, second) of `items` that lane `lane` of `lanes` takes.
std::pair<std::size_t, std::size_t> lane_range(std::size_t items, std::size_t lanes,
                                               std::size_t lane);

// Test hooks: the most lanes a search takes (0 restores the default) and the least items a lane
// takes whatever a caller asks (0: as asked).
void set_search_lane_limits(std::size_t max_lanes, std::size_t min_items);

}  // namespace zuruver::search
