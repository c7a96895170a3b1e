// The operation gate: counts engine calls in flight so that `close` can wait for them and refuse
// new ones. Knows nothing of Python, so it is tested on its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace zuruver::ffi {

class OpGate;

// Proof of one operation in flight. Move-only; destroying it leaves the gate.
class OpGuard {
 public:
  OpGuard(OpGuard&& other) noexcept = default;
  OpGuard& operator=(OpGuard&& other) noexcept;
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
  ~OpGuard();

 private:
  friend class OpGate;
  explicit OpGuard(std::shared_ptr<OpGate> gate) : gate_(std::move(gate)) {}
  void release();

  std::shared_ptr<OpGate> gate_;
};

// Shared by the client, every guard and every running drain, so it outlives whichever goes last.
// Thread-safe; no call holds the mutex across engine work.
class OpGate : public std::enable_shared_from_this<OpGate> {
 public:
  static std::shared_ptr<OpGate> create();

  // A guard, or nothing once the gate is closing. Never blocks beyond the mutex.
  std::optional<OpGuard> try_enter();
  // Marks the gate closing and waits until no operation is in flight. No time limit; a second
  // drain returns as soon as the count is zero.
  void drain();

  bool closing() const;
  std::size_t in_flight() const;

 private:
  friend class OpGuard;
  OpGate() = default;
  void leave();

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t in_flight_ = 0;
  bool closing_ = false;
};

}  // namespace zuruver::ffi
