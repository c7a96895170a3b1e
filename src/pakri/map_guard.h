// Survives a mapped file cut short under its mapping. A touch of a page past the new end of a
// mapped file raises SIGBUS, which would end the host process. Read-only mappings registered
// here instead get zero pages over the lost part and a flag their readers check; faults
// elsewhere go to the handler that was there before, as if this one did not exist.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pakri {

// A registered read-only mapping. Unregisters on destruction, which must come before the
// range is unmapped. Not copyable or movable: the handler holds the address of `damaged_`.
class GuardedMapping {
 public:
  // Registers [data, data + size); null when the registry is full (the caller reads the
  // file another way). Installs the SIGBUS handler on first use.
  static std::unique_ptr<GuardedMapping> guard(const void* data, std::size_t size);
  ~GuardedMapping();
  GuardedMapping(const GuardedMapping&) = delete;
  GuardedMapping& operator=(const GuardedMapping&) = delete;

  // True once a page of the mapping faulted: the file is shorter than the mapping, and
  // from the faulting page on the mapping shows zeros. Cheap: one relaxed load.
  bool damaged() const { return damaged_.load(std::memory_order_relaxed); }

 private:
  explicit GuardedMapping(std::size_t slot) : slot_(slot) {}
  std::size_t slot_;
  std::atomic<bool> damaged_{false};
};

// Installs the process's SIGBUS handler once and makes `fallback` the action for faults
// outside registered mappings (before the handler that was installed ahead of ours). The
// vector-store files use this to end the process on a fault of their own mappings, in
// whichever order the two are installed. Returns false if the handler could not be installed.
bool install_sigbus_fallback(void (*fallback)(int, siginfo_t*, void*));

}  // namespace pakri
