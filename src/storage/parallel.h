// The storage layer's data-parallel pool: one TBB arena, created on first use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace zuruver::storage {

// Runs body(i) for every i in [0, n) on the pool, the calling thread taking part, and returns
// when all have run. The body must not throw.
void parallel_for_index(std::size_t n, const std::function<void(std::size_t)>& body);

// Work handed to the pool while the caller goes on with something else. wait() returns once it
// has run (the caller runs it itself when no worker took it yet, and otherwise blocks without
// taking other pool work); the destructor waits too, so whatever the work refers to outlives
// it on every path. The work must not throw.
class PoolTask {
 public:
  explicit PoolTask(std::function<void()> work);
  ~PoolTask();
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;
  void wait();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zuruver::storage
