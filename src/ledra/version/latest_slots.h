// Per-thread copies of a tree's newest state for point reads.
//
// A read that copied the newest state under the history lock would write three reference
// counts and the lock word, lines every reading thread shares: with a few threads those
// writes cost more than the lookup. Here each thread uses one slot of its own (picked by a
// per-thread index), which holds a copy of the newest state and the epoch it was copied at.
// A reader holds its slot's mutex for the whole read, so only lines of its own are written.
//
// The tree bumps the epoch under its history lock whenever the newest state changes, and
// clears stale copies (scrub) after releasing that lock, so a dropped table or memtable is
// not kept alive by an idle thread's copy.
//
// Ordering, without a race detector's help: the epoch is stored with release under the
// history lock after the new state is in place, and loaded with acquire by the reader. A
// reader that sees epoch e in its slot and as the current value reads the state published
// with e; a state published later is either seen (mismatch: the reader refreshes under the
// history lock) or is later than the reader's load, so the read is ordered before that
// publication. Writes a reader must see are made visible by raising the visible sequence
// number after they are in a memtable; the reader loads that number before the epoch, so a
// rotation before such a write is seen as an epoch change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ledra/version/super_version.h"

namespace ledra {

class LatestSlots {
 public:
  static constexpr std::size_t kSlots = 32;  // a power of two

  LatestSlots() : slots_(new Slot[kSlots]) {}
  LatestSlots(const LatestSlots&) = delete;
  LatestSlots& operator=(const LatestSlots&) = delete;

  // The calling thread's slot, locked, or null when another holder has it (a thread that
  // shares the index, a scrub, or this thread reading the same tree again further up).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::mutex* mu) : lock_(*mu, std::adopt_lock) {}
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
  };
  struct Entered {
    Guard guard;
    // The slot's copy and the epoch it was taken at; valid while `guard` is held.
    std::optional<SuperVersion>* state = nullptr;
    std::uint64_t* epoch = nullptr;
  };
  Entered enter() {
    Slot& s = slots_[thread_index() & (kSlots - 1)];
    if (!s.mu.try_lock()) return {};
    return Entered{Guard(&s.mu), &s.state, &s.epoch};
  }

  // The current epoch. Loaded by readers; changed only under the tree's history lock.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Called under the history lock (held exclusively) once the newest state changed.
  void bump() {
    epoch_.store(epoch_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Drops every copy older than the current epoch. Called without the history lock: a
  // reader holding its slot may wait for that lock while refreshing.
  void scrub() {
    const std::uint64_t e = epoch();
    for (std::size_t i = 0; i < kSlots; ++i) {
      Slot& s = slots_[i];
      std::lock_guard lock(s.mu);
      if (s.state && s.epoch != e) s.state.reset();
    }
  }

 private:
  struct alignas(64) Slot {
    std::mutex mu;
    std::optional<SuperVersion> state;  // guarded by mu
    std::uint64_t epoch = 0;            // guarded by mu
  };

  static std::size_t thread_index() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
    return index;
  }

  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> epoch_{1};
};

}  // namespace ledra
