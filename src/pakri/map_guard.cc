#include "pakri/map_guard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace pakri {

namespace {

// Read by the signal handler without a lock: plain atomics in a fixed array. A slot is
// published by storing `start` last and withdrawn by clearing it first; the handler reads
// `start` again after the others to catch a slot reused under it.
struct Slot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> damaged{nullptr};
};
constexpr std::size_t kSlots = std::size_t{1} << 16;
Slot g_slots[kSlots];
// Slots ever used: the handler looks no further.
std::atomic<std::size_t> g_used{0};

std::mutex g_mutex;  // guards g_free and registration
std::vector<std::size_t>& free_slots() {
  static std::vector<std::size_t> v;
  return v;
}

std::atomic<void (*)(int, siginfo_t*, void*)> g_fallback{nullptr};
struct sigaction g_previous {};
std::once_flag g_install_once;
bool g_installed = false;

// The registered mapping holding `addr`, with its flag; false when none.
bool find(std::uintptr_t addr, std::uintptr_t* start, std::uintptr_t* end,
          std::atomic<bool>** damaged) {
  const std::size_t used = g_used.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    const std::uintptr_t s = g_slots[i].start.load(std::memory_order_acquire);
    if (s == 0 || addr < s) continue;
    const std::uintptr_t e = g_slots[i].end.load(std::memory_order_acquire);
    std::atomic<bool>* d = g_slots[i].damaged.load(std::memory_order_acquire);
    if (addr >= e || d == nullptr) continue;
    if (g_slots[i].start.load(std::memory_order_acquire) != s) continue;
    *start = s;
    *end = e;
    *damaged = d;
    return true;
  }
  return false;
}

void pass_on(int sig, siginfo_t* info, void* ctx) {
  if (auto fallback = g_fallback.load(std::memory_order_acquire)) {
    fallback(sig, info, ctx);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, ctx);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
      g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(sig);
    return;
  }
  // Nobody else wanted it: die of the signal as if no handler had been installed. A fault
  // repeats on return with the default action; a raised signal is raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* ctx) {
  const int saved_errno = errno;
  // Only a fault of the kernel's carries an address; a signal sent by a process does not.
  if (info != nullptr && info->si_code > 0) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::atomic<bool>* damaged = nullptr;
    if (find(addr, &start, &end, &damaged)) {
      damaged->store(true, std::memory_order_release);
      const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const std::uintptr_t from = addr & ~(page - 1);
      void* p = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        errno = saved_errno;
        return;  // the faulting read runs again and sees zeros
      }
    }
  }
  pass_on(sig, info, ctx);
  errno = saved_errno;
}

bool install() {
  std::call_once(g_install_once, [] {
    struct sigaction sa {};
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = on_sigbus;
    g_installed = ::sigaction(SIGBUS, &sa, &g_previous) == 0;
  });
  return g_installed;
}

}  // namespace

std::unique_ptr<GuardedMapping> GuardedMapping::guard(const void* data, std::size_t size) {
  if (data == nullptr || size == 0 || !install()) return nullptr;
  std::lock_guard lock(g_mutex);
  std::size_t slot;
  auto& free = free_slots();
  if (!free.empty()) {
    slot = free.back();
    free.pop_back();
  } else {
    slot = g_used.load(std::memory_order_relaxed);
    if (slot == kSlots) return nullptr;
  }
  std::unique_ptr<GuardedMapping> g(new GuardedMapping(slot));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  g_slots[slot].end.store(start + size, std::memory_order_release);
  g_slots[slot].damaged.store(&g->damaged_, std::memory_order_release);
  g_slots[slot].start.store(start, std::memory_order_release);
  if (slot == g_used.load(std::memory_order_relaxed)) {
    g_used.store(slot + 1, std::memory_order_release);
  }
  return g;
}

GuardedMapping::~GuardedMapping() {
  std::lock_guard lock(g_mutex);
  g_slots[slot_].start.store(0, std::memory_order_release);
  g_slots[slot_].damaged.store(nullptr, std::memory_order_release);
  g_slots[slot_].end.store(0, std::memory_order_release);
  free_slots().push_back(slot_);
}

bool install_sigbus_fallback(void (*fallback)(int, siginfo_t*, void*)) {
  g_fallback.store(fallback, std::memory_order_release);
  return install();
}

}  // namespace pakri
