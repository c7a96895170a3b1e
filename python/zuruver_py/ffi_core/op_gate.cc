#include "zuruver_py/ffi_core/op_gate.h"

namespace zuruver::ffi {

OpGuard& OpGuard::operator=(OpGuard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

OpGuard::~OpGuard() { release(); }

void OpGuard::release() {
  if (gate_) {
    gate_->leave();
    gate_.reset();
  }
}

std::shared_ptr<OpGate> OpGate::create() { return std::shared_ptr<OpGate>(new OpGate()); }

std::optional<OpGuard> OpGate::try_enter() {
  const std::uint64_t before = state_.fetch_add(1, std::memory_order_acquire);
  if ((before & kClosing) != 0) {
    // Closing: this count never made an operation, but the drain may be waiting for it to go.
    leave();
    return std::nullopt;
  }
  return OpGuard(shared_from_this());
}

void OpGate::drain() {
  // Keep the gate alive while waiting even if the client lets go of it meanwhile.
  auto self = shared_from_this();
  std::unique_lock lock(mu_);
  state_.fetch_or(kClosing, std::memory_order_acq_rel);
  cv_.wait(lock, [&] { return state_.load(std::memory_order_acquire) == kClosing; });
}

void OpGate::leave() {
  const std::uint64_t after = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (after == kClosing) {
    // Taken so that the wake-up cannot fall between a drain's check and its wait. Every drainer
    // must see the count reach zero: several threads may be closing one client, and waking only
    // one of them would leave the others waiting for ever.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

bool OpGate::closing() const { return (state_.load(std::memory_order_acquire) & kClosing) != 0; }

std::size_t OpGate::in_flight() const {
  return static_cast<std::size_t>(state_.load(std::memory_order_acquire) & ~kClosing);
}

}  // namespace zuruver::ffi
