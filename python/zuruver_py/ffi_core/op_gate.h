// The operation gate: counts engine calls in flight so that `close` can wait for them and refuse
// new ones. Knows nothing of Python, so it is tested on its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
// Thread-safe. Entering and leaving touch one atomic word only: every call of every thread passes
// here, most of them holding the interpreter lock, so a mutex here would queue them all.
class OpGate : public std::enable_shared_from_this<OpGate> {
 public:
  static std::shared_ptr<OpGate> create();

  // A guard, or nothing once the gate is closing. Never blocks.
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

  // The operations in flight, with kClosing set once a drain began.
  static constexpr std::uint64_t kClosing = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> state_{0};
  // Only a drain waits, and only the last leave of a closing gate wakes it.
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace zuruver::ffi
