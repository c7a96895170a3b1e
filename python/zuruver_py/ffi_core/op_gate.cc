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
  {
    std::lock_guard lock(mu_);
    if (closing_) return std::nullopt;
    ++in_flight_;
  }
  return OpGuard(shared_from_this());
}

void OpGate::drain() {
  // Keep the gate alive while waiting even if the client lets go of it meanwhile.
  auto self = shared_from_this();
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.wait(lock, [&] { return in_flight_ == 0; });
}

void OpGate::leave() {
  std::lock_guard lock(mu_);
  --in_flight_;
  // Every drainer must see the count reach zero: several threads may be closing one client, and
  // waking only one of them would leave the others waiting for ever.
  if (in_flight_ == 0) cv_.notify_all();
}

bool OpGate::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

std::size_t OpGate::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

}  // namespace zuruver::ffi
