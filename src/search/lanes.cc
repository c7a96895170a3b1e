#include "search/lanes.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "storage/parallel.h"

namespace zuruver::search {

namespace {
// Beyond four lanes a search's scans gain little: they wait on memory, which the lanes share.
constexpr std::size_t kDefaultMaxLanes = 4;

std::atomic<std::size_t> searches_running{0};
std::atomic<std::size_t> lane_cap{kDefaultMaxLanes};
std::atomic<std::size_t> lane_min_forced{0};

// The cores this process may run on (as the pool counts them: a process pinned to a few cores
// has as many workers), not the machine's: with every one of those busy with a caller, a lane
// handed off only waits for a core.
std::size_t machine_cores() {
  static const std::size_t n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
      return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return n;
}
}  // namespace

RunningSearch::RunningSearch() { searches_running.fetch_add(1, std::memory_order_relaxed); }
RunningSearch::~RunningSearch() { searches_running.fetch_sub(1, std::memory_order_relaxed); }

std::size_t search_lanes(std::size_t items, std::size_t min_items) {
  const std::size_t forced = lane_min_forced.load(std::memory_order_relaxed);
  if (forced != 0) min_items = forced;
  const std::size_t busy =
      std::max<std::size_t>(searches_running.load(std::memory_order_relaxed), 1);
  std::size_t lanes = std::min(lane_cap.load(std::memory_order_relaxed), machine_cores() / busy);
  lanes = std::min(lanes, items / std::max<std::size_t>(min_items, 1));
  return std::max<std::size_t>(lanes, 1);
}

void run_lanes(std::size_t lanes, const std::function<void(std::size_t)>& fn) {
  if (lanes <= 1) {
    if (lanes == 1) fn(0);
    return;
  }
  storage::parallel_for_index(lanes, fn);
}

std::pair<std::size_t, std::size_t> lane_range(std::size_t items, std::size_t lanes,
                                               std::size_t lane) {
  return {items * lane / lanes, items * (lane + 1) / lanes};
}

void set_search_lane_limits(std::size_t max, std::size_t min_items) {
  lane_cap.store(max == 0 ? kDefaultMaxLanes : max, std::memory_order_relaxed);
  lane_min_forced.store(min_items, std::memory_order_relaxed);
}

}  // namespace zuruver::search
